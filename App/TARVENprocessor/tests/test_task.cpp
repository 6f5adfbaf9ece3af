// Task and its child process: the stub child runs as a real process; the log file, the
// process state in /proc and the clock are checked from outside.
#include "TARVENprocessor/Task.h"

#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>


namespace {

using testsupport::Alive;
using testsupport::ProcessState;
using testsupport::StubTask;
using testsupport::WaitFor;

platform::LocalTime At(int year, int month, int day, int hour, int minute, int second)
{
    platform::LocalTime t;
    t.wYear = static_cast<uint16_t>(year);
    t.wMonth = static_cast<uint16_t>(month);
    t.wDay = static_cast<uint16_t>(day);
    t.wHour = static_cast<uint16_t>(hour);
    t.wMinute = static_cast<uint16_t>(minute);
    t.wSecond = static_cast<uint16_t>(second);
    return t;
}

bool SameTime(const platform::LocalTime& a, const platform::LocalTime& b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Host = testsupport::BinHost();
        m_Host.now = [this] { return m_Now; };
    }
    // Polls until the task leaves the running status (pumping its log on every poll).
    uint8_t RunToEnd(Task& task, int milliseconds = 20000)
    {
        WaitFor([&] { return task.GetStatus() != TaskRunning; }, milliseconds);
        return task.GetStatus();
    }

    TaskHost m_Host;
    platform::LocalTime m_Now = At(2017, 2, 3, 9, 5, 7);
};

// The line at the end of a log that says how the stub child ended.
std::string EndLine(const std::string& how)
{
    return "TARVENprocessor: TARVENprocessorStubChild " + how + ".\n";
}

// The log of the stub's flood mode: every line of both streams, each stream in its order,
// then the line of its end.
void ExpectFloodLog(const std::wstring& path, long kib)
{
    std::string text = testsupport::ReadText(path);
    const std::string end = EndLine("ended with the exit code 0");
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    text.resize(text.size() - end.size());
    ASSERT_EQ(text.size(), size_t(kib) * 2048);
    const std::string tail = " " + std::string(55, '0') + "\n";
    long next[2] = {0, 0};  // O, E
    for (size_t at = 0; at < text.size(); at += 64) {
        const char* line = text.data() + at;
        const int stream = line[0] == 'O' ? 0 : line[0] == 'E' ? 1 : -1;
        long number = 0;
        for (int i = 1; i <= 6; ++i)
            number = number * 10 + (line[i] - '0');
        if (stream < 0 || number != next[stream]++ || std::memcmp(line + 7, tail.data(), tail.size()) != 0)
            FAIL() << "at byte " << at << ": " << std::string(line, 64);
    }
    EXPECT_EQ(next[0], kib * 16);
    EXPECT_EQ(next[1], kib * 16);
}

TEST_F(TaskTest, ChildFloodingBothStreamsArrivesCompleteInTheLog)
{
    // 256 KiB on each stream, four times what a pipe holds: a child whose standard error is
    // not drained would block forever.
    StubTask task(m_Host, {L"flood", L"256"});
    ASSERT_TRUE(task.Start());
    ASSERT_EQ(task.GetStatus(), TaskRunning);
    EXPECT_EQ(RunToEnd(task), TaskError) << "it ends without the finished message";
    ExpectFloodLog(task.GetLogPath(), 256);
}

TEST_F(TaskTest, ChattyChildWritesAtItsOwnPaceNotAtThePumps)
{
    // 25 MiB on each stream while nobody pumps (the window pumps once a second): a child that
    // had to wait for the pumps would sit blocked in its writes for many minutes.
    constexpr long kKib = 25 * 1024;
    StubTask task(m_Host, {L"flood", std::to_wstring(kKib)});
    ASSERT_TRUE(task.Start());
    const int pid = static_cast<int>(task.GetProcessId());
    EXPECT_TRUE(WaitFor([&] { return ProcessState(pid) == 'Z'; }, 30000)) << "the child still waits on its pipe";
    EXPECT_EQ(task.GetStatus(), TaskError);
    ExpectFloodLog(task.GetLogPath(), kKib);
}

