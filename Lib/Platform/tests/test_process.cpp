#include "Platform/Process.h"
#include "Platform/CommandLine.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/Time.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <cstdio>
#include <memory>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace platform;

namespace {

const std::string kChild = std::string(TARVEN_BIN_DIR) + "/platform_test_child";

std::string ExpectedLines(long lines) {
  std::string s;
  char buf[32];
  for (long i = 0; i < lines; ++i) {
    snprintf(buf, sizeof buf, "%07ld\n", i);
    s += buf;
  }
  return s;
}

// The state letter of /proc/<pid>/stat (R, S, T, Z, ...), or 0.
char ProcState(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Field 19 of /proc/<pid>/stat: the nice value.
int ProcNice(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19 && rest >> field; ++i) {
  }
  return std::stoi(field);
}

bool WaitForState(int pid, bool stopped) {
  for (int i = 0; i < 500; ++i) {
    const char s = ProcState(pid);
    if ((s == 'T') == stopped && s != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// More than a pipe buffer (64 KiB) arrives complete and in order when the parent pumps the
// pipe now and then, as the batch processor does on its timer.
TEST(Process, OutputLargerThanAPipeArrivesCompleteAndInOrder) {
  Process child;
  ASSERT_TRUE(child.Start({kChild, "out", "100000", "3"})) << child.LastError();
  std::string out;
  int code = -1;
  for (;;) {
    if (child.StdoutAvailable() > 0) child.ReadStdout(out);
    if (child.Poll(&code)) {
      child.ReadStdout(out);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(code, 3);
  EXPECT_EQ(out.size(), 800000u);
  EXPECT_TRUE(out == ExpectedLines(100000));
}

// A bounded read takes no more than asked; the rest stays in the pipe for the next read.
TEST(Process, ReadWithABoundLeavesTheRest) {
  Process child;
  ASSERT_TRUE(child.Start({kChild, "out", "1000"}));
  ASSERT_TRUE(child.Wait(10000));
  std::string out;
  EXPECT_EQ(child.ReadStdout(out, 100), 100u);
  EXPECT_EQ(child.ReadStdout(out, 0), 0u);
  EXPECT_EQ(child.ReadStdout(out), 7900u);
  EXPECT_TRUE(out == ExpectedLines(1000));
}

// A reader on a second thread waits for output instead of polling: the wait ends when bytes
// arrive or the pipe ends, and the end is told apart from "nothing yet".
TEST(Process, WaitForStdoutEndsOnOutputAndTellsTheEnd) {
  Process silent;
  ASSERT_TRUE(silent.Start({kChild, "spin"}));
  EXPECT_FALSE(silent.WaitForStdout(50)) << "a silent child";
  std::string none;
  EXPECT_EQ(silent.ReadStdout(none), 0u);
  EXPECT_FALSE(silent.StdoutEnded()) << "nothing yet is not the end";

  Process child;
  ASSERT_TRUE(child.Start({kChild, "out", "1000"}));
  std::string out;
  std::thread reader([&] {
    while (!child.StdoutEnded())
      if (child.WaitForStdout(10000)) child.ReadStdout(out);
  });
  reader.join();
  EXPECT_TRUE(out == ExpectedLines(1000));
  EXPECT_TRUE(child.WaitForStdout(0)) << "an ended pipe does not block";
  EXPECT_TRUE(child.Wait(10000));
}

TEST(Process, ReadAllOutputDrainsBothPipes) {
  Process child;
  ASSERT_TRUE(child.Start({kChild, "both", "50000"}));
  std::string out, err;
  int code = -1;
  ASSERT_TRUE(child.ReadAllOutput(&out, &err, &code));
  EXPECT_EQ(code, 0);
  const std::string expected = ExpectedLines(50000);
  EXPECT_TRUE(out == expected);
  EXPECT_TRUE(err == expected);
}

TEST(Process, StderrCanJoinStdout) {
  Process child;
  ProcessOptions options;
  options.stderrToStdout = true;
  ASSERT_TRUE(child.Start({kChild, "both", "10"}, options));
  std::string out;
  ASSERT_TRUE(child.ReadAllOutput(&out, nullptr));
  EXPECT_EQ(out.size(), 160u);
}

TEST(Process, ArgumentsPassUnchangedWithoutAShell) {
  Process child;
  ASSERT_TRUE(child.Start(std::vector<std::wstring>{PathFromUtf8(kChild), L"args", L"a b", L"$HOME", L"x;rm -rf /",
                                                    L"\"q\"", L"\u00E4", L""}));
  std::string out;
  ASSERT_TRUE(child.ReadAllOutput(&out, nullptr));
  EXPECT_EQ(out, "[a b]\n[$HOME]\n[x;rm -rf /]\n[\"q\"]\n[\xC3\xA4]\n[]\n");
}

// A file name that is not UTF-8 reaches the child as the bytes it was listed with.
TEST(Process, FileNamesThatAreNotUtf8PassAsTheirBytes) {
  const std::wstring name = PathFromUtf8(std::string_view("caf\xE9 \xFF.tif"));
  Process child;
  ASSERT_TRUE(child.Start(std::vector<std::wstring>{PathFromUtf8(kChild), L"args", name}));
  std::string out;
  ASSERT_TRUE(child.ReadAllOutput(&out, nullptr));
  EXPECT_EQ(out, "[caf\xE9 \xFF.tif]\n");
}

// The child gets standard input, output and error and nothing else of ours, also not the
// descriptors that other code opened without close-on-exec.
TEST(Process, ChildInheritsNoOtherDescriptors) {
  const int leaky = open("/proc/self/exe", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 3);
  Process child;
  ASSERT_TRUE(child.Start({kChild, "fds"}));
  std::string out;
  int code = -1;
  ASSERT_TRUE(child.ReadAllOutput(&out, nullptr, &code));
  close(leaky);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "");
}

TEST(Process, CommandLineStringRunsThroughTheSplitter) {
  const std::wstring line = L"\"" + PathFromUtf8(kChild) + L"\" args hwnd123 \"laser=C:\\scan data\\l.tts\" -mls";
  std::vector<std::wstring> argv = SplitCommandLine(line, true);
  Process child;
  ASSERT_TRUE(child.Start(argv));
  std::string out;
  ASSERT_TRUE(child.ReadAllOutput(&out, nullptr));
  EXPECT_EQ(out, "[hwnd123]\n[laser=C:\\scan data\\l.tts]\n[-mls]\n");
}

TEST(Process, StartFailuresAreReported) {
  Process child;
  EXPECT_FALSE(child.Start(std::vector<std::string>{}));
  EXPECT_FALSE(child.Start({"/no/such/program"}));
  EXPECT_NE(child.LastError().find("/no/such/program"), std::string::npos);
  EXPECT_FALSE(child.HasChild());
  // Never searched on PATH: a bare name is a file in the current folder.
  EXPECT_FALSE(child.Start({"true"}));
  EXPECT_FALSE(child.Poll());
  EXPECT_FALSE(child.Suspend());
  EXPECT_FALSE(child.Kill());
  ASSERT_TRUE(child.Start({kChild, "out", "1"}));
  EXPECT_FALSE(child.Start({kChild, "out", "1"}));  // one child per object
}

TEST(Process, SuspendStopsAndResumeContinues) {
  Process child;
  ASSERT_TRUE(child.Start({kChild, "spin"}));
  ASSERT_TRUE(WaitForState(child.Pid(), false));
  ASSERT_TRUE(child.Suspend());
  EXPECT_TRUE(WaitForState(child.Pid(), true)) << ProcState(child.Pid());
  ASSERT_TRUE(child.Resume());
  EXPECT_TRUE(WaitForState(child.Pid(), false)) << ProcState(child.Pid());
  EXPECT_TRUE(child.IsRunning());
  ASSERT_TRUE(child.Suspend());
  ASSERT_TRUE(WaitForState(child.Pid(), true));
  // A stopped child is killed all the same.
  ASSERT_TRUE(child.Kill());
  int code = 0;
  ASSERT_TRUE(child.Wait(5000, &code));
  EXPECT_EQ(code, 128 + 9);
  EXPECT_FALSE(child.IsRunning());
  EXPECT_FALSE(child.Resume());
}

// A program ended by SIGTERM or SIGINT while it replaces a file removes the hidden temporary
// file of that replace and still ends by the signal.
TEST(Process, SignalRemovesTheTemporaryFileOfAnUnfinishedReplace) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    platform_test::TempDir dir;
    const std::string target = dir.File("cloud.ply");
    Process child;
    ASSERT_TRUE(child.Start({kChild, "replace", target}));
    std::string out;
    for (Stopwatch watch; out.find("ready\n") == std::string::npos && watch.Milliseconds() < 10000;) {
      if (child.ReadStdout(out) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(out, "ready\n");
    auto entries = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
      return names;
    };
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].rfind(".cloud.ply.", 0), 0u) << entries()[0];
    ASSERT_EQ(kill(child.Pid(), signal), 0);
    int code = 0;
    ASSERT_TRUE(child.Wait(10000, &code));
    EXPECT_EQ(code, 128 + signal);
    EXPECT_TRUE(entries().empty()) << entries()[0];
  }
}

TEST(Process, WaitTimesOutOnARunningChild) {
  Process child;
  ASSERT_TRUE(child.Start({kChild, "spin"}));
  Stopwatch watch;
  EXPECT_FALSE(child.Wait(50));
  EXPECT_GE(watch.Milliseconds(), 50u);
  EXPECT_LT(watch.Milliseconds(), 2000u);
  // The destructor kills and reaps the child.
}

TEST(Process, IdlePriorityStartsTheChildAtNice19) {
  Process child;
  ProcessOptions options;
  options.idlePriority = true;
  ASSERT_TRUE(child.Start({kChild, "spin"}, options));
  EXPECT_EQ(ProcNice(child.Pid()), 19);
}

TEST(Process, SetOwnProcessIdleReachesEveryThread) {
  Process child;
  ASSERT_TRUE(child.Start({kChild, "idle"}));
  std::string out;
  ASSERT_TRUE(child.ReadAllOutput(&out, nullptr));
  EXPECT_EQ(out, "1 19 19\n");
}

TEST(Process, WorkingFolder) {
  Process child;
  ProcessOptions options;
  options.workingFolder = "/";
  ASSERT_TRUE(child.Start({kChild, "out", "1"}, options));
  int code = -1;
  ASSERT_TRUE(child.ReadAllOutput(nullptr, nullptr, &code));
  EXPECT_EQ(code, 0);
  EXPECT_GT(CurrentProcessId(), 0u);
}

}  // namespace

namespace {

// Field 5 of /proc/<pid>/stat: the process group; 0 when there is no such process.
int ProcGroup(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state, parent, group;
  rest >> state >> parent >> group;
  return group.empty() ? 0 : std::stoi(group);
}

// Alive: in /proc and not a zombie.
bool Alive(int pid) {
  const char s = ProcState(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Ends, at the end of a test, what a failed check left alive: only processes that are still
// the test child's, never a number given anew.
struct EndSurvivors {
  const std::vector<int>& pids;
  ~EndSurvivors() {
    for (int pid : pids) {
      std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string command((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (pid > 0 && Alive(pid) && command.find("platform_test_child") != std::string::npos) kill(pid, SIGKILL);
    }
  }
};

// Starts the "tree" child and reads the numbers of the two processes it started.
std::vector<int> StartTree(Process& child, const char* how, bool ownSession) {
  ProcessOptions options;
  options.ownSession = ownSession;
  if (!child.Start({kChild, "tree", how}, options)) return {};
  // The writer may print its first lines before the numbers come.
  std::string out;
  const auto line = [&] {
    const size_t at = out.find("pids ");
    return at != std::string::npos && out.find('\n', at) != std::string::npos ? at : std::string::npos;
  };
  for (Stopwatch watch; line() == std::string::npos && watch.Milliseconds() < 10000;)
    if (child.ReadStdout(out) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  int writer = 0, sleeper = 0;
  if (line() == std::string::npos || sscanf(out.c_str() + line(), "pids %d %d", &writer, &sleeper) != 2) return {};
  return {child.Pid(), writer, sleeper};
}

}  // namespace

// With a session of its own, the child and what it starts form one group: Suspend stops all
// of them, Resume lets all of them run, Terminate ends all of them and tells the signal.
TEST(Process, OwnSessionStopsContinuesAndEndsTheWholeGroup) {
  Process child;
  const std::vector<int> tree = StartTree(child, "stay", true);
  EndSurvivors survivors{tree};
  ASSERT_EQ(tree.size(), 3u) << child.LastError();
  for (int pid : tree) EXPECT_EQ(ProcGroup(pid), child.Pid()) << pid;
  EXPECT_NE(ProcGroup(child.Pid()), ProcGroup(getpid()));
  EXPECT_TRUE(child.GroupAlive());

  ASSERT_TRUE(child.Suspend());
  for (int pid : tree) EXPECT_TRUE(WaitForState(pid, true)) << pid << " " << ProcState(pid);
  ASSERT_TRUE(child.Resume());
  for (int pid : tree) EXPECT_TRUE(WaitForState(pid, false)) << pid << " " << ProcState(pid);

  // A stopped group ends all the same: SIGTERM goes with SIGCONT.
  ASSERT_TRUE(child.Suspend());
  ASSERT_TRUE(WaitForState(tree[1], true));
  Stopwatch watch;
  EXPECT_TRUE(child.Terminate(5000));
  EXPECT_LT(watch.Milliseconds(), 4000u) << "SIGTERM ends them, no SIGKILL was needed";
  for (int pid : tree) EXPECT_FALSE(Alive(pid)) << pid;
  int code = 0;
  EXPECT_TRUE(child.Poll(&code));
  EXPECT_EQ(child.EndSignal(), SIGTERM);
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_FALSE(child.GroupAlive());
  EXPECT_EQ(ProcState(child.Pid()), 0) << "the child is reaped";
}

// Processes that ignore SIGTERM get SIGKILL after the grace period.
TEST(Process, TerminateKillsWhatOutlivesTheGrace) {
  Process child;
  const std::vector<int> tree = StartTree(child, "deaf", true);
  EndSurvivors survivors{tree};
  ASSERT_EQ(tree.size(), 3u) << child.LastError();
  Stopwatch watch;
  EXPECT_TRUE(child.Terminate(300));
  EXPECT_GE(watch.Milliseconds(), 300u);
  for (int pid : tree) EXPECT_FALSE(Alive(pid)) << pid;
  EXPECT_EQ(child.EndSignal(), SIGKILL);
}

// What the child leaves running in its group when it ends is still reached: Terminate ends
// it, and so does the destructor.
TEST(Process, TheGroupOutlivesItsChildAndIsEndedWithIt) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destructor" : "Terminate");
    auto child = std::make_unique<Process>();
    const std::vector<int> tree = StartTree(*child, "leave", true);
    EndSurvivors survivors{tree};
    ASSERT_EQ(tree.size(), 3u) << child->LastError();
    int code = -1;
    ASSERT_TRUE(child->Wait(10000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(child->EndSignal(), 0);
    EXPECT_TRUE(child->GroupAlive());
    EXPECT_TRUE(Alive(tree[1]) && Alive(tree[2]));
    if (destroy)
      child.reset();
    else
      EXPECT_TRUE(child->Terminate(5000));
    for (int pid : {tree[1], tree[2]}) EXPECT_TRUE(WaitForState(pid, false) || !Alive(pid));
    for (Stopwatch watch; (Alive(tree[1]) || Alive(tree[2])) && watch.Milliseconds() < 5000;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(Alive(tree[1]));
    EXPECT_FALSE(Alive(tree[2]));
    if (child) {
      EXPECT_FALSE(child->GroupAlive());
    }
  }
}

// Without the option nothing changes for the other users: the child stays in our group and
// only the child itself is signalled.
TEST(Process, WithoutOwnSessionOnlyTheChildIsReached) {
  std::vector<int> tree;
  {
    Process child;
    tree = StartTree(child, "stay", false);
    ASSERT_EQ(tree.size(), 3u) << child.LastError();
    EXPECT_EQ(ProcGroup(child.Pid()), ProcGroup(getpid()));
    EXPECT_TRUE(child.Terminate(5000));
    EXPECT_EQ(child.EndSignal(), SIGTERM);
  }
  EndSurvivors survivors{tree};
  EXPECT_TRUE(Alive(tree[1]));
  EXPECT_TRUE(Alive(tree[2]));
}

TEST(Process, EndSignalAndItsName) {
  Process child;
  ASSERT_TRUE(child.Start({kChild, "abort"}));
  int code = 0;
  ASSERT_TRUE(child.Wait(10000, &code));
  EXPECT_EQ(child.EndSignal(), SIGABRT);
  EXPECT_EQ(SignalName(SIGABRT), "SIGABRT (Aborted)");
  EXPECT_EQ(SignalName(SIGSEGV), "SIGSEGV (Segmentation fault)");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM (Terminated)");
  EXPECT_EQ(SignalName(0), "signal 0");
  EXPECT_EQ(SignalName(999), "signal 999");

  Process normal;
  ASSERT_TRUE(normal.Start({kChild, "out", "0", "7"}));
  ASSERT_TRUE(normal.Wait(10000, &code));
  EXPECT_EQ(code, 7);
  EXPECT_EQ(normal.EndSignal(), 0);
}

// A released child goes on by itself: it is neither ended nor waited for.
TEST(Process, ReleaseLetsTheChildLiveOn) {
  int pid = 0;
  {
    Process child;
    ProcessOptions options;
    options.ownSession = true;
    ASSERT_TRUE(child.Start({kChild, "spin"}, options));
    pid = child.Pid();
    child.Release();
    EXPECT_FALSE(child.HasChild());
    EXPECT_FALSE(child.Kill());
  }
  EXPECT_TRUE(Alive(pid));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}
