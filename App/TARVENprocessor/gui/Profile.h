// WxProfileSettings: the profile in its configuration file, in wxFileConfig's format (section
// "S", value "V" is the line "V=..." under "[S]"). The file is read once at the start; a write
// happens only when a value differs from what the file holds then: the file is read again
// just before, the one value is changed in what it holds (so the keys that another window
// wrote meanwhile survive), and the result replaces the file atomically where it lives (a
// symbolic link stays, its target is replaced). A write that fails is told once, through
// onWriteFailure; its value is kept in memory and written with the next change that can be.
// Threads: the window's thread only.
#pragma once

#include "TARVENprocessor/Settings.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <wx/string.h>

class wxFileConfig;

class WxProfileSettings : public ProfileSettings {
public:
    // `path` is the configuration file; a missing file is an empty profile.
    explicit WxProfileSettings(std::wstring path);
    ~WxProfileSettings() override;

    std::wstring GetString(const std::wstring& section, const std::wstring& key, const std::wstring& fallback) override;
    int GetInt(const std::wstring& section, const std::wstring& key, int fallback) override;
    bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value) override;
    bool WriteInt(const std::wstring& section, const std::wstring& key, int value) override;

    const std::wstring& Path() const { return m_Path; }
    // Why the last write failed ("" after a write that worked).
    const std::wstring& LastError() const { return m_Error; }
    // Called at the first failed write only, with the message for the operator.
    std::function<void(const std::wstring& message)> onWriteFailure;

private:
    // The file's content as a configuration; false (with m_Error) when it exists but cannot
    // be read or is not text.
    bool ReadFile(std::unique_ptr<wxFileConfig>& config);
    bool Store(const wxString& entry, const wxString& value);

    std::wstring m_Path;
    std::unique_ptr<wxFileConfig> m_Config;  // what the file held at the last read or write
    std::map<wxString, wxString> m_Unsaved;  // values whose write failed
    std::wstring m_Error;
    bool m_FailureTold = false;
};