TEST_F(TaskTest, StartOnlyFromPending)
{
    for (uint8_t status : {TaskRunning, TaskSuspended, TaskFinished, TaskError}) {
        StubTask task(m_Host, {L"exit", L"0"});
        task.SetStatus(status);
        EXPECT_FALSE(task.Start()) << int(status);
        EXPECT_EQ(task.GetStatus(), status);
        EXPECT_EQ(task.GetProcessId(), 0u);
        EXPECT_TRUE(task.GetLogPath().empty());
        EXPECT_TRUE(task.GetStartTime().IsZero());
    }
}

TEST_F(TaskTest, ChildThatEndsWithoutFinishedMessageFailsAtTheNextPoll)
{
    StubTask task(m_Host, {L"exit", L"0"});
    ASSERT_TRUE(task.Start());
    EXPECT_TRUE(SameTime(task.GetStartTime(), m_Now));
    const int pid = static_cast<int>(task.GetProcessId());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return ProcessState(pid) == 'Z'; }, 10000));
    m_Now = At(2017, 2, 3, 9, 6, 0);
    EXPECT_EQ(task.GetStatus(), TaskError);
    EXPECT_TRUE(SameTime(task.GetFinishTime(), m_Now)) << "the finish is when the poll noticed it";
    EXPECT_EQ(ProcessState(pid), 0) << "the child is reaped";
}

