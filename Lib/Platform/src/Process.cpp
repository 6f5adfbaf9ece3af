/*
 * Starts a child program, reads its output through pipes and follows it to its end. Start fills
 * the state the other methods share: the process number, the read ends of the pipes and the flags
 * m_Ended, m_OwnSession and m_GroupGone. Apart from the destructor, only Poll collects the exit
 * status; Wait, Kill, Terminate and GroupAlive rely on it. Signals go through Signal, which
 * reaches the whole process group when the child has its own session. The system reuses process
 * numbers, so the flags must be brought up to date before a signal is sent.
 */
#include "Platform/Process.h"

#include "Platform/Paths.h"
#include "Platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

// Follows the shell's convention for a signal: SIGKILL is 9, so the result is 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

// Whether a process other than a zombie belongs to the process group `group`: the groups of
// all processes are read from /proc (field 5 of /proc/<pid>/stat, the state in field 3).
bool GroupHasLiveMember(int group) {
  DIR* d = opendir("/proc");
  if (!d) return kill(-group, 0) == 0;  // no /proc: a zombie counts then
  bool found = false;
  char path[300];
  char text[512];
  while (!found) {
    const dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = 0;
    // "pid (name) S ppid pgrp ...": the name may hold blanks and parentheses.
    const char* close = strrchr(text, ')');
    char state = 0;
    long parent = 0, pgrp = 0;
    if (close && sscanf(close + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 && pgrp == group &&
        state != 'Z' && state != 'X')
      found = true;
  }
  closedir(d);
  return found;
}

size_t Available(int fd) {
  if (fd < 0) return 0;
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// Appends to out and returns the number of bytes added; the descriptor must be non-blocking, or
// this waits. The request size is above 0 inside the loop, so a read of 0 means end of stream, and
// that sets ended. Reaching maxBytes returns before the end is noticed.
size_t ReadNow(int fd, std::string& out, size_t maxBytes, bool* ended = nullptr) {
  if (fd < 0) return 0;
  size_t total = 0;
  char buf[65536];
  while (total < maxBytes) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, maxBytes - total));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && ended) *ended = true;
    return total;  // EAGAIN, end of stream or error
  }
  return total;
}

}  // namespace

Process::Process() = default;

