/*
 * Reads settings text made of key=value lines and converts single values. ReadIniFile loads the
 * bytes, ParseIniText cuts them into lines and ParseLine stores each pair as raw bytes. Existing
 * settings are not cleared first, and a repeated key takes the later value. The other functions
 * work on a stored value: its first word, its wide text or its unsigned number.
 */
#include "IniFile.h"

#include <vector>

#include "Platform/RegularFile.h"
#include "Platform/Numbers.h"
#include "Platform/Text.h"

namespace tarvencalib {

namespace {

bool IsKeyBlank(char c)
{
    return c == ' ' || c == '\f' || c == '\t' || c == '\v';
}

bool IsValueBlank(char c)
{
    return IsKeyBlank(c) || c == '\n' || c == '\r';
}

void ParseLine(const std::string& line, IniSettings& settings)
{
    size_t begin = 0;
    while (begin < line.size() && IsKeyBlank(line[begin]))
        ++begin;
    // Comment marks count only at the start of a line; a # or ; after a value stays part of it.
    if (begin == line.size() || line[begin] == '#' || line[begin] == ';')
        return;
    // The first equals sign divides the line: " a b = x=y " gives key "a b" and value "x=y".
    const size_t equals = line.find('=', begin);
    size_t keyEnd = equals == std::string::npos ? line.size() : equals;
    while (keyEnd > begin && IsKeyBlank(line[keyEnd - 1]))
        --keyEnd;
    if (keyEnd == begin)
        return;
    std::string key = line.substr(begin, keyEnd - begin);
    // A line without an equals sign stores the key as its own value, whereas "key=" stores an
    // empty value.
    if (equals == std::string::npos) {
        settings[key] = key;
        return;
    }
    size_t valueBegin = equals + 1;
    while (valueBegin < line.size() && IsValueBlank(line[valueBegin]))
        ++valueBegin;
    size_t valueEnd = line.size();
    while (valueEnd > valueBegin && IsValueBlank(line[valueEnd - 1]))
        --valueEnd;
    settings[key] = line.substr(valueBegin, valueEnd - valueBegin);
}

// Length of the UTF-8 sequence that a lead byte announces; 0 for a byte that cannot lead.
size_t SequenceLength(unsigned char lead)
{
    // Bytes 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5
    // and above would exceed U+10FFFF.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

} // namespace

void ParseIniText(const std::string& text, IniSettings& settings)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        // Text mode: a CR before the line feed belongs to the line end.
        if (end > start && text[end - 1] == '\r')
            --end;
        // A last line without a line feed is parsed too.
        ParseLine(text.substr(start, end - start), settings);
        start = next;
    }
}

bool ReadIniFile(const wchar_t* path, IniSettings& settings, uint64_t maxBytes)
{
    std::vector<uint8_t> bytes;
    // A regular file only (the platform's opening rule): a pipe would block, a device never end.
    if (!path || !platform::ReadRegularFile(std::wstring_view(path), bytes, maxBytes))
        return false;
    ParseIniText(std::string(bytes.begin(), bytes.end()), settings);
    return true;
}

// A value that starts with a blank gives an empty word.
std::string FirstWord(const std::string& value)
{
    size_t end = 0;
    while (end < value.size() && !IsValueBlank(value[end]))
        ++end;
    return value.substr(0, end);
}

std::wstring IniText(const std::string& bytes)
{
    std::wstring text;
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t length = SequenceLength(static_cast<unsigned char>(bytes[i]));
        // The length is checked first so that the view cannot pass the end. A lone E9 at the end
        // announces three bytes, fails here and is read as Windows-1252 é; C3 A9 gives the same
        // letter as UTF-8.
        if (length && i + length <= bytes.size()) {
            const std::string_view sequence(bytes.data() + i, length);
            if (platform::IsValidUtf8(sequence)) {
                text += platform::Utf8ToWide(sequence);
                i += length;
                continue;
            }
        }
        text += platform::Windows1252ToWide(std::string_view(bytes.data() + i, 1));
        ++i;
    }
    return text;
}

bool ParseWholeUnsigned(const std::string& text, uint32_t& value)
{
    // One leading plus is allowed; a minus, blanks or a plus alone fail.
    size_t i = text.empty() || text[0] != '+' ? 0 : 1;
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    uint64_t number = 0;
    // 4294967295 is accepted and 4294967296 is refused; value is written only on success.
    if (!platform::ParseUInt64(std::string_view(text).substr(i), number) || number > UINT32_MAX)
        return false;
    value = uint32_t(number);
    return true;
}

} // namespace tarvencalib
