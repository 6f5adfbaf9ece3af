// The window under a private X server (Xvfb, started here; the test is skipped only when no
// X server can start). First the program itself is started and its main window looked for;
// then the application runs in this process and a user's steps are played through the X
// server's input (wxUIActionSimulator): Add, the scanner task dialog filled in by typing,
// OK, Run. The row must reach "finished" with ScanPrep's cloud on disk; a screenshot of the
// screen (ImageMagick "import") goes into the build folder.
#include "App.h"
#include "Art.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MainFrame.h"

#include "Platform/Process.h"
#include "TARVENprocessor/Looks.h"
#include "Platform/Text.h"
#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/statbmp.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <type_traits>

wxIMPLEMENT_APP_NO_MAIN(CTARVENprocessorApp);

namespace {

namespace fs = std::filesystem;

// Xvfb on the first free display, which it reports on its standard output.
class XServer {
public:
    bool Start(std::string& why)
    {
        if (!fs::exists("/usr/bin/Xvfb")) {
            why = "/usr/bin/Xvfb is not installed";
            return false;
        }
        if (!m_Process.Start(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x640x24",
                                                      "-nolisten", "tcp", "-noreset"})) {
            why = m_Process.LastError();
            return false;
        }
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end && !m_Process.Poll()) {
            m_Process.ReadStdout(out);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (out.find('\n') == std::string::npos) {
            std::string err;
            m_Process.ReadStderr(err);
            why = "Xvfb did not start: " + err.substr(0, 400);
            return false;
        }
        m_Display = ":" + out.substr(0, out.find('\n'));
        return true;
    }
    const std::string& Display() const { return m_Display; }

private:
    platform::Process m_Process;  // ends the server with the test
    std::string m_Display;
};

std::string WindowName(Display* display, Window window)
{
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return name;
}

// Finds a mapped top-level window with that title; with `close`, asks it to close as a
// window manager's close button does (WM_DELETE_WINDOW).
bool FindWindow(const std::string& displayName, const std::string& title, bool close = false)
{
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display)
        return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                WindowName(display, children[i]) == title)
                found = children[i];
        }
        XFree(children);
    }
    if (found && close) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = found;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, found, False, NoEventMask, &event);
        XFlush(display);
    }
    XCloseDisplay(display);
    return found != 0;
}

// Every file under `folder` with its size and write time, to see that nothing changed.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Snapshot(const std::string& folder)
{
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
        if (entry.is_regular_file())
            files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
    return files;
}

// The share of the pixels in `rect` whose colour differs between two screenshots by more
// than a glance would miss (the channels' differences adding up to more than 40).
double DifferingShare(const wxImage& a, const wxImage& b, const wxRect& rect)
{
    long differing = 0, all = 0;
    for (int y = rect.GetTop(); y <= rect.GetBottom(); ++y)
        for (int x = rect.GetLeft(); x <= rect.GetRight(); ++x, ++all)
            differing += std::abs(a.GetRed(x, y) - b.GetRed(x, y)) + std::abs(a.GetGreen(x, y) - b.GetGreen(x, y)) +
                             std::abs(a.GetBlue(x, y) - b.GetBlue(x, y)) >
                         40;
    return all ? double(differing) / double(all) : 0.0;
}

std::vector<std::string> MenuLabels(const wxMenu& menu)
{
    std::vector<std::string> labels;
    for (const wxMenuItem* item : menu.GetMenuItems())
        labels.push_back(item->GetItemLabel().utf8_string() + (item->IsRadio() ? "" : " (plain)") +
                         (item->IsCheckable() && item->IsChecked() ? " (selected)" : ""));
    return labels;
}

int g_AssertFailures = 0;
void CountAssertFailure(const wxString&, int, const wxString&, const wxString&, const wxString&)
{
    ++g_AssertFailures;
}

