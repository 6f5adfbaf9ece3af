// CTARVENprocessorApp: the application. It keeps the profile in a configuration file of the
// company "VORLAK" ($XDG_CONFIG_HOME/VORLAK/TARVENprocessor.conf), opens the message endpoint
// that the children post to, makes the one batch document and the main window, and starts
// with an empty batch (a file argument is opened, which adds nothing).
#pragma once

#include "Dialogs.h"
#include "TARVENprocessor/BatchDocument.h"
#include "TARVENprocessor/Settings.h"

#include <wx/app.h>

#include <memory>

class CMainFrame;
class wxConfigBase;

// The profile over wxConfig: section "S", value "V" is the entry "/S/V".
class WxProfileSettings : public ProfileSettings {
public:
    explicit WxProfileSettings(wxConfigBase* config) : m_Config(config) {}
    std::wstring GetString(const std::wstring& section, const std::wstring& key, const std::wstring& fallback) override;
    int GetInt(const std::wstring& section, const std::wstring& key, int fallback) override;
    bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value) override;
    bool WriteInt(const std::wstring& section, const std::wstring& key, int value) override;

private:
    wxConfigBase* m_Config;
};

class CTARVENprocessorApp : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;

    CMainFrame* Frame() { return m_Frame; }
    CTARVENprocessorDoc* Document() { return m_Document.get(); }
    BatchMessages* Messages() { return m_Messages.get(); }
    TaskHost& Host() { return m_Host; }

private:
    TaskHost m_Host;
    std::unique_ptr<WxProfileSettings> m_Settings;
    WxTaskDialogs m_Dialogs;
    std::unique_ptr<CTARVENprocessorDoc> m_Document;
    std::unique_ptr<BatchMessages> m_Messages;
    CMainFrame* m_Frame = nullptr;
};

wxDECLARE_APP(CTARVENprocessorApp);
