// CTARVENprocessorApp: the application. It keeps the profile in a configuration file of the
// company "VORLAK" ($XDG_CONFIG_HOME/VORLAK/TARVENprocessor.conf), opens the message endpoint
// that the children post to, makes the one batch document and the main window, and starts
// with an empty batch (a file argument is opened, which adds nothing).
// SIGTERM, SIGHUP and SIGINT end the program as closing its window does, without the
// question: the tasks' children and what they started end, logs and temporary folders are
// removed, and the program ends with 128 + the signal's number.
#pragma once

#include "Dialogs.h"
#include "Profile.h"
#include "TARVENprocessor/BatchDocument.h"

#include <wx/app.h>
#include <wx/timer.h>

#include <memory>
#include <string>
#include <vector>

class CMainFrame;

class CTARVENprocessorApp : public wxApp {
public:
    // The program's arguments as the system gave them (file names are bytes, not always
    // UTF-8); main hands them over before the toolkit converts them. Without them the
    // toolkit's arguments are used.
    static void KeepArguments(int argc, char** argv);

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;

    CMainFrame* Frame() { return m_Frame; }
    CTARVENprocessorDoc* Document() { return m_Document.get(); }
    BatchMessages* Messages() { return m_Messages.get(); }
    TaskHost& Host() { return m_Host; }
    WxProfileSettings* Settings() { return m_Settings.get(); }
    // The signal that ended the program (0: none).
    int EndSignal() const { return m_EndSignal; }

private:
    static void OnEndSignal(int signal);
    void EndBySignal(int signal);
    void FinishEnding();

    TaskHost m_Host;
    std::unique_ptr<WxProfileSettings> m_Settings;
    WxTaskDialogs m_Dialogs;
    std::unique_ptr<CTARVENprocessorDoc> m_Document;
    std::unique_ptr<BatchMessages> m_Messages;
    CMainFrame* m_Frame = nullptr;
    int m_EndSignal = 0;
    std::unique_ptr<wxTimer> m_EndTimer;  // tries the end again while a dialog is open
    static std::vector<std::string> s_Arguments;
};

wxDECLARE_APP(CTARVENprocessorApp);
