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
#include "TARVENprocessor/TaskKinds.h"
#include "Platform/Text.h"
#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/ribbon/panel.h>
#include <wx/statbmp.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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
    // A window may go between the listing and the question about it: that error is no fault.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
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

// Starts the program with `arguments`, waits until each window of `titles` is on the screen,
// closes them in that order and waits for the program's end. A window titled `never` must
// not appear meanwhile (looked for once the windows are there, after a moment).
bool RunUntilClosed(const std::string& display, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& titles, int& code, const std::string& never = {})
{
    platform::Process program;
    platform::ProcessOptions options;
    options.captureStdout = options.captureStderr = false;
    std::vector<std::string> argv{std::string(TARVEN_BIN_DIR) + "/TARVENprocessor"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!program.Start(argv, options)) {
        ADD_FAILURE() << program.LastError();
        return false;
    }
    bool all = true;
    for (const std::string& title : titles)
        if (!testsupport::WaitFor([&] { return FindWindow(display, title); }, 20000)) {
            ADD_FAILURE() << "no window \"" << title << "\"";
            all = false;
        }
    if (!never.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_FALSE(FindWindow(display, never)) << "a window \"" << never << "\" appeared";
        FindWindow(display, never, true);
    }
    for (const std::string& title : titles) {
        FindWindow(display, title, true);
        testsupport::WaitFor([&] { return !FindWindow(display, title) || program.Poll(); }, 10000);
    }
    if (!program.Wait(15000, &code)) {
        ADD_FAILURE() << "the program did not end when its windows were closed";
        return false;
    }
    return all;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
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
    // The calibration chosen last time; the dialog selects it again. The profile is a link to
    // a file on a drive of its own (a small tmpfs where the test may mount one), which is
    // filled up later.
    const std::string store = dir.File("store");
    fs::create_directories(store);
    const testsupport::SmallDrive drive(store, 64 * 1024);
    const bool smallDrive = drive.Mounted();
    if (!smallDrive)
        std::printf("no tmpfs mount permitted: the steps on a full drive are left out\n");
    const std::string profile = config + "/VORLAK/TARVENprocessor.conf";
    const std::string profileTarget = store + "/profile.conf";
    ASSERT_TRUE(testsupport::WriteText(profileTarget, "[PreProcess]\nInCalib=" + calibration + "\n"));
    fs::create_symlink(profileTarget, profile);
    const auto fillStore = [&](bool full) {
        if (!full) {
            fs::remove(store + "/filler");
            return;
        }
        std::ofstream filler(store + "/filler", std::ios::binary);
        const std::string block(1024, 'x');
        while (filler << block && filler.flush()) {
        }
    };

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

    // The program as a user starts it: its main window appears. Neither the start nor the
    // close touches the profile, which stays a link.
    const testsupport::FileIdentity profileBefore = testsupport::Identity(profileTarget);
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
    EXPECT_TRUE(testsupport::Identity(profileTarget) == profileBefore) << "the profile was written at the start";
    EXPECT_TRUE(fs::is_symlink(profile));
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

    // Batch files by their names' bytes: one whose name is not UTF-8, and one whose UTF-8 name
    // is given under the "C" locale, open and name the window (the bytes that are not text
    // shown as U+FFFD).
    {
        const struct {
            std::string file;
            std::string title;
            bool cLocale;
        } cases[] = {
            {"bad\xff\xfe name.tpb", "bad\uFFFD\uFFFD name.tpb - TARVENprocessor", false},
            {"H\u00e4lle \u03a9.tpb", "H\u00e4lle \u03a9.tpb - TARVENprocessor", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.title);
            ASSERT_TRUE(testsupport::WriteText(dir.File(c.file), ""));
            std::optional<testsupport::ScopedEnv> lang, all;
            if (c.cLocale) {
                lang.emplace("LANG", "C");
                all.emplace("LC_ALL", "C");
            }
            int code = -1;
            EXPECT_TRUE(RunUntilClosed(server.Display(), {dir.File(c.file)}, {c.title}, code));
            EXPECT_EQ(code, 0);
        }
    }

    // Without a message endpoint (its folder belongs to another user) the window says so at
    // once, besides its main window.
    {
        const std::string runtime = dir.File("runtime");
        fs::create_directories(runtime + "/TARVEN");
        if (chown((runtime + "/TARVEN").c_str(), 65534, 65534) == 0) {
            testsupport::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
            int code = -1;
            EXPECT_TRUE(RunUntilClosed(server.Display(), {}, {"TARVENprocessor", "BATCH - TARVENprocessor"}, code));
            EXPECT_EQ(code, 0);
        }
    }

    // SIGHUP and SIGINT (as SIGTERM below, in the application) end the program as a close does:
    // it exits by itself with 128 + the signal's number instead of being killed by it.
    for (int signal : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        platform::Process program;
        platform::ProcessOptions options;
        options.captureStdout = options.captureStderr = false;
        ASSERT_TRUE(program.Start(std::vector<std::string>{std::string(TARVEN_BIN_DIR) + "/TARVENprocessor"}, options));
        EXPECT_TRUE(testsupport::WaitFor([&] { return FindWindow(server.Display(), "BATCH - TARVENprocessor"); }, 20000));
        kill(program.Pid(), signal);
        int code = -1;
        EXPECT_TRUE(program.Wait(15000, &code));
        EXPECT_EQ(program.EndSignal(), 0) << "killed by the signal";
        EXPECT_EQ(code, 128 + signal);
    }

    // With the profile's drive full the program starts without a message: nothing is written.
    if (smallDrive) {
        fillStore(true);
        int code = -1;
        EXPECT_TRUE(RunUntilClosed(server.Display(), {}, {"BATCH - TARVENprocessor"}, code, "TARVENprocessor"));
        EXPECT_EQ(code, 0);
        fillStore(false);
    }
    EXPECT_TRUE(testsupport::Identity(profileTarget) == profileBefore) << "a start wrote the profile";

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
    // Clicks into an edit of the shown dialog of that kind and types; done once the edit shows
    // the text.
    const auto typeIn = [&](auto* kind, int id, const std::string& text) {
        return [&, id, text, typed = false]() mutable {
            auto* dialog = ShownDialog<std::remove_pointer_t<decltype(kind)>>();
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
    const auto typeInto = [&](int id, const std::string& text) {
        return typeIn(static_cast<CTARVENscanPreProcessDlg*>(nullptr), id, text);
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

    // The window at its smallest: asked for 300 pixels it keeps the width where the tab row
    // and the panels fit: the "Home" tab between the application button and "Application
    // Look", no panel folded. In two looks of different art.
    const std::string narrowShot = std::string(TARVEN_BUILD_DIR) + "/TARVENprocessor-narrow.png";
    for (int look : {kLastLook, kFirstLook}) {
        steps.push_back({"the window at 300 pixels in look " + std::to_string(look),
                         [&, look, resized = false, since = std::chrono::steady_clock::now()]() mutable {
                             if (!resized) {
                                 frame->ApplyLook(look);
                                 frame->SetSize(0, 0, 300, 540);
                                 resized = true;
                                 since = std::chrono::steady_clock::now();
                                 return false;
                             }
                             if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(800))
                                 return false;
                             const wxRect tab = frame->HomeTabRect();
                             EXPECT_GT(frame->GetSize().x, 300);
                             EXPECT_LT(frame->FileButton()->GetRect().GetRight(), tab.GetLeft());
                             EXPECT_LT(tab.GetRight(), frame->LookButton()->GetRect().GetLeft())
                                 << "the \"Application Look\" button covers the tab";
                             EXPECT_LT(frame->LookButton()->GetRect().GetRight(), frame->StyleButton()->GetRect().GetLeft());
                             EXPECT_LE(frame->AboutButton()->GetRect().GetRight(), frame->Ribbon()->GetClientSize().x);
                             for (wxWindow* panel : frame->HomePage()->GetChildren())
                                 EXPECT_FALSE(static_cast<wxRibbonPanel*>(panel)->IsMinimised()) << panel->GetLabel();
                             if (look == kLastLook) {
                                 std::string output;
                                 int code = -1;
                                 EXPECT_TRUE(testsupport::RunTool({"/usr/bin/import", "-display", server.Display(),
                                                                   "-window", "root", narrowShot},
                                                                  output, code))
                                     << output;
                             }
                             return true;
                         }});
    }
    steps.push_back({"the window at full size again", [&] {
                         frame->SetSize(0, 0, 1024, 640);
                         frame->ApplyLook(kDefaultLook);
                         return true;
                     }});

    // Another window writes a value of its own; a change here keeps it, and the profile stays a
    // link. On a full drive a change is told once.
    steps.push_back({"another window's value survives a change here", [&] {
                         WxProfileSettings other(platform::Utf8ToWide(profile));
                         EXPECT_TRUE(other.WriteInt(L"orb500", L"InRes", 4));
                         frame->ApplyLook(216);
                         const std::string text = testsupport::ReadText(profile);
                         EXPECT_NE(text.find("ApplicationLook=216\n"), std::string::npos) << text;
                         EXPECT_NE(text.find("InRes=4\n"), std::string::npos) << text;
                         EXPECT_TRUE(fs::is_symlink(profile));
                         return true;
                     }});
    const auto shownMessage = [](const std::string& start) -> wxGenericMessageDialog* {
        auto* box = ShownDialog<wxGenericMessageDialog>();
        return box && box->GetMessage().utf8_string().rfind(start, 0) == 0 ? box : nullptr;
    };
    // Waits for a message box that starts with `start`, checks its whole text and presses
    // the button `button`.
    // With `shot`, the screen with the box is saved there first.
    const auto answer = [&](std::string start, std::function<std::wstring()> whole, int button = wxID_OK,
                            std::string shot = {}) {
        return [&, start, whole, button, shot, pressed = false,
                since = std::chrono::steady_clock::time_point()]() mutable {
            if (!pressed) {
                wxGenericMessageDialog* box = shownMessage(start);
                if (!box)
                    return false;
                if (!shot.empty()) {
                    // Once the X server has drawn it.
                    if (since == std::chrono::steady_clock::time_point())
                        since = std::chrono::steady_clock::now();
                    if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(500))
                        return false;
                    std::string output;
                    int code = -1;
                    EXPECT_TRUE(testsupport::RunTool({"/usr/bin/import", "-display", server.Display(), "-window", "root", shot},
                                                     output, code))
                        << output;
                }
                EXPECT_EQ(box->GetMessage().ToStdWstring(), whole());
                click(box->FindWindow(button));
                pressed = true;
                return false;
            }
            return !shownMessage(start);
        };
    };
    if (smallDrive) {
        steps.push_back({"a change on a full drive", [&] {
                             fillStore(true);
                             frame->ApplyLook(217);
                             return true;
                         }});
        steps.push_back({"is told", answer("The settings cannot be saved in ", [&] {
                             return L"The settings cannot be saved in " + platform::Utf8ToWide(profile) +
                                    L" (No space left on device). Changes are kept while the program runs and saved "
                                    L"with the next one that can be; this is told only once.";
                         })});
        steps.push_back({"once", [&, changed = false, since = std::chrono::steady_clock::now()]() mutable {
                             if (!changed) {
                                 frame->ApplyLook(218);
                                 changed = true;
                                 since = std::chrono::steady_clock::now();
                             }
                             EXPECT_FALSE(ShownDialog<wxGenericMessageDialog>()) << "told again";
                             if (std::chrono::steady_clock::now() - since < std::chrono::seconds(1))
                                 return false;
                             fillStore(false);
                             return true;
                         }});
    }

    // Camera-head tasks run a script in the camera-head program's place: it records its
    // arguments and, by the mode file, either waits that many seconds and posts "finished"
    // (through the stub child it becomes), or starts a background writer and a sleep and
    // waits for them.
    const std::string script = dir.File("camhead.sh");
    const std::string modeFile = dir.File("camera-mode");
    const std::string argsFile = dir.File("camera-args.txt");
    ASSERT_TRUE(testsupport::WriteText(
        script, "#!/bin/sh\n"
                "printf '%s\\n' \"$*\" >> '" + argsFile + "'\n"
                "mode=$(cat '" + modeFile + "')\n"
                "if [ \"$mode\" = tree ]; then\n"
                "  (while :; do echo tick; sleep 0.05; done) &\n"
                "  w=$!\n"
                "  sleep 1000 &\n"
                "  printf '%s %s %s\\n' $w $! $$ > '" + dir.Path() + "/pids-'$$\n"
                "  wait\n"
                "  exit 0\n"
                "fi\n"
                "sleep \"$mode\"\n"
                "exec '" + std::string(TARVEN_BIN_DIR) + "/TARVENprocessorStubChild' \"$1\" finish\n"));
    fs::permissions(script, fs::perms::owner_all);
    const auto setMode = [&](std::string mode) {
        return [&, mode] {
            EXPECT_TRUE(testsupport::WriteText(modeFile, mode));
            return true;
        };
    };
    steps.push_back({"the camera-head program", [&] {
                         app->Settings()->WriteString(L"orb500", L"Program", platform::Utf8ToWide(script));
                         return true;
                     }});
    const auto addCameraTask = [&](const std::string& name, int rows) {
        steps.push_back({"click Add for " + name, [&] {
                             clickRibbon(ID_TASK_ADD);
                             return true;
                         }});
        steps.push_back({"the select dialog appears for " + name, appeared(static_cast<CSelectProcessDlg*>(nullptr))});
        steps.push_back({"choose the camera-head task for " + name, [&] {
                             click(ShownDialog<CSelectProcessDlg>()->FindWindow(IDC_SELECT_ORB500));
                             return true;
                         }});
        steps.push_back({"the camera-head dialog appears for " + name, appeared(static_cast<COrb500ProcessDlg*>(nullptr))});
        steps.push_back({"OK for " + name, [&] {
                             click(ShownDialog<COrb500ProcessDlg>()->FindWindow(wxID_OK));
                             return true;
                         }});
        steps.push_back({name + " is listed", [&, rows] {
                             return !ShownDialog<COrb500ProcessDlg>() && frame->View()->GetItemCount() == rows;
                         }});
    };
    // Clicks a ribbon button until the batch state says it was taken (a button may still show
    // an old enabled state for a moment).
    const auto clickUntil = [&](int command, std::function<bool()> taken) {
        return [&, command, taken, clicked = std::chrono::steady_clock::time_point()]() mutable {
            if (taken())
                return true;
            if (std::chrono::steady_clock::now() - clicked > std::chrono::seconds(2)) {
                frame->UpdateCommandStates();
                clickRibbon(command);
                clicked = std::chrono::steady_clock::now();
            }
            return false;
        };
    };
    const auto cell = [&](int r, int column) { return frame->View()->GetItemText(r, column).utf8_string(); };
    // Clicks a row of the list; done once it is the one selected row and `command` is offered.
    const auto selectRow = [&](int r, int command) {
        return [&, r, command, clicked = std::chrono::steady_clock::time_point()]() mutable {
            if (frame->View()->GetSelectedItemCount() == 1 &&
                frame->View()->GetItemState(r, wxLIST_STATE_SELECTED) && document->IsCommandEnabled(command) &&
                std::chrono::steady_clock::now() - clicked > std::chrono::milliseconds(300))
                return true;
            if (std::chrono::steady_clock::now() - clicked > std::chrono::seconds(2)) {
                wxRect rect;
                frame->View()->GetItemRect(r, rect);
                input.MouseMove(frame->View()->ClientToScreen(wxPoint(rect.x + 40, rect.y + rect.height / 2)));
                input.MouseClick();
                clicked = std::chrono::steady_clock::now();
            }
            return false;
        };
    };

    // Edit of a pending task while the batch runs: the task waits for its dialog and runs with
    // the change.
    const std::string panoramaFile = dir.File("out/edited.jpg");
    steps.push_back({"tasks of three seconds", setMode("3")});
    addCameraTask("A", 2);
    addCameraTask("B", 3);
    steps.push_back({"run A and B", clickUntil(ID_BATCH_RUN, [&] { return document->GetState() != BatchIdle; })});
    steps.push_back({"A runs", [&] { return document->GetTask(1)->GetStatus() == TaskRunning; }});
    steps.push_back({"select B", selectRow(2, ID_TASK_EDIT)});
    steps.push_back({"click Edit", [&] {
                         clickRibbon(ID_TASK_EDIT);
                         return true;
                     }});
    steps.push_back({"B's dialog appears", appeared(static_cast<COrb500ProcessDlg*>(nullptr))});
    steps.push_back({"A ends underneath; B waits for its dialog",
                     [&, ended = std::chrono::steady_clock::time_point()]() mutable {
                         if (document->GetTask(1)->GetStatus() == TaskRunning)
                             return false;
                         if (ended == std::chrono::steady_clock::time_point())
                             ended = std::chrono::steady_clock::now();
                         if (std::chrono::steady_clock::now() - ended < std::chrono::milliseconds(2500))
                             return false;
                         EXPECT_EQ(cell(1, 1), "finished");
                         EXPECT_EQ(cell(2, 1), "pending") << "B started with the settings its dialog is changing";
                         return true;
                     }});
    steps.push_back({"tick Panorama in B's dialog",
                     [&, clicked = false]() mutable {
                         auto* box = dynamic_cast<wxCheckBox*>(ShownDialog<COrb500ProcessDlg>()->FindWindow(IDC_PANORAMA));
                         if (!clicked) {
                             click(box);
                             clicked = true;
                         }
                         return box->GetValue();
                     }});
    steps.push_back({"type B's panorama file", typeIn(static_cast<COrb500ProcessDlg*>(nullptr), IDC_PANORAMA_FILE, panoramaFile)});
    steps.push_back({"OK for B", [&] {
                         click(ShownDialog<COrb500ProcessDlg>()->FindWindow(wxID_OK));
                         return true;
                     }});
    steps.push_back({"B runs with the change", [&] {
                         if (cell(2, 1) != "finished")
                             return false;
                         const std::vector<std::string> args = Lines(testsupport::ReadText(argsFile));
                         EXPECT_EQ(args.size(), 2u);
                         if (args.size() == 2) {
                             EXPECT_EQ(args[0].find("jpg="), std::string::npos) << args[0];
                             EXPECT_NE(args[1].find(" jpg=" + panoramaFile + " "), std::string::npos) << args[1];
                         }
                         return true;
                     }});

    // Break, Continue and Abort reach everything a task started.
    std::vector<int> treeC, treeD;
    const auto treeOf = [&](int r, std::vector<int>& tree) {
        return [&, r] {
            Task* task = document->GetTask(static_cast<uint32_t>(r));
            int writer = 0, sleeper = 0, shell = 0;
            if (!task || task->GetProcessId() == 0 ||
                std::sscanf(testsupport::ReadText(dir.File("pids-" + std::to_string(task->GetProcessId()))).c_str(),
                            "%d %d %d", &writer, &sleeper, &shell) != 3)
                return false;
            tree = {writer, sleeper, shell};
            return true;
        };
    };
    const auto allInState = [](const std::vector<int>& tree, bool stopped) {
        return std::all_of(tree.begin(), tree.end(), [&](int pid) { return (testsupport::ProcessState(pid) == 'T') == stopped; });
    };
    steps.push_back({"a task that starts a writer and a sleep", setMode("tree")});
    addCameraTask("C", 4);
    steps.push_back({"run C", clickUntil(ID_BATCH_RUN, [&] { return document->GetState() != BatchIdle; })});
    steps.push_back({"C's processes run", treeOf(3, treeC)});
    steps.push_back({"Break", clickUntil(ID_BATCH_BREAK, [&] { return document->GetState() == BatchBroken; })});
    steps.push_back({"all of C stops", [&] { return allInState(treeC, true); }});
    steps.push_back({"Continue", clickUntil(ID_BATCH_RUN, [&] { return document->GetState() == BatchRunning; })});
    steps.push_back({"all of C runs again", [&] { return allInState(treeC, false); }});
    steps.push_back({"Abort", clickUntil(ID_BATCH_ABORT, [&] { return document->GetState() == BatchIdle; })});
    steps.push_back({"nothing of C is left; its log ends with the abort",
                     [&, size = std::string::npos, since = std::chrono::steady_clock::now()]() mutable {
                         if (std::any_of(treeC.begin(), treeC.end(), testsupport::Alive))
                             return false;
                         const std::string log = testsupport::ReadText(document->GetTask(3)->GetLogPath());
                         if (size == std::string::npos) {
                             size = log.size();
                             since = std::chrono::steady_clock::now();
                             return false;
                         }
                         if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(300))
                             return false;
                         EXPECT_EQ(log.size(), size) << "written after the abort";
                         const std::string end = "TARVENprocessor: the task was aborted.\n"
                                                 "TARVENprocessor: camhead.sh was ended by the signal SIGTERM (Terminated).\n";
                         EXPECT_EQ(log.substr(log.size() - std::min(log.size(), end.size())), end);
                         EXPECT_NE(log.find("tick\n"), std::string::npos);
                         EXPECT_EQ(cell(3, 1), "error");
                         return true;
                     }});

    // Log with xdg-open that finds no application: the window waits for its result and says so.
    const std::string opener = dir.File("opener");
    fs::create_directories(opener);
    ASSERT_TRUE(testsupport::WriteText(opener + "/xdg-open", "#!/bin/sh\nexit 4\n"));
    fs::permissions(opener + "/xdg-open", fs::perms::owner_all);
    std::optional<testsupport::ScopedEnv> path;
    steps.push_back({"select C", selectRow(3, ID_TASK_LOG)});
    steps.push_back({"click Log with a viewer that fails", [&] {
                         path.emplace("PATH", opener + ":" + std::getenv("PATH"));
                         clickRibbon(ID_TASK_LOG);
                         return true;
                     }});
    steps.push_back({"the failure is told", answer("The log cannot be shown", [&] {
                         return LogNotShownMessage(
                             "xdg-open ended with the exit code 4: the action failed, no application could open the file",
                             document->GetTask(3)->GetLogPath());
                     })});
    steps.push_back({"the usual viewers again", [&] {
                         path.reset();
                         return true;
                     }});

    // Without a temporary folder: the task cannot make its list file, and no log can tell why;
    // the window does, and Log says why there is no log.
    const std::string gone = dir.File("gone");
    std::optional<testsupport::ScopedEnv> tmp;
    steps.push_back({"a short task", setMode("0.1")});
    addCameraTask("E", 5);
    steps.push_back({"run E without a temporary folder", clickUntil(ID_BATCH_RUN, [&] {
                         if (!tmp)
                             tmp.emplace("TMPDIR", gone);
                         return document->GetState() != BatchIdle;
                     })});
    steps.push_back({"no log is told", answer("No log file can be made", [&] {
                         return L"No log file can be made in " + platform::Utf8ToWide(gone) +
                                L" (No such file or directory): tasks run without a log, and what they write is lost.";
                     }, wxID_OK, std::string(TARVEN_BUILD_DIR) + "/TARVENprocessor-notice.png")});
    steps.push_back({"the failed start is told", answer("\"(orbiScope 500)\" could not start", [&] {
                         return L"\"(orbiScope 500)\" could not start: cannot create a private folder in " +
                                platform::Utf8ToWide(gone) + L" for the list file (No such file or directory)";
                     })});
    steps.push_back({"select E", selectRow(4, ID_TASK_LOG)});
    steps.push_back({"click Log", [&] {
                         clickRibbon(ID_TASK_LOG);
                         return true;
                     }});
    steps.push_back({"Log says why there is none", answer("This task has no log", [&] {
                         return L"This task has no log: no log file can be made in " + platform::Utf8ToWide(gone) +
                                L" (No such file or directory).";
                     })});
    steps.push_back({"the temporary folder again", [&] {
                         tmp.reset();
                         return true;
                     }});

    // Ctrl+Q while a task runs asks first; No keeps it running. Then SIGTERM, as at the end of
    // a session: the program ends as a close does, and nothing of the task is left.
    std::wstring logD, folderD;
    bool terminated = false;
    steps.push_back({"a task that starts a writer and a sleep again", setMode("tree")});
    addCameraTask("D", 6);
    steps.push_back({"run D", clickUntil(ID_BATCH_RUN, [&] { return document->GetState() != BatchIdle; })});
    steps.push_back({"D's processes run", treeOf(5, treeD)});
    steps.push_back({"press Ctrl+Q", [&] {
                         frame->SetFocus();
                         input.Char('q', wxMOD_CONTROL);
                         return true;
                     }});
    steps.push_back({"No to the question", answer("Some tasks are still running.", [] {
                         return std::wstring(L"Some tasks are still running. Do you want to abort them ?");
                     }, wxID_NO)});
    steps.push_back({"D still runs; SIGTERM", [&] {
                         EXPECT_TRUE(frame->IsShown());
                         EXPECT_TRUE(std::all_of(treeD.begin(), treeD.end(), testsupport::Alive));
                         logD = document->GetTask(5)->GetLogPath();
                         folderD = dynamic_cast<orb500Process*>(document->GetTask(5))->ListFolder();
                         EXPECT_TRUE(fs::exists(platform::WideToUtf8(folderD)));
                         terminated = true;
                         kill(getpid(), SIGTERM);
                         return true;
                     }});
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        ADD_FAILURE() << "SIGTERM did not end the program";
        wxTheApp->ExitMainLoop();
    });
    Player* playing = nullptr;
    Player player(std::move(steps), [&] {
        if (terminated) {
            guard.StartOnce(30000);
            return;
        }
        // What the window shows, for a step that timed out.
        if (playing && !playing->Finished()) {
            std::printf("state %d\n", static_cast<int>(document->GetState()));
            for (int r = 0; r < frame->View()->GetItemCount(); ++r)
                std::printf("row %d: %s | %s\n", r, cell(r, 0).c_str(), cell(r, 1).c_str());
            for (wxWindow* window : wxTopLevelWindows)
                if (window->IsShown())
                    std::printf("shown: %s %s\n", window->GetLabel().utf8_string().c_str(),
                                dynamic_cast<wxGenericMessageDialog*>(window)
                                    ? dynamic_cast<wxGenericMessageDialog*>(window)->GetMessage().utf8_string().c_str()
                                    : "");
        }
        // Leave every dialog and menu, then close the main window (the batch is idle: no
        // question).
        input.Char(WXK_ESCAPE);
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal())
                dialog->EndModal(wxID_CANCEL);
        document->SetState(BatchIdle);
        frame->Close();
    });
    playing = &player;
    const int code = app->OnRun();
    guard.Stop();
    EXPECT_TRUE(player.Finished()) << player.Failure();
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_TRUE(testsupport::WaitFor([&] { return std::none_of(treeD.begin(), treeD.end(), testsupport::Alive); }, 5000))
        << "a process of the task outlived the program";

    EXPECT_EQ(start.size(), 19u) << start;
    EXPECT_EQ(finish.size(), 20u) << finish;
    std::error_code ignored;
    EXPECT_GT(fs::file_size(cloud, ignored), 1000u) << "ScanPrep's cloud";
    std::string identify;
    int identified = -1;
    EXPECT_TRUE(testsupport::RunTool({"/usr/bin/identify", "-format", "%w %h", screenshot}, identify, identified));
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
    EXPECT_FALSE(fs::exists(platform::WideToUtf8(logD))) << "the log of the task was left";
    EXPECT_FALSE(fs::exists(platform::WideToUtf8(folderD))) << "the task's folder was left";
    wxEntryCleanup();
}

}  // namespace
