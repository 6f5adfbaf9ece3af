#include "App.h"

#include "MainFrame.h"

#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "TARVENprocessor/DesktopRegistration.h"

#include <wx/fileconf.h>
#include <wx/image.h>

#include <cstdio>
#include <cstdlib>

namespace {

wxString EntryPath(const std::wstring& section, const std::wstring& key)
{
    return section.empty() ? wxString("/" + key) : wxString("/" + section + "/" + key);
}

// $XDG_CONFIG_HOME (when absolute), else $HOME/.config.
std::wstring ConfigFolder()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return platform::PathFromUtf8(xdg);
    const char* home = std::getenv("HOME");
    return home && *home ? platform::JoinPath(platform::PathFromUtf8(home), L".config") : std::wstring();
}

}  // namespace

std::wstring WxProfileSettings::GetString(const std::wstring& section, const std::wstring& key,
                                          const std::wstring& fallback)
{
    return m_Config->Read(EntryPath(section, key), wxString(fallback)).ToStdWstring();
}

int WxProfileSettings::GetInt(const std::wstring& section, const std::wstring& key, int fallback)
{
    long value = fallback;
    return m_Config->Read(EntryPath(section, key), &value, fallback) && value >= INT32_MIN && value <= INT32_MAX
               ? static_cast<int>(value)
               : fallback;
}

bool WxProfileSettings::WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value)
{
    const bool ok = m_Config->Write(EntryPath(section, key), wxString(value));
    m_Config->Flush();
    return ok;
}

bool WxProfileSettings::WriteInt(const std::wstring& section, const std::wstring& key, int value)
{
    const bool ok = m_Config->Write(EntryPath(section, key), static_cast<long>(value));
    m_Config->Flush();
    return ok;
}

bool CTARVENprocessorApp::OnInit()
{
    SetVendorName("VORLAK");
    SetAppName("TARVENprocessor");
    wxInitAllImageHandlers();

    const std::wstring folder = ConfigFolder().empty() ? std::wstring() : platform::JoinPath(ConfigFolder(), L"VORLAK");
    if (!folder.empty())
        platform::CreateFolders(folder);
    auto* config = new wxFileConfig("TARVENprocessor", "VORLAK",
                                    folder.empty() ? wxString() : wxString(platform::JoinPath(folder, L"TARVENprocessor.conf")),
                                    wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    config->SetExpandEnvVars(false);  // paths are taken as they are, "$" included
    wxConfigBase::Set(config);        // wx deletes it at the end
    m_Settings = std::make_unique<WxProfileSettings>(config);

    // The batch type and the program that opens it, for the desktop (as the registration with
    // the shell at every start); nothing here stops the program.
    const DesktopRegistrationResult registration = RegisterBatchFileType(UserDataFolder(), platform::ProgramPath());
    if (!registration.ok)
        std::fprintf(stderr, "TARVENprocessor: the batch file type is not registered with the desktop (%s)\n",
                     registration.error.c_str());

    m_Host.programFolder = platform::ProgramFolder();
    m_Host.settings = m_Settings.get();
    m_Host.dialogs = &m_Dialogs;
    m_Document = std::make_unique<CTARVENprocessorDoc>(m_Host);
    m_Messages = std::make_unique<BatchMessages>(*m_Document);
    if (m_Messages->Open())
        m_Host.window = m_Messages->Handle();
    else
        std::fprintf(stderr, "TARVENprocessor: no message endpoint (%s); tasks cannot report\n",
                     m_Messages->LastError().c_str());
    m_Host.deliverMessages = [this] { m_Messages->Deliver(); };

    m_Frame = new CMainFrame(*m_Document, m_Settings.get(), m_Messages.get());
    m_Dialogs.SetParent(m_Frame);
    m_Document->OnNewDocument();
    if (argc > 1 && !m_Frame->OpenDocumentFile(argv[1])) {
        m_Frame->Destroy();
        return false;
    }
    m_Frame->Show();
    SetTopWindow(m_Frame);
    return true;
}

int CTARVENprocessorApp::OnExit()
{
    // Tasks end their children and remove their logs; then the endpoint closes.
    m_Document.reset();
    m_Messages.reset();
    return wxApp::OnExit();
}
