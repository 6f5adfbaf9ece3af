// Task and its child process: the stub child runs as a real process; the log file, the
// process state in /proc and the clock are checked from outside.
#include "TARVENprocessor/Task.h"

#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

namespace {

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

// The log of the stub's flood mode: every line of both streams, each stream in its order.
void ExpectFloodLog(const std::wstring& path, long kib)
{
    const std::string text = testsupport::ReadText(path);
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
    EXPECT_EQ(testsupport::ReadText(task.GetLogPath()), "[hwnd77]\n[args]\n[" + platform::WideToUtf8(tricky) + "]\n[]\n");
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