Process::~Process() {
  // A running child is killed and then waited for, since an uncollected child would stay a zombie.
  if (m_Pid > 0 && !m_Ended) {
    Signal(SIGKILL);
    int status = 0;
    while (waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (m_Pid > 0 && m_OwnSession && GroupAlive()) {
    Signal(SIGKILL);  // what the child left running in its group
  }
  CloseFds();
}

bool Process::Signal(int signal) {
  if (m_Pid <= 0) return false;
  // A child that leads its own session has a group with its own number, which a negative argument
  // addresses. m_GroupGone blocks this once the group was seen empty, as the number may then
  // belong to strangers.
  if (!m_OwnSession) return kill(m_Pid, signal) == 0;
  return !m_GroupGone && kill(-m_Pid, signal) == 0;
}

void Process::CloseFds() {
  if (m_Stdout >= 0) close(m_Stdout);
  if (m_Stderr >= 0) close(m_Stderr);
  m_Stdout = m_Stderr = -1;
}

// Only argv[0] gets its separators normalized, since backslashes in the other arguments need not
// belong to paths.
bool Process::Start(const std::vector<std::wstring>& argv, const ProcessOptions& options) {
  std::vector<std::string> narrow;
  narrow.reserve(argv.size());
  // Arguments often carry file names: bytes that are not UTF-8 go back to the same bytes.
  for (size_t i = 0; i < argv.size(); ++i)
    narrow.push_back(i == 0 ? PathToUtf8(argv[i]) : WideToUtf8KeepingBytes(argv[i]));
  return Start(narrow, options);
}

bool Process::Start(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (m_Pid > 0) {
    m_Error = "a child was started already";
    return false;
  }
  if (argv.empty() || argv[0].empty()) {
    m_Error = "no program given";
    return false;
  }
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  const bool wantOut = options.captureStdout || options.stderrToStdout;
  if ((wantOut && pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.captureStderr && !options.stderrToStdout && pipe2(errPipe, O_CLOEXEC) != 0)) {
    m_Error = std::string("cannot create pipe: ") + strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) close(fd);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they are added, so the pipe ends must be
  // duplicated before everything from 3 up is closed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
  // original pipe ends do not. A stream without a pipe stays the one inherited from us.
  if (outPipe[1] >= 0) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (options.stderrToStdout && outPipe[1] >= 0) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
  else if (errPipe[1] >= 0) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Nothing else of ours reaches the child (as a process started without inherited handles),
  // also not the descriptors that other code opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The folder changes before the exec, so a relative program path is looked up from
  // workingFolder.
  if (!options.workingFolder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, PathToUtf8(options.workingFolder).c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever ours are.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string program = PathToUtf8(argv[0]);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the write ends must go, or reading would never report the end of the stream.
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (errPipe[1] >= 0) close(errPipe[1]);
  if (rc != 0) {
    if (outPipe[0] >= 0) close(outPipe[0]);
    if (errPipe[0] >= 0) close(errPipe[0]);
    m_Error = "cannot start " + program + ": " + strerror(rc);
    return false;
  }
  m_Pid = pid;
  m_Ended = false;
  m_ExitCode = 0;
  m_EndSignal = 0;
  m_OwnSession = options.ownSession;
  m_GroupGone = false;
  m_Stdout = outPipe[0];
  m_Stderr = errPipe[0];
  m_StdoutEnded = false;
  // This affects the read ends only; the child's writes still block when a pipe is full.
  for (int fd : {m_Stdout, m_Stderr})
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (options.idlePriority) setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19);
  m_Error.clear();
  return true;
}

bool Process::Poll(int* exitCode) {
  if (m_Pid <= 0) return false;
  if (!m_Ended) {
    int status = 0;
    pid_t r;
    do {
      // A result of 0 means the child has not ended. An end can be collected just once, so its
      // outcome is kept in members for later calls.
      r = waitpid(m_Pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_Pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
      m_Ended = true;
      m_ExitCode = DecodeStatus(status);
      m_EndSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      // Once the child is reaped its number is free; the group keeps it only while a member
      // lives. Found empty now, it is never signalled again.
      if (m_OwnSession && !GroupHasLiveMember(m_Pid)) m_GroupGone = true;
    } else if (r < 0) {
      // Reaped elsewhere (or not our child): nothing more can be learned.
      m_Ended = true;
      m_ExitCode = -1;
    }
  }
  if (m_Ended && exitCode) *exitCode = m_ExitCode;
  return m_Ended;
}

// Polls with growing pauses, from 0.2 ms doubling up to 12.8 ms. A limit of 0 checks once, and
// 0xFFFFFFFF waits without limit. Nothing is read from the pipes meanwhile, so a child that fills
// one blocks and does not end.
bool Process::Wait(uint32_t milliseconds, int* exitCode) {
  if (m_Pid <= 0) return false;
  const auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::microseconds(200);
  while (!Poll(exitCode)) {
    if (milliseconds != 0xFFFFFFFFu &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(milliseconds))
      return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  return true;
}

// Poll comes first so that a number already collected, and possibly reused, is not signalled. Once
// the child itself has ended, Suspend, Resume and Kill return false even if its group lives on.
bool Process::Suspend() { return m_Pid > 0 && !Poll() && Signal(SIGSTOP); }

bool Process::Resume() { return m_Pid > 0 && !Poll() && Signal(SIGCONT); }

bool Process::Kill() { return m_Pid > 0 && !Poll() && Signal(SIGKILL); }

// Asking can change the object: it may collect the child, and a group found empty is marked as
// gone for good.
bool Process::GroupAlive() {
  if (m_Pid <= 0) return false;
  if (!m_OwnSession) return !Poll();
  if (m_GroupGone) return false;
  if (GroupHasLiveMember(m_Pid)) return true;
  Poll();  // reap the child when it is the ended member that is left
  m_GroupGone = true;
  return false;
}

bool Process::Terminate(uint32_t graceMilliseconds) {
  if (m_Pid <= 0) return false;
  // Without a group of its own an ended child is never signalled: its number may be reused.
  if (!GroupAlive()) return true;
  Signal(SIGTERM);
  // A stopped process acts on SIGTERM only once it continues.
  Signal(SIGCONT);
  const auto waitUntilGone = [this](std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Gone means both that no live member is left and that the child's status is collected. The
      // test runs before the clock is read, so a grace of 0 still checks once.
      if (!GroupAlive() && Poll()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  if (waitUntilGone(std::chrono::milliseconds(graceMilliseconds))) return true;
  if (GroupAlive()) Signal(SIGKILL);
  return waitUntilGone(std::chrono::seconds(5));
}

// Lets the child go without signalling or collecting it: with m_Pid at 0 the destructor leaves it
// alone and Start may be used again. The read ends are closed, so a child that keeps writing to a
// pipe gets SIGPIPE or EPIPE.
void Process::Release() {
  CloseFds();
  m_Pid = 0;
  m_Ended = false;
  m_GroupGone = false;
  m_OwnSession = false;
}

size_t Process::StdoutAvailable() const { return Available(m_Stdout); }
size_t Process::StderrAvailable() const { return Available(m_Stderr); }
size_t Process::ReadStdout(std::string& out, size_t maxBytes) {
  return ReadNow(m_Stdout, out, maxBytes, &m_StdoutEnded);
}
size_t Process::ReadStderr(std::string& out, size_t maxBytes) { return ReadNow(m_Stderr, out, maxBytes); }

// Also returns true at the end of the stream, which poll reports as a hangup; a ReadStdout that
// drains the pipe then sets m_StdoutEnded. Without a pipe it returns true at once.
bool Process::WaitForStdout(uint32_t milliseconds) const {
  if (m_Stdout < 0) return true;
  pollfd fd{m_Stdout, POLLIN, 0};
  const int timeout = milliseconds > INT32_MAX ? -1 : static_cast<int>(milliseconds);
  int r;
  do {
    r = poll(&fd, 1, timeout);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Both pipes are polled together, since a child blocked on a full stderr would never finish its
// stdout. A stream ends when its last writer closes it, so a grandchild that inherited it can keep
// this call waiting after the child has ended.
bool Process::ReadAllOutput(std::string* stdoutText, std::string* stderrText, int* exitCode) {
  if (m_Pid <= 0) return false;
  std::string sink;
  bool outOpen = m_Stdout >= 0, errOpen = m_Stderr >= 0;
  while (outOpen || errOpen) {
    pollfd fds[2];
    nfds_t n = 0;
    int outIndex = -1, errIndex = -1;
    if (outOpen) {
      outIndex = static_cast<int>(n);
      fds[n++] = {m_Stdout, POLLIN, 0};
    }
    if (errOpen) {
      errIndex = static_cast<int>(n);
      fds[n++] = {m_Stderr, POLLIN, 0};
    }
    const int r = poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const auto drain = [&](int index, int fd, std::string* target, bool& open) {
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[65536];
      const ssize_t got = read(fd, buf, sizeof buf);
      // Output nobody asked for must still be read, or the pipe would fill and stall the child.
      if (got > 0) (target ? *target : sink).append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR)) open = false;
      sink.clear();
    };
    drain(outIndex, m_Stdout, stdoutText, outOpen);
    drain(errIndex, m_Stderr, stderrText, errOpen);
  }
  return Wait(0xFFFFFFFFu, exitCode);
}

bool SetOwnProcessIdle() {
  // Linux keeps a nice value per thread: set it on every thread that exists now (threads
  // started later inherit it from their creator).
  DIR* d = opendir("/proc/self/task");
  if (!d) return setpriority(PRIO_PROCESS, 0, 19) == 0;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const long tid = strtol(e->d_name, nullptr, 10);
    // ESRCH means the thread ended after it was listed, which is no failure.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0 && errno != ESRCH) ok = false;
  }
  closedir(d);
  return ok;
}

// Gives SIGKILL (Killed) for 9, for example, and falls back to the bare number for a signal
// without a name.
std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  if (!abbreviation) return "signal " + std::to_string(signal);
  std::string name = std::string("SIG") + abbreviation;
  if (const char* description = sigdescr_np(signal)) name += std::string(" (") + description + ")";
  return name;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace platform