// A failed assertion of the toolkit fails the test instead of waiting in a dialog.
void FailOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message)
{
    ADD_FAILURE() << "toolkit assertion " << condition.utf8_string() << " in " << function.utf8_string() << " ("
                  << file.utf8_string() << ":" << line << "): " << message.utf8_string();
}

wxPoint CentreOnScreen(wxWindow* window)
{
    const wxSize size = window->GetSize();
    return window->ClientToScreen(wxPoint(size.x / 2, size.y / 2));
}

template <class Dialog>
Dialog* ShownDialog()
{
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<Dialog*>(window); dialog && dialog->IsShown())
            return dialog;
    return nullptr;
}

// Plays the user's steps, one at a time: each step is polled every 50 ms until it reports
// that it is done, for at most a minute.
class Player : public wxEvtHandler {
public:
    using Step = std::function<bool()>;
    Player(std::vector<std::pair<std::string, Step>> steps, std::function<void()> stop)
        : m_Steps(std::move(steps)), m_Stop(std::move(stop)), m_Timer(this)
    {
        Bind(wxEVT_TIMER, &Player::OnTimer, this);
        m_Started = std::chrono::steady_clock::now();
        m_Timer.Start(50);
    }
    bool Finished() const { return m_Next == m_Steps.size(); }
    std::string Failure() const { return m_Failure; }

private:
    void OnTimer(wxTimerEvent&)
    {
        if (m_Busy || m_Done)
            return;
        m_Busy = true;  // a step may open a modal dialog; its loop keeps this timer running
        // Each step has its own minute: a loaded machine with sanitizers is slow everywhere.
        if (std::chrono::steady_clock::now() - m_Started > std::chrono::seconds(60)) {
            m_Failure = "timed out at step \"" + m_Steps[m_Next].first + "\"";
            Finish();
        } else if (m_Steps[m_Next].second()) {
            m_Started = std::chrono::steady_clock::now();
            if (++m_Next == m_Steps.size())
                Finish();
        }
        m_Busy = false;
    }
    void Finish()
    {
        m_Done = true;
        m_Timer.Stop();
        m_Stop();
    }

    std::vector<std::pair<std::string, Step>> m_Steps;
    std::function<void()> m_Stop;
    wxTimer m_Timer;
    size_t m_Next = 0;
    bool m_Busy = false, m_Done = false;
    std::string m_Failure;
    std::chrono::steady_clock::time_point m_Started;
};

