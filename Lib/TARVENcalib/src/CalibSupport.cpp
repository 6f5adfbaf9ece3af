#include "CalibSupport.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "Platform/Paths.h"
#include "Platform/RegularFile.h"
#include "Platform/Text.h"
#include "Platform/XmlReader.h"
#include "TARVENcalib/Section.h"

namespace tarvencalib {

// ---- Text --------------------------------------------------------------------------------

void AssignWideString(const wchar_t* source, wchar_t** field)
{
    if (!field)
        return;
    delete[] *field;
    *field = nullptr;
    if (!source)
        return;
    const size_t length = std::wcslen(source);
    wchar_t* copy = new (std::nothrow) wchar_t[length + 1];
    if (!copy)
        return;
    std::wmemcpy(copy, source, length + 1);
    *field = copy;
}

std::string WideToUtf8(const wchar_t* text)
{
    return text ? platform::WideToUtf8(text) : std::string();
}

std::wstring Utf8ToWide(const char* text)
{
    return text ? platform::Utf8ToWide(text) : std::wstring();
}

std::string Printable(const wchar_t* text)
{
    return text ? platform::WideToUtf8(text) : std::string("(null)");
}

void Out(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = platform::FormatV(format, args);
    va_end(args);
    std::fputs(text.c_str(), stdout);
}

bool Contains(const wchar_t* text, const wchar_t* part)
{
    return text && part && std::wcsstr(text, part) != nullptr;
}

std::string PathOf(const wchar_t* path)
{
    return path ? platform::PathToUtf8(path) : std::string();
}

// ---- Numbers -----------------------------------------------------------------------------

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigitOf(char c, int base)
{
    if (c >= '0' && c <= '9')
        return true;
    if (base == 16)
        return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return false;
}

} // namespace

