#include "App.h"

#include "MainFrame.h"

#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "TARVENprocessor/DesktopRegistration.h"

#include <wx/config.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/timer.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

std::vector<std::string> CTARVENprocessorApp::s_Arguments;

namespace {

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

void CTARVENprocessorApp::KeepArguments(int argc, char** argv)
{
    s_Arguments.assign(argv, argv + argc);
}

bool CTARVENprocessorApp::OnInit()
{
    SetVendorName("VORLAK");
    SetAppName("TARVENprocessor");
    wxInitAllImageHandlers();
    // The toolkit's own users of a configuration never make a file of their own.
    wxConfigBase::DontCreateOnDemand();

    const std::wstring folder = ConfigFolder().empty() ? std::wstring() : platform::JoinPath(ConfigFolder(), L"VORLAK");
    if (!folder.empty())
        platform::CreateFolders(folder);
    m_Settings = std::make_unique<WxProfileSettings>(folder.empty() ? std::wstring()
                                                                    : platform::JoinPath(folder, L"TARVENprocessor.conf"));
    m_Settings->onWriteFailure = [this](const std::wstring& message) {
        if (m_Frame)
            m_Frame->PostNotice(message);
    };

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
    std::wstring noEndpoint;
    if (m_Messages->Open()) {
        m_Host.window = m_Messages->Handle();
    } else {
        std::fprintf(stderr, "TARVENprocessor: no message endpoint (%s); tasks cannot report\n",
                     m_Messages->LastError().c_str());
        // The window's own fault must not make the tasks' work count as failed.
        m_Host.childrenCannotReport = true;
        noEndpoint = L"The tasks cannot report to this window: no message endpoint can be made (" +
                     platform::Utf8ToWide(m_Messages->LastError()) +
                     L").\n\nTheir progress is not shown, and a task counts as finished when its program ends with "
                     L"the exit code 0.";
    }
    m_Host.deliverMessages = [this] { m_Messages->Deliver(); };

    m_Frame = new CMainFrame(*m_Document, m_Settings.get(), m_Messages.get());
    // Once the window is gone (closed, or ended by a signal) nothing may reach it any more.
    m_Frame->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == m_Frame) {
            m_Frame = nullptr;
            m_Dialogs.SetParent(nullptr);
        }
        event.Skip();
    });
    m_Dialogs.SetParent(m_Frame);
    m_Document->OnNewDocument();
    // The file argument as its bytes: a name that is not UTF-8, or any name under a locale
    // that is not UTF-8, still opens.
    std::wstring file;
    if (s_Arguments.size() > 1)
        file = platform::PathFromUtf8(s_Arguments[1]);
    else if (s_Arguments.empty() && argc > 1)
        file = argv[1].ToStdWstring();
    if (!file.empty() && !m_Frame->OpenDocumentFile(file)) {
        m_Frame->Destroy();
        return false;
    }
    m_EndTimer = std::make_unique<wxTimer>(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { FinishEnding(); }, m_EndTimer->GetId());
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        SetSignalHandler(signal, &CTARVENprocessorApp::OnEndSignal);
    m_Frame->Show();
    SetTopWindow(m_Frame);
    if (!noEndpoint.empty())
        m_Document->Notify(noEndpoint);
    return true;
}

void CTARVENprocessorApp::OnEndSignal(int signal)
{
    wxGetApp().EndBySignal(signal);
}

void CTARVENprocessorApp::EndBySignal(int signal)
{
    if (m_EndSignal != 0)
        return;
    m_EndSignal = signal;
    // The children end at once, before anything the window still shows is closed.
    if (m_Document) {
        m_Document->OnCloseDocument();
        m_Document->AbortAll();
    }
    if (m_Frame)
        m_Frame->EndModalWindows();
    CallAfter([this] { FinishEnding(); });
}

void CTARVENprocessorApp::FinishEnding()
{
    // Only from the main loop: a dialog or menu whose loop is still on the stack goes first.
    const wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (!loop || !loop->IsMain() || (m_Frame && m_Frame->InPopupMenu())) {
        m_EndTimer->StartOnce(50);
        return;
    }
    if (m_Frame)
        m_Frame->Destroy();
    ExitMainLoop();
}

int CTARVENprocessorApp::OnRun()
{
    const int code = wxApp::OnRun();
    return m_EndSignal != 0 ? 128 + m_EndSignal : code;
}

int CTARVENprocessorApp::OnExit()
{
    // Tasks end their children and remove their logs and folders; then the endpoint closes.
    m_EndTimer.reset();
    m_Document.reset();
    m_Messages.reset();
    return wxApp::OnExit();
}