TEST_F(TaskTest, ArgumentsReachTheChildAsOneVectorWithTheWindowFirst)
{
    m_Host.window = 77;
    const std::wstring tricky = L"laser=/data/Lorem ipsum/\"x\" exp=/tmp/y; rm -rf z";
    StubTask task(m_Host, {L"args", tricky, L""});
    StubTask other(m_Host, {L"args"});
    ASSERT_TRUE(task.Start());
    ASSERT_TRUE(other.Start());
    RunToEnd(task);
    RunToEnd(other);
    EXPECT_EQ(testsupport::ReadText(task.GetLogPath()), "[hwnd77]\n[args]\n[" + platform::WideToUtf8(tricky) + "]\n[]\n" +
                                                            EndLine("ended with the exit code 0"));
    // Each task has its own private log file.
    EXPECT_NE(task.GetLogPath(), other.GetLogPath());
    for (const Task* t : {&task, &other}) {
        EXPECT_EQ(platform::FileNameOf(t->GetLogPath()).rfind(L"LOG_", 0), 0u);
        EXPECT_EQ(std::filesystem::status(platform::WideToUtf8(t->GetLogPath())).permissions() &
                      std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST_F(TaskTest, ProgramThatCannotStartEndsInErrorWithTheReasonInTheLog)
{
    StubTask task(m_Host, {L"spin"}, L"no-such-program");
    EXPECT_TRUE(task.Start());
    EXPECT_EQ(task.GetStatus(), TaskError);
    EXPECT_EQ(task.GetProcessId(), 0u);
    const std::string log = testsupport::ReadText(task.GetLogPath());
    EXPECT_NE(log.find("ERROR: cannot start "), std::string::npos) << log;
    EXPECT_NE(log.find("no-such-program"), std::string::npos) << log;
    EXPECT_TRUE(SameTime(task.GetFinishTime(), m_Now)) << "it failed at once";
    std::wstring opened;
    m_Host.openLog = [&](const std::wstring& path, std::string&) {
        opened = path;
        return true;
    };
    EXPECT_TRUE(task.ShowLog());
    EXPECT_EQ(opened, task.GetLogPath());
}

TEST_F(TaskTest, FailedTaskShowsWhenItFailedInsteadOfTheEstimate)
{
    StubTask task(m_Host, {L"spin"});
    ASSERT_TRUE(task.Start());
    m_Now = At(2017, 2, 3, 9, 15, 7);
    task.SetProgress(0.25);
    ASSERT_TRUE(SameTime(task.GetFinishTime(), At(2017, 2, 3, 9, 45, 7)));
    m_Now = At(2017, 2, 3, 9, 20, 0);
    task.SetStatus(TaskError);  // the child's error message
    EXPECT_TRUE(SameTime(task.GetFinishTime(), At(2017, 2, 3, 9, 20, 0)));
    m_Now = At(2017, 2, 3, 9, 30, 0);
    task.SetStatus(TaskError);
    EXPECT_TRUE(SameTime(task.GetFinishTime(), At(2017, 2, 3, 9, 20, 0))) << "a second error message is not a new failure";
}

TEST_F(TaskTest, SuspendStopsTheChildAndResumeLetsItRun)
{
    StubTask task(m_Host, {L"spin"});
    EXPECT_FALSE(task.Suspend()) << "pending";
    ASSERT_TRUE(task.Start());
    const int pid = static_cast<int>(task.GetProcessId());
    EXPECT_FALSE(task.Resume()) << "never suspended";
    ASSERT_TRUE(task.Suspend());
    EXPECT_EQ(task.GetStatus(), TaskSuspended);
    EXPECT_TRUE(WaitFor([&] { return ProcessState(pid) == 'T'; }, 5000));
    EXPECT_FALSE(task.Suspend()) << "already suspended";
    ASSERT_TRUE(task.Resume());
    EXPECT_EQ(task.GetStatus(), TaskRunning);
    EXPECT_TRUE(WaitFor([&] { return ProcessState(pid) == 'S' || ProcessState(pid) == 'R'; }, 5000));
    EXPECT_TRUE(WaitFor([&] {
        task.PumpLog();
        return testsupport::ReadText(task.GetLogPath()).find("spinning") != std::string::npos;
    }, 5000));
}

TEST_F(TaskTest, AbortEndsASuspendedChild)
{
    StubTask task(m_Host, {L"spin"});
    ASSERT_TRUE(task.Start());
    const int pid = static_cast<int>(task.GetProcessId());
    task.SetProgress(0.3);
    ASSERT_TRUE(task.Suspend());
    m_Now = At(2017, 2, 3, 10, 0, 0);
    EXPECT_TRUE(task.Abort());
    EXPECT_EQ(task.GetStatus(), TaskError);
    EXPECT_EQ(task.GetProgress(), 0.0);
    EXPECT_TRUE(SameTime(task.GetFinishTime(), m_Now));
    EXPECT_EQ(ProcessState(pid), 0);
    EXPECT_TRUE(task.Abort()) << "always true";
    EXPECT_EQ(task.GetStatus(), TaskError);
}

TEST_F(TaskTest, DestroyingARunningTaskKillsTheChildAndRemovesTheLog)
{
    auto task = std::make_unique<StubTask>(m_Host, std::vector<std::wstring>{L"spin"});
    ASSERT_TRUE(task->Start());
    const int pid = static_cast<int>(task->GetProcessId());
    const std::string log = platform::WideToUtf8(task->GetLogPath());
    ASSERT_TRUE(std::filesystem::exists(log));
    task.reset();
    EXPECT_EQ(ProcessState(pid), 0);
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(TaskTest, LogOpensInTheDesktopViewerDetached)
{
    // A stand-in for xdg-open, found on PATH as the real one is.
    testsupport::TempDir dir;
    const std::string seen = dir.File("seen");
    ASSERT_TRUE(testsupport::WriteText(dir.File("xdg-open"), "#!/bin/sh\necho \"$#:$1\" > '" + seen + "'\n"));
    std::filesystem::permissions(dir.File("xdg-open"), std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir.Path() + ":" + path).c_str(), 1);

    StubTask task(m_Host, {L"args"});
    ASSERT_TRUE(task.Start());
    RunToEnd(task);
    EXPECT_TRUE(task.ShowLog());
    EXPECT_TRUE(WaitFor([&] { return testsupport::ReadText(seen).size() > 2; }, 10000));
    EXPECT_EQ(testsupport::ReadText(seen), "1:" + platform::WideToUtf8(task.GetLogPath()) + "\n");
    setenv("PATH", path.c_str(), 1);
}

TEST_F(TaskTest, LogWithoutAViewerSaysWhy)
{
    StubTask task(m_Host, {L"args"});
    ASSERT_TRUE(task.Start());
    RunToEnd(task);
    // A PATH with no xdg-open on it; relative folders are never searched.
    testsupport::TempDir empty;
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ASSERT_TRUE(testsupport::WriteText(empty.File("xdg-open"), "#!/bin/sh\n"));  // not executable
    setenv("PATH", (empty.Path() + ":.:bin").c_str(), 1);
    EXPECT_FALSE(task.ShowLog());
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(task.GetShowLogError(), "xdg-open was not found; it comes with the package xdg-utils");

    StubTask pending(m_Host, {L"args"});
    EXPECT_TRUE(pending.ShowLog()) << "no log, nothing to show";
}

// The processes of the stub's "tree" mode: the child, its writer and its sleep.
std::vector<int> TreeOf(Task& task)
{
    std::vector<int> pids;
    WaitFor([&] {
        task.PumpLog();
        const std::string log = testsupport::ReadText(task.GetLogPath());
        const size_t at = log.find("pids ");
        int writer = 0, sleeper = 0;
        if (at == std::string::npos || std::sscanf(log.c_str() + at, "pids %d %d", &writer, &sleeper) != 2)
            return false;
        pids = {static_cast<int>(task.GetProcessId()), writer, sleeper};
        return true;
    }, 10000);
    return pids;
}

// Ends, at the end of a test, what a failed check left alive (a tree must never outlive it):
// only processes that are still the stub's or its sleep, never a number given anew.
struct EndSurvivors {
    const std::vector<int>& pids;
    ~EndSurvivors()
    {
        for (int pid : pids) {
            const std::string command = testsupport::ReadText("/proc/" + std::to_string(pid) + "/cmdline");
            if (pid > 0 && Alive(pid) &&
                (command.find("TARVENprocessorStubChild") != std::string::npos || command.rfind("sleep", 0) == 0))
                kill(pid, SIGKILL);
        }
    }
};

bool NoneAlive(const std::vector<int>& pids, int milliseconds = 5000)
{
    return WaitFor([&] { return std::none_of(pids.begin(), pids.end(), Alive); }, milliseconds);
}

// Break and Continue reach everything the child started: the background writer and the
// sleep stop with it and run again with it.
TEST_F(TaskTest, SuspendAndResumeReachEverythingTheChildStarted)
{
    StubTask task(m_Host, {L"tree"});
    ASSERT_TRUE(task.Start());
    const std::vector<int> tree = TreeOf(task);
    EndSurvivors end{tree};
    ASSERT_EQ(tree.size(), 3u) << testsupport::ReadText(task.GetLogPath());
    ASSERT_TRUE(task.Suspend());
    for (int pid : tree)
        EXPECT_TRUE(WaitFor([&] { return ProcessState(pid) == 'T'; }, 5000)) << pid << " " << ProcessState(pid);
    ASSERT_TRUE(task.Resume());
    for (int pid : tree)
        EXPECT_TRUE(WaitFor([&] { return ProcessState(pid) != 'T'; }, 5000)) << pid;
    EXPECT_TRUE(task.Abort());
    EXPECT_TRUE(NoneAlive(tree));
}

// Abort ends the child with all it started, also while suspended; nothing writes into the
// log afterwards, and the log says that the task was aborted and how the child ended.
TEST_F(TaskTest, AbortEndsEverythingTheChildStarted)
{
    for (const bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "running");
        StubTask task(m_Host, {L"tree"});
        ASSERT_TRUE(task.Start());
        const std::vector<int> tree = TreeOf(task);
        EndSurvivors survivors{tree};
        ASSERT_EQ(tree.size(), 3u);
        // The writer is heard before the abort.
        ASSERT_TRUE(WaitFor([&] {
            task.PumpLog();
            return testsupport::ReadText(task.GetLogPath()).find("tick 2\n") != std::string::npos;
        }, 10000));
        if (suspended) {
            ASSERT_TRUE(task.Suspend());
        }
        EXPECT_TRUE(task.Abort());
        EXPECT_EQ(task.GetStatus(), TaskError);
        EXPECT_TRUE(NoneAlive(tree)) << "a process of the task outlived the abort";
        const std::string log = testsupport::ReadText(task.GetLogPath());
        const std::string end = "TARVENprocessor: the task was aborted.\n" +
                                EndLine("was ended by the signal SIGTERM (Terminated)");
        ASSERT_GE(log.size(), end.size());
        EXPECT_EQ(log.substr(log.size() - end.size()), end) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        task.GetStatus();
        EXPECT_EQ(testsupport::ReadText(task.GetLogPath()), log) << "written after the abort";
    }
}

// Deleting a task ends what its child left running, also after the child itself ended.
TEST_F(TaskTest, DestroyingATaskEndsWhatItsChildLeftRunning)
{
    for (const wchar_t* how : {L"stay", L"leave"}) {
        SCOPED_TRACE(platform::WideToUtf8(how));
        auto task = std::make_unique<StubTask>(m_Host, std::vector<std::wstring>{L"tree", how});
        ASSERT_TRUE(task->Start());
        const std::vector<int> tree = TreeOf(*task);
        EndSurvivors survivors{tree};
        ASSERT_EQ(tree.size(), 3u);
        if (std::wstring(how) == L"leave") {
            ASSERT_TRUE(WaitFor([&] { return task->GetStatus() != TaskRunning; }, 10000));
            EXPECT_TRUE(Alive(tree[1]) && Alive(tree[2])) << "the child left them running";
        }
        task.reset();
        EXPECT_TRUE(NoneAlive(tree));
    }
}

// The log's last line says how the child ended: its exit code, or the signal that ended it.
TEST_F(TaskTest, LogTellsHowTheChildEnded)
{
    const struct {
        std::vector<std::wstring> arguments;
        int killWith;  // a signal sent from outside; 0: none
        const char* end;
    } cases[] = {
        {{L"exit", L"3"}, 0, "ended with the exit code 3"},
        {{L"exit", L"0"}, 0, "ended with the exit code 0"},
        {{L"crash"}, 0, "was ended by the signal SIGABRT (Aborted)"},
        {{L"spin"}, SIGKILL, "was ended by the signal SIGKILL (Killed)"},
        {{L"spin"}, SIGHUP, "was ended by the signal SIGHUP (Hangup)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        StubTask task(m_Host, c.arguments);
        ASSERT_TRUE(task.Start());
        if (c.killWith) {
            ASSERT_TRUE(WaitFor([&] {
                task.PumpLog();
                return testsupport::ReadText(task.GetLogPath()) == "spinning\n";
            }, 10000));
            kill(static_cast<pid_t>(task.GetProcessId()), c.killWith);
        }
        EXPECT_EQ(RunToEnd(task), TaskError);
        const std::string log = testsupport::ReadText(task.GetLogPath());
        ASSERT_GE(log.size(), EndLine(c.end).size()) << log;
        EXPECT_EQ(log.substr(log.size() - EndLine(c.end).size()), EndLine(c.end)) << log;
    }
}

// Without the window's message endpoint no child can report: the exit code decides, so work
// that was done is not counted as failed.
TEST_F(TaskTest, WithoutMessagesTheExitCodeDecides)
{
    m_Host.childrenCannotReport = true;
    const struct {
        const wchar_t* code;
        uint8_t status;
    } cases[] = {{L"0", TaskFinished}, {L"1", TaskError}};
    for (const auto& c : cases) {
        StubTask task(m_Host, {L"exit", c.code});
        ASSERT_TRUE(task.Start());
        m_Now = At(2017, 2, 3, 9, 7, 0);
        EXPECT_EQ(RunToEnd(task), c.status) << platform::WideToUtf8(c.code);
        EXPECT_TRUE(SameTime(task.GetFinishTime(), m_Now));
        m_Now = At(2017, 2, 3, 9, 5, 7);
    }
    StubTask crashed(m_Host, {L"crash"});
    ASSERT_TRUE(crashed.Start());
    EXPECT_EQ(RunToEnd(crashed), TaskError);
}

// A temporary folder that takes no file: the task runs without a log, and that is told; Log
// says why there is none instead of doing nothing.
TEST_F(TaskTest, ATaskWithoutALogSaysWhy)
{
    testsupport::TempDir dir;
    const std::string missing = dir.File("gone");
    testsupport::ScopedEnv tmp("TMPDIR", missing);
    StubTask task(m_Host, {L"exit", L"0"});
    EXPECT_TRUE(task.ShowLog()) << "a pending task has no log to show";
    EXPECT_TRUE(task.TakeNotices().empty());
    ASSERT_TRUE(task.Start());
    EXPECT_FALSE(task.HasLog());
    EXPECT_EQ(RunToEnd(task), TaskError) << "it ran";
    EXPECT_EQ(task.TakeNotices(), std::vector<std::wstring>{
                                      L"No log file can be made in " + platform::Utf8ToWide(missing) +
                                      L" (No such file or directory): tasks run without a log, and what they write is lost."});
    EXPECT_TRUE(task.TakeNotices().empty()) << "told once";
    EXPECT_FALSE(task.ShowLog());
    EXPECT_EQ(task.GetShowLogError(), "no log file can be made in " + missing + " (No such file or directory)");
}

// A temporary folder that fills up while the child writes: the log is cut short, and that
// is told (the child's last lines are where its errors are). Needs a small tmpfs (root).
TEST_F(TaskTest, ALogCutShortOnAFullDriveIsTold)
{
    testsupport::TempDir dir;
    const std::string tmp = dir.File("tmp");
    std::filesystem::create_directory(tmp);
    const testsupport::SmallDrive drive(tmp, 64 * 1024);
    if (!drive.Mounted())
        GTEST_SKIP() << "no tmpfs mount permitted";
    testsupport::ScopedEnv env("TMPDIR", tmp);
    StubTask task(m_Host, {L"flood", L"256"});
    ASSERT_TRUE(task.Start());
    ASSERT_TRUE(task.HasLog());
    RunToEnd(task);
    const std::vector<std::wstring> notices = task.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], L"The log of \"Dummy\" is incomplete: writing " + task.GetLogPath() +
                              L" failed (No space left on device). What the task wrote after that is lost.");
    EXPECT_LT(std::filesystem::file_size(platform::WideToUtf8(task.GetLogPath())), 256u * 2048);
    EXPECT_TRUE(task.TakeNotices().empty());
}

// The log viewer's result is waited for: xdg-open that finds no application (exit code 4)
// is told with the log's file; one that takes a moment and works is not.
TEST_F(TaskTest, ALogViewerThatFailsIsTold)
{
    testsupport::TempDir dir;
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    StubTask task(m_Host, {L"args"});
    ASSERT_TRUE(task.Start());
    RunToEnd(task);
    const struct {
        const char* script;
        std::wstring notice;
    } cases[] = {
        {"#!/bin/sh\nsleep 0.2\nexit 4\n",
         LogNotShownMessage("xdg-open ended with the exit code 4: the action failed, no application could open the file",
                            task.GetLogPath())},
        {"#!/bin/sh\nsleep 0.2\nexit 0\n", L""},
    };
    setenv("PATH", (dir.Path() + ":" + path).c_str(), 1);
    for (const auto& c : cases) {
        ASSERT_TRUE(testsupport::WriteText(dir.File("xdg-open"), c.script));
        std::filesystem::permissions(dir.File("xdg-open"), std::filesystem::perms::owner_all);
        EXPECT_TRUE(task.ShowLog()) << "the viewer was started";
        std::vector<std::wstring> notices;
        WaitFor([&] {
            task.GetStatus();
            for (std::wstring& n : task.TakeNotices())
                notices.push_back(std::move(n));
            return !notices.empty();
        }, 1000);
        EXPECT_EQ(notices, c.notice.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.notice});
    }
    setenv("PATH", path.c_str(), 1);
}

