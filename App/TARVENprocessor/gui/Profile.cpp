/*
 * Keeps the program's settings in memory and writes changes back to the configuration file. Reads
 * are answered from m_Config alone. Both write methods go through Store, which reads the file
 * again, merges the values in m_Unsaved into it, replaces it if something differs and adopts the
 * merged result as m_Config. A value leaves m_Unsaved only when a Store succeeds, so a failed
 * write is retried by the next one.
 */
#include "Profile.h"

#include "Platform/Files.h"
#include "Platform/RegularFile.h"
#include "Platform/Text.h"

#include <wx/fileconf.h>
#include <wx/mstream.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// The leading slash makes the path absolute, whatever group the configuration is in: section "S"
// and key "V" give "/S/V", an empty section gives "/V".
wxString EntryPath(const std::wstring& section, const std::wstring& key)
{
    return section.empty() ? wxString("/" + key) : wxString("/" + section + "/" + key);
}

// The profile is a few lines; anything larger is not one.
constexpr uint64_t kMaxProfileBytes = 16u << 20;

std::unique_ptr<wxFileConfig> Parse(const std::vector<uint8_t>& bytes)
{
    wxMemoryInputStream in(bytes.data(), bytes.size());
    auto config = std::make_unique<wxFileConfig>(in, wxConvUTF8);
    config->SetExpandEnvVars(false);  // paths are taken as they are, "$" included
    return config;
}

}  // namespace

WxProfileSettings::WxProfileSettings(std::wstring path) : m_Path(std::move(path))
{
    // With a file that exists but cannot be read, the settings start out empty, so m_Config is
    // never null and reads return their fallbacks.
    if (!ReadFile(m_Config))
        m_Config = Parse({});
}

WxProfileSettings::~WxProfileSettings() = default;

bool WxProfileSettings::ReadFile(std::unique_ptr<wxFileConfig>& config)
{
    std::vector<uint8_t> bytes;
    // A missing file is no error: `bytes` stays empty and parses to an empty configuration.
    if (!platform::ReadRegularFile(m_Path, bytes, kMaxProfileBytes) && errno != ENOENT) {
        m_Error = L"it cannot be read: " + platform::Utf8ToWide(platform::DescribeOpenError(errno));
        return false;
    }
    config = Parse(bytes);
    return true;
}

std::wstring WxProfileSettings::GetString(const std::wstring& section, const std::wstring& key,
                                          const std::wstring& fallback)
{
    return m_Config->Read(EntryPath(section, key), wxString(fallback)).ToStdWstring();
}

int WxProfileSettings::GetInt(const std::wstring& section, const std::wstring& key, int fallback)
{
    long value = fallback;
    // A long can be wider than an int. Where it has 64 bits, a stored 3000000000 is read but lies
    // above INT_MAX, so the fallback is returned instead of a truncated number.
    return m_Config->Read(EntryPath(section, key), &value, fallback) && value >= INT_MIN && value <= INT_MAX
               ? static_cast<int>(value)
               : fallback;
}

bool WxProfileSettings::WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value)
{
    return Store(EntryPath(section, key), wxString(value));
}

bool WxProfileSettings::WriteInt(const std::wstring& section, const std::wstring& key, int value)
{
    // As wxConfig writes a number.
    return Store(EntryPath(section, key), wxString::Format("%ld", static_cast<long>(value)));
}

bool WxProfileSettings::Store(const wxString& entry, const wxString& value)
{
    m_Unsaved[entry] = value;
    // What the file holds now, with what other windows wrote since this one read it, and the
    // changes of this window that are not in it yet.
    std::unique_ptr<wxFileConfig> current;
    bool ok = ReadFile(current);
    if (ok) {
        bool changed = false;
        for (const auto& [key, text] : m_Unsaved) {
            wxString stored;
            if (!current->Read(key, &stored) || stored != text) {
                current->Write(key, text);
                changed = true;
            }
        }
        if (changed) {
            wxMemoryOutputStream out;
            std::vector<char> text;
            if (current->Save(out, wxConvUTF8)) {
                text.resize(out.GetSize());
                if (!text.empty())
                    out.CopyTo(text.data(), text.size());
                // Cleared so that an earlier call's error is not reported as the reason if
                // ReplaceFile fails without setting one.
                errno = 0;
                if (!platform::ReplaceFile(m_Path, text.data(), text.size())) {
                    ok = false;
                    m_Error = platform::Utf8ToWide(errno ? std::strerror(errno) : "it cannot be replaced");
                }
            } else {
                ok = false;
                m_Error = L"the settings cannot be written out";
            }
        }
        // Adopted even if the replacement failed, so reads return the new value at once.
        m_Config = std::move(current);
    } else {
        // The file cannot be read: nothing is written over it.
        m_Config->Write(entry, value);
    }
    if (ok) {
        m_Unsaved.clear();
        m_Error.clear();
        return true;
    }
    if (!m_FailureTold && onWriteFailure) {
        // Set before the call, so a write made from inside the callback cannot report again.
        m_FailureTold = true;
        onWriteFailure(L"The settings cannot be saved in " + m_Path + L" (" + m_Error +
                       L"). Changes are kept while the program runs and saved with the next one that can be; "
                       L"this is told only once.");
    }
    return false;
}