TEST(Window, BatchRunsAScannerTaskAddedThroughTheDialog)
{
    XServer server;
    std::string why;
    if (!server.Start(why))
        GTEST_SKIP() << "no X server: " << why;

    testsupport::TempDir dir;
    const std::string capture = dir.File("Hall 7");
    const std::string documents = dir.File("documents");
    const std::string config = dir.File("config");
    const std::string cloud = dir.File("out/hall7.ply");
    fs::create_directories(capture);
    fs::create_directories(documents + "/TARVENmodular");
    fs::create_directories(config + "/VORLAK");
    fs::create_directories(dir.File("out"));
    synthcapture::Options options;
    options.profiles = 90;
    synthcapture::Result result;
    ASSERT_TRUE(synthcapture::WriteCapture(options, capture, "scan", result, why)) << why;
    const std::string calibration = documents + "/TARVENmodular/hall.tmc";
    fs::copy_file(result.calibration, calibration);
    // The calibration chosen last time; the dialog selects it again.
    ASSERT_TRUE(testsupport::WriteText(config + "/VORLAK/TARVENprocessor.conf",
                                       "[PreProcess]\nInCalib=" + calibration + "\n"));

    const std::string data = dir.File("data");
    setenv("DISPLAY", server.Display().c_str(), 1);
    setenv("HOME", dir.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");

    // The program as a user starts it: its main window appears.
    {
        platform::Process program;
        platform::ProcessOptions options;
        options.captureStdout = options.captureStderr = false;
        ASSERT_TRUE(program.Start(std::vector<std::string>{std::string(TARVEN_BIN_DIR) + "/TARVENprocessor"}, options))
            << program.LastError();
        EXPECT_TRUE(testsupport::WaitFor([&] { return FindWindow(server.Display(), "BATCH - TARVENprocessor"); }, 20000))
            << "the program shows no main window";
        EXPECT_FALSE(program.Poll());
        // Closing the window of an idle batch ends the program without a question.
        FindWindow(server.Display(), "BATCH - TARVENprocessor", true);
        int code = -1;
        EXPECT_TRUE(program.Wait(15000, &code)) << "the program did not end when its window was closed";
        EXPECT_EQ(code, 0);
    }
    // It registered the batch type with the desktop (the content is checked in the core tests).
    EXPECT_TRUE(fs::exists(data + "/applications/VORLAK-TARVENprocessor.desktop"));
    EXPECT_TRUE(fs::exists(data + "/mime/packages/VORLAK-TARVENprocessor.xml"));
    const auto registered = Snapshot(data);

    // Started again with a named pipe for a batch file: the program does not wait for a writer
    // but says why it cannot open it, and ends once that is read. The second start leaves the
    // registration as it was.
    {
        const std::string pipe = dir.File("night.tpb");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        platform::Process program;
        platform::ProcessOptions options;
        options.captureStdout = options.captureStderr = false;
        ASSERT_TRUE(program.Start(std::vector<std::string>{std::string(TARVEN_BIN_DIR) + "/TARVENprocessor", pipe}, options))
            << program.LastError();
        EXPECT_TRUE(testsupport::WaitFor([&] { return FindWindow(server.Display(), "TARVENprocessor"); }, 20000))
            << "no message about the batch file";
        EXPECT_FALSE(FindWindow(server.Display(), "BATCH - TARVENprocessor"));
        FindWindow(server.Display(), "TARVENprocessor", true);
        int code = 0;
        EXPECT_TRUE(program.Wait(15000, &code)) << "the program did not end after the message";
        EXPECT_NE(code, 0);
        std::remove(pipe.c_str());
    }
    EXPECT_EQ(Snapshot(data), registered) << "a second start changed the registration";

    // The same application in this process, driven through the X server's input.
    auto* app = new CTARVENprocessorApp;
    wxApp::SetInstance(app);
    int argc = 1;
    char name[] = "TARVENprocessorWindowTests";
    char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv));
    wxSetAssertHandler(FailOnAssert);
    ASSERT_TRUE(app->CallOnInit());
    CMainFrame* frame = app->Frame();
    CTARVENprocessorDoc* document = app->Document();
    frame->SetSize(0, 0, 1024, 640);

    wxUIActionSimulator input;
    const auto click = [&](wxWindow* window) {
        input.MouseMove(CentreOnScreen(window));
        input.MouseClick();
    };
    const auto clickRibbon = [&](int command) {
        wxRibbonButtonBar* bar = frame->ButtonBarOf(command);
        const wxRect rect = bar->GetItemRect(command);
        input.MouseMove(bar->ClientToScreen(rect.GetPosition() + rect.GetSize() / 2));
        input.MouseClick();
    };
    const std::string laser = capture + "/scanLaser.tts";
    const std::string gear = capture + "/scanGear.tts";
    // Clicks into an edit and types; done once the edit shows the text.
    const auto typeInto = [&](int id, const std::string& text) {
        return [&, id, text, typed = false]() mutable {
            auto* dialog = ShownDialog<CTARVENscanPreProcessDlg>();
            auto* edit = dialog ? dynamic_cast<wxTextCtrl*>(dialog->FindWindow(id)) : nullptr;
            if (!edit)
                return false;
            if (!typed) {
                click(edit);
                wxYield();
                input.Text(text.c_str());
                typed = true;
                return false;
            }
            return edit->GetValue().utf8_string() == text;
        };
    };
    const auto row = [&](int column) { return frame->View()->GetItemText(0, column).utf8_string(); };
    auto waited = std::chrono::steady_clock::now();
    std::string start, finish;  // the times the finished row shows
    std::string screenshot = std::string(TARVEN_BUILD_DIR) + "/TARVENprocessor-window.png";

    // Done once a dialog of that kind has been on the screen for a moment (a dialog reads as
    // shown a little before the X server has mapped it).
    const auto appeared = [](auto* kind) {
        return [kind, since = std::chrono::steady_clock::time_point()]() mutable {
            using Dialog = std::remove_pointer_t<decltype(kind)>;
            if (!ShownDialog<Dialog>()) {
                since = {};
                return false;
            }
            if (since == std::chrono::steady_clock::time_point())
                since = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(400);
        };
    };
    std::vector<std::pair<std::string, Player::Step>> steps = {
        {"window laid out",
         [&] {
             return frame->IsShown() && std::chrono::steady_clock::now() - waited > std::chrono::milliseconds(500);
         }},
        {"click Add",
         [&] {
             clickRibbon(ID_TASK_ADD);
             return true;
         }},
        {"the select dialog appears", appeared(static_cast<CSelectProcessDlg*>(nullptr))},
        {"choose the scanner task",
         [&] {
             click(ShownDialog<CSelectProcessDlg>()->FindWindow(IDC_SELECT_SCAN));
             return true;
         }},
        {"the scanner dialog appears", appeared(static_cast<CTARVENscanPreProcessDlg*>(nullptr))},
        {"the remembered calibration is selected",
         [&] {
             auto* dialog = ShownDialog<CTARVENscanPreProcessDlg>();
             auto* choice = dynamic_cast<wxChoice*>(dialog->FindWindow(IDC_CALIBRATION));
             EXPECT_EQ(choice->GetStringSelection(), "TARVENscan SYN0001 (03/05/2010)");
             EXPECT_TRUE(dynamic_cast<wxCheckBox*>(dialog->FindWindow(IDC_FILTER))->GetValue());
             for (int picture : {kColumnInput, kColumnProcessing, kColumnOutput})
                 EXPECT_TRUE(dynamic_cast<wxStaticBitmap*>(dialog->FindWindow(picture))) << "picture " << picture;
             return true;
         }},
        {"type the laser file", typeInto(IDC_LASER_FILE, laser)},
        {"type the gear file", typeInto(IDC_GEAR_FILE, gear)},
        {"type the export file", typeInto(IDC_EXPORT_FILE, cloud)},
        {"tick PointCloud Export",
         [&, clicked = false]() mutable {
             auto* box = dynamic_cast<wxCheckBox*>(ShownDialog<CTARVENscanPreProcessDlg>()->FindWindow(IDC_EXPORT));
             if (!clicked) {
                 click(box);
                 clicked = true;
             }
             return box->GetValue();
         }},
        {"OK",
         [&] {

             click(ShownDialog<CTARVENscanPreProcessDlg>()->FindWindow(wxID_OK));
             return true;
         }},
        {"the task is listed as pending",
         [&] {
             return !ShownDialog<CTARVENscanPreProcessDlg>() && frame->View()->GetItemCount() == 1 &&
                    row(1) == "pending";
         }},
        {"the application menu",
         [&] {
             g_AssertFailures = 0;
             const wxAssertHandler_t previous = wxSetAssertHandler(CountAssertFailure);
             std::unique_ptr<wxMenu> menu(frame->CreateApplicationMenu());
             wxSetAssertHandler(previous);
             EXPECT_EQ(g_AssertFailures, 0) << "the menu's item ids are refused";
             const wxMenuItemList& items = menu->GetMenuItems();
             std::vector<std::string> labels;
             for (const wxMenuItem* item : items)
                 labels.push_back(item->IsSeparator() ? "-" : item->GetItemLabel().utf8_string() +
                                                                 (item->IsEnabled() ? "" : " (off)"));
             EXPECT_EQ(labels, (std::vector<std::string>{"Run", "Break (off)", "Abort (off)", "-", "E&xit"}));
             // Its Run starts the batch as the ribbon's does.
             wxCommandEvent run(wxEVT_MENU, items.front()->GetId());
             frame->ProcessWindowEvent(run);
             EXPECT_EQ(document->GetState(), BatchStartNext);
             document->SetState(BatchIdle);
             return true;
         }},
        {"click Run",
         [&] {
             EXPECT_EQ(row(0), "Hall 7 (TARVENscan Data Pre-Process)");
             clickRibbon(ID_BATCH_RUN);
             return true;
         }},
        // The Run button may still show the state of the menu's run a moment ago on a busy
        // machine: click again while the batch stays idle.
        {"the batch runs",
         [&, clicked = std::chrono::steady_clock::now()]() mutable {
             if (document->GetState() != BatchIdle)
                 return true;
             if (std::chrono::steady_clock::now() - clicked > std::chrono::seconds(2)) {
                 frame->UpdateCommandStates();
                 clickRibbon(ID_BATCH_RUN);
                 clicked = std::chrono::steady_clock::now();
             }
             return false;
         }},
        {"the row reaches finished",
         [&] {
             if (row(1) != "finished")
                 return false;
             waited = std::chrono::steady_clock::now();
             // Over the last pressed button and away again, so that no button shows a hover.
             wxRibbonButtonBar* bar = frame->ButtonBarOf(ID_TASK_ADD);
             const wxRect add = bar->GetItemRect(ID_TASK_ADD);
             input.MouseMove(bar->ClientToScreen(add.GetPosition() + add.GetSize() / 2));
             return true;
         }},
        {"the batch is idle again; screenshot",
         [&] {
             if (document->GetState() != BatchIdle ||
                 std::chrono::steady_clock::now() - waited < std::chrono::milliseconds(300))
                 return false;
             start = row(2);
             finish = row(3);
             frame->View()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
             input.MouseMove(frame->View()->ClientToScreen(wxPoint(600, 300)));
             wxMilliSleep(100);
             wxYield();
             frame->UpdateCommandStates();
             wxYield();
             frame->Update();
             std::string output;
             int code = -1;
             EXPECT_TRUE(testsupport::RunTool({"/usr/bin/import", "-display", server.Display(), "-window", "root",
                                               screenshot},
                                              output, code))
                 << output;
             EXPECT_EQ(code, 0) << output;
             return true;
         }},
    };

    // Each look chosen in the "Application Look" menu from the keyboard, as a user does; the
    // menus show the current look selected, the profile keeps it, and the screen of each is
    // saved for the comparison below.
    bool menuOpen = false;
    frame->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        menuOpen = true;
        event.Skip();
    });
    const auto lookShot = [&](int id) { return std::string(TARVEN_BUILD_DIR) + "/TARVENprocessor-look-" + std::to_string(id) + ".png"; };
    const std::string profile = config + "/VORLAK/TARVENprocessor.conf";
    wxRect ribbon;  // on the screen
    for (int id = kFirstLook; id <= kLastLook; ++id) {
        const int previous = id == kFirstLook ? kDefaultLook : id - 1;
        steps.push_back({"the look menus before " + std::to_string(id), [&, id, previous] {
                             EXPECT_EQ(frame->Look(), previous);
                             std::vector<std::string> expected;
                             for (const ApplicationLook& look : ApplicationLooks())
                                 expected.push_back(wxString(look.menuText).utf8_string() +
                                                    (look.id == previous ? " (selected)" : ""));
                             std::unique_ptr<wxMenu> looks(frame->CreateLookMenu());
                             EXPECT_EQ(MenuLabels(*looks), expected);
                             // The ribbon's "Style" menu selects only one of its own four looks.
                             expected.clear();
                             for (int style = 215; style <= kLastLook; ++style)
                                 expected.push_back(wxString(LookById(style).styleText).utf8_string() +
                                                    (previous < 215 ? " (plain)" : "") +
                                                    (style == previous ? " (selected)" : ""));
                             std::unique_ptr<wxMenu> styles(frame->CreateStyleMenu());
                             EXPECT_EQ(MenuLabels(*styles), expected);
                             return true;
                         }});
        // Click "Application Look", wait for the menu, go down to the look and press Return;
        // on a busy machine a click or a key may come too early, so an unanswered try is
        // closed (Escape) and repeated.
        steps.push_back({"choose look " + std::to_string(id),
                         [&, id, state = 0, since = std::chrono::steady_clock::now()]() mutable {
                             const auto now = std::chrono::steady_clock::now();
                             if (state == 0) {
                                 menuOpen = false;
                                 click(frame->LookButton());
                                 state = 1;
                                 since = now;
                             } else if (state == 1 && menuOpen && now - since > std::chrono::milliseconds(300)) {
                                 for (int down = kFirstLook; down <= id; ++down)
                                     input.Char(WXK_DOWN);
                                 input.Char(WXK_RETURN);
                                 state = 2;
                                 since = now;
                             } else if (state == 2 && frame->Look() == id) {
                                 waited = now;
                                 return true;
                             } else if (now - since > std::chrono::seconds(5)) {
                                 input.Char(WXK_ESCAPE);
                                 state = 0;
                             }
                             return false;
                         }});
        steps.push_back({"look " + std::to_string(id) + " shown; screenshot", [&, id] {
                             if (frame->Look() != id || std::chrono::steady_clock::now() - waited < std::chrono::milliseconds(400))
                                 return false;
                             input.MouseMove(frame->View()->ClientToScreen(wxPoint(600, 300)));
                             wxYield();
                             frame->Update();
                             ribbon = frame->Ribbon()->GetScreenRect();
                             EXPECT_NE(testsupport::ReadText(profile).find("ApplicationLook=" + std::to_string(id) + "\n"),
                                       std::string::npos)
                                 << testsupport::ReadText(profile);
                             std::string output;
                             int code = -1;
                             EXPECT_TRUE(testsupport::RunTool({"/usr/bin/import", "-display", server.Display(), "-window",
                                                               "root", lookShot(id)},
                                                              output, code))
                                 << output;
                             EXPECT_EQ(code, 0) << output;
                             return true;
                         }});
    }
    Player player(std::move(steps), [&] {
        // Leave every dialog and menu, then close the main window (the batch is idle: no
        // question).
        input.Char(WXK_ESCAPE);
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal())
                dialog->EndModal(wxID_CANCEL);
        document->SetState(BatchIdle);
        frame->Close();
    });
    app->OnRun();
    EXPECT_TRUE(player.Finished()) << player.Failure();

    EXPECT_EQ(start.size(), 19u) << start;
    EXPECT_EQ(finish.size(), 20u) << finish;
    std::error_code ignored;
    EXPECT_GT(fs::file_size(cloud, ignored), 1000u) << "ScanPrep's cloud";
    std::string identify;
    int code = -1;
    EXPECT_TRUE(testsupport::RunTool({"/usr/bin/identify", "-format", "%w %h", screenshot}, identify, code));
    EXPECT_EQ(identify, "1024 640");


    // Every look differs from every other on a good part of the ribbon (the closest, the blue
    // and the aqua 2007 looks, on about a quarter).
    std::map<int, wxImage> shots;
    for (int id = kFirstLook; id <= kLastLook; ++id)
        ASSERT_TRUE(shots[id].LoadFile(lookShot(id), wxBITMAP_TYPE_PNG)) << lookShot(id);
    for (int a = kFirstLook; a <= kLastLook; ++a)
        for (int b = a + 1; b <= kLastLook; ++b) {
            const double share = DifferingShare(shots[a], shots[b], ribbon);
            std::printf("looks %d and %d differ on %.0f %% of the ribbon\n", a, b, share * 100);
            EXPECT_GT(share, 0.15) << "looks " << a << " and " << b;
        }

    app->OnExit();
    wxEntryCleanup();
}

}  // namespace