TEST(FindProgramOnPath, TakesTheFirstExecutableInAnAbsoluteFolder)
{
    testsupport::TempDir dir;
    for (const char* folder : {"a", "b", "c"})
        std::filesystem::create_directories(dir.File(folder));
    ASSERT_TRUE(testsupport::WriteText(dir.File("a/tool"), "#!/bin/sh\n"));  // not executable
    ASSERT_TRUE(testsupport::WriteText(dir.File("b/tool"), "#!/bin/sh\n"));
    ASSERT_TRUE(testsupport::WriteText(dir.File("c/tool"), "#!/bin/sh\n"));
    std::filesystem::permissions(dir.File("b/tool"), std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir.File("c/tool"), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir.File("a/folder"));
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ("::" + dir.File("a") + ":" + dir.File("b") + ":" + dir.File("c")).c_str(), 1);
    EXPECT_EQ(FindProgramOnPath(L"tool"), dir.WFile("b/tool"));
    EXPECT_EQ(FindProgramOnPath(L"folder"), L"");
    EXPECT_EQ(FindProgramOnPath(L"missing"), L"");
    EXPECT_EQ(FindProgramOnPath(L"b/tool"), L"") << "a name, not a path";
    setenv("PATH", path.c_str(), 1);
}

TEST_F(TaskTest, FinishEstimate)
{
    const platform::LocalTime start = At(2017, 2, 3, 9, 5, 7);
    const struct {
        platform::LocalTime now;
        double fraction;
        platform::LocalTime expected;  // all zero: cleared
    } cases[] = {
        {At(2017, 2, 3, 9, 15, 7), 0.25, At(2017, 2, 3, 9, 45, 7)},
        {At(2017, 2, 3, 9, 15, 7), 0.5, At(2017, 2, 3, 9, 25, 7)},
        {At(2017, 2, 3, 9, 15, 7), 1.0, At(2017, 2, 3, 9, 15, 7)},
        {At(2017, 2, 3, 23, 5, 7), 0.5, At(2017, 2, 4, 13, 5, 7)},  // across midnight
        {At(2017, 2, 3, 9, 15, 7), 0.0, {}},
        {At(2017, 2, 3, 9, 15, 7), -0.5, {}},
        {At(2017, 2, 3, 8, 5, 7), 0.5, {}},  // the clock went back
    };
    for (const auto& c : cases) {
        const platform::LocalTime finish = EstimateFinish(start, c.now, c.fraction);
        EXPECT_TRUE(SameTime(finish, c.expected)) << c.fraction << " " << finish.wHour << ":" << finish.wMinute;
    }

    // Through the task: only a running task estimates.
    StubTask task(m_Host, {L"spin"});
    task.SetProgress(0.5);
    EXPECT_TRUE(task.GetFinishTime().IsZero());
    ASSERT_TRUE(task.Start());
    m_Now = At(2017, 2, 3, 9, 15, 7);
    task.SetProgress(0.25);
    EXPECT_TRUE(SameTime(task.GetFinishTime(), At(2017, 2, 3, 9, 45, 7)));
    EXPECT_DOUBLE_EQ(task.GetProgress(), 0.25);
    task.SetProgress(0.0);
    EXPECT_TRUE(task.GetFinishTime().IsZero());
}

}  // namespace