uint32_t ParseUnsigned(const char* text, int base)
{
    if (!text)
        return 0;
    while (IsSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // After the sign the number itself must start; the 64-bit parser would take a second
    // sign or white space.
    if (!IsDigitOf(*text, base))
        return 0;
    const unsigned long long value = platform::StrToUInt64(text, nullptr, base);
    if (value > UINT32_MAX)
        return UINT32_MAX;
    return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

double ParseDouble(const char* text)
{
    return text ? platform::StrToDouble(text) : 0.0;
}

std::string FormatFixed(double value, int decimals)
{
    return platform::Format("%.*f", decimals, value);
}

std::string FormatUnsigned(uint32_t value, int minDigits)
{
    return platform::Format("%.*u", minDigits, unsigned(value));
}

// ---- Reading -----------------------------------------------------------------------------

void InitXml()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

bool ReadWholeFile(const wchar_t* path, std::vector<uint8_t>& bytes)
{
    // The platform's opening rule: a regular file only, so a named pipe or a device given as a
    // calibration file is refused at once (a pipe would block, /dev/zero feed gigabytes).
    // libxml2 takes the buffer size as an int.
    return path && platform::ReadRegularFile(std::wstring_view(path), bytes, uint64_t(INT_MAX));
}

xmlTextReaderPtr NewMemoryReader(const uint8_t* data, size_t size)
{
    // The system's one XML reader: no network, no DTD, a document that declares entities
    // refused; faults of the file are reported by the results, the reader prints nothing.
    return static_cast<xmlTextReaderPtr>(platform::NewXmlMemoryReader(data, size));
}

bool ReadNext(xmlTextReader* reader)
{
    // libxml2's reader reports a parse error once (-1) and then goes on handing out the nodes
    // it had parsed before the error: a loader that ended at the error would leave the nodes
    // to the loop around it, which went on as if its element had ended. An error ends the
    // input for every loop.
    if (xmlTextReaderReadState(reader) == XML_TEXTREADER_MODE_ERROR)
        return false;
    return xmlTextReaderRead(reader) == 1;
}

bool ReadToEnd(xmlTextReader* reader)
{
    while (ReadNext(reader)) {
    }
    return xmlTextReaderReadState(reader) == XML_TEXTREADER_MODE_EOF;
}

bool IsElement(xmlTextReader* reader)
{
    return xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT;
}

bool NameIs(xmlTextReader* reader, const char* name)
{
    const xmlChar* current = xmlTextReaderConstName(reader);
    return current && name && xmlStrcasecmp(current, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool IsElementNamed(xmlTextReader* reader, const char* name)
{
    return IsElement(reader) && NameIs(reader, name);
}

bool IsEndOf(xmlTextReader* reader, const char* name, int depth)
{
    return xmlTextReaderNodeType(reader) == XML_READER_TYPE_END_ELEMENT &&
           xmlTextReaderDepth(reader) == depth && NameIs(reader, name);
}

bool IsEmpty(xmlTextReader* reader)
{
    return xmlTextReaderIsEmptyElement(reader) == 1;
}

int Depth(xmlTextReader* reader)
{
    return xmlTextReaderDepth(reader);
}

bool GetAttribute(xmlTextReader* reader, const char* name, std::string& value)
{
    xmlChar* text = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (!text)
        return false;
    value.assign(reinterpret_cast<const char*>(text));
    xmlFree(text);
    return true;
}

bool ReadUnsignedAttribute(xmlTextReader* reader, const char* name, uint32_t& value, int base)
{
    std::string text;
    if (!GetAttribute(reader, name, text))
        return false;
    value = ParseUnsigned(text.c_str(), base);
    return true;
}

bool ReadDoubleAttribute(xmlTextReader* reader, const char* name, double& value)
{
    std::string text;
    if (!GetAttribute(reader, name, text))
        return false;
    value = ParseDouble(text.c_str());
    return true;
}

bool ReadTextAttribute(xmlTextReader* reader, const char* name, wchar_t** field)
{
    std::string text;
    if (!GetAttribute(reader, name, text))
        return false;
    AssignWideString(platform::Utf8ToWide(text).c_str(), field);
    return true;
}

bool LoadXmlFile(const wchar_t* path, const char* element, const std::function<void()>& clear,
                 const std::function<bool(xmlTextReader*)>& load)
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes))
        return false;
    clear();
    xmlTextReaderPtr reader = NewMemoryReader(bytes.data(), bytes.size());
    if (!reader)
        return false;
    bool result = false;
    while (ReadNext(reader)) {
        if (IsElementNamed(reader, element)) {
            result = load(reader);
            break;
        }
    }
    // The file is taken whole or not at all: bytes that do not parse behind the element fail
    // the load as well.
    result = result && ReadToEnd(reader);
    xmlFreeTextReader(reader);
    return result;
}

// ---- Writing -----------------------------------------------------------------------------

namespace {

const xmlChar* X(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

} // namespace

bool StartElement(xmlTextWriter* writer, const char* name)
{
    return writer && xmlTextWriterStartElement(writer, X(name)) >= 0;
}

bool EndElement(xmlTextWriter* writer)
{
    return writer && xmlTextWriterEndElement(writer) >= 0;
}

bool WriteAttribute(xmlTextWriter* writer, const char* name, const std::string& value)
{
    return writer && xmlTextWriterWriteAttribute(writer, X(name), X(value.c_str())) >= 0;
}

bool WriteUnsigned(xmlTextWriter* writer, const char* name, uint32_t value, int minDigits)
{
    return WriteAttribute(writer, name, FormatUnsigned(value, minDigits));
}

bool WriteFixed(xmlTextWriter* writer, const char* name, double value, int decimals)
{
    return WriteAttribute(writer, name, FormatFixed(value, decimals));
}

bool WriteText(xmlTextWriter* writer, const char* name, const wchar_t* text)
{
    // XML 1.0 cannot hold these characters, not even as references: written as they are, they
    // would make the saved file unreadable.
    std::wstring safe = text ? text : L"";
    for (wchar_t& c : safe) {
        const bool control = c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r';
        if (control || c == 0xFFFE || c == 0xFFFF)
            c = 0xFFFD;
    }
    return WriteAttribute(writer, name, platform::WideToUtf8(safe));
}

} // namespace tarvencalib
