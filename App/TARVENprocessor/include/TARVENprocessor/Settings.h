// The batch processor's profile: named values in sections, as the window keeps them in its
// configuration file (company "VORLAK"). The core reads and writes through this interface;
// the window supplies one over wxConfig, the tests one in memory.
#pragma once

#include <map>
#include <string>
#include <utility>

class ProfileSettings {
public:
    virtual ~ProfileSettings() = default;
    // An empty section means the profile's top level.
    virtual std::wstring GetString(const std::wstring& section, const std::wstring& key,
                                   const std::wstring& fallback) = 0;
    virtual int GetInt(const std::wstring& section, const std::wstring& key, int fallback) = 0;
    virtual bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value) = 0;
    virtual bool WriteInt(const std::wstring& section, const std::wstring& key, int value) = 0;
};

// Values in memory; for tests and as the fallback when no configuration file can be used.
class MemorySettings : public ProfileSettings {
public:
    std::wstring GetString(const std::wstring& section, const std::wstring& key,
                           const std::wstring& fallback) override
    {
        const auto it = m_Strings.find({section, key});
        return it == m_Strings.end() ? fallback : it->second;
    }
    int GetInt(const std::wstring& section, const std::wstring& key, int fallback) override
    {
        const auto it = m_Ints.find({section, key});
        return it == m_Ints.end() ? fallback : it->second;
    }
    bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value) override
    {
        m_Strings[{section, key}] = value;
        return true;
    }
    bool WriteInt(const std::wstring& section, const std::wstring& key, int value) override
    {
        m_Ints[{section, key}] = value;
        return true;
    }

private:
    std::map<std::pair<std::wstring, std::wstring>, std::wstring> m_Strings;
    std::map<std::pair<std::wstring, std::wstring>, int> m_Ints;
};
