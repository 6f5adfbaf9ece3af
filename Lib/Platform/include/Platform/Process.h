#pragma once
// Child processes, started from an argument vector with posix_spawn (never through a shell
// and never searched on PATH), with their standard output and error as pipes.
// A Process object is used from one thread at a time.
#include "Platform/PlatformExport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct ProcessOptions {
  bool captureStdout = true;    // false: the child inherits our standard output
  bool captureStderr = true;    // false: the child inherits our standard error
  bool stderrToStdout = false;  // true: the child's standard error goes into the stdout pipe
  bool idlePriority = false;    // the child's main thread at nice 19 right after the start
                                // (the idle priority class; its later threads inherit it)
  std::string workingFolder;    // empty: ours
  // true: the child leads a session and process group of its own (setsid), so that what it
  // starts can be stopped, continued and ended with it: Suspend, Resume, Kill, Terminate and
  // the destructor then reach the whole group, also members left after the child itself
  // ended, and a terminal's signals (Ctrl+C, hang-up) reach none of them directly.
  bool ownSession = false;
  // Standard input is always /dev/null (the child has no console to read). The child gets no
  // other descriptor of ours.
};

class PLATFORM_EXPORT Process {
 public:
  Process();
  // A child that still runs is killed (SIGKILL) and reaped; pipes are closed.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // argv[0] is the program file (absolute, or relative to the current folder); the rest are
  // its arguments, passed unchanged. False (with LastError) when the object has a child
  // already, argv is empty or the program cannot be started (missing, not executable).
  bool Start(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  bool Start(const std::vector<std::wstring>& argv, const ProcessOptions& options = {});

  int Pid() const { return m_Pid; }  // 0 before Start
  bool HasChild() const { return m_Pid > 0; }

  // Non-blocking exit poll (GetExitCodeProcess). True once the child has ended; exitCode
  // then receives its exit status, or 128 + the signal number when a signal ended it.
  bool Poll(int* exitCode = nullptr);
  // The signal that ended the child; 0 while it runs or when it exited by itself (the exit
  // code is then Poll's).
  int EndSignal() const { return m_Ended ? m_EndSignal : 0; }
  bool IsRunning() { return HasChild() && !Poll(); }
  // Waits for the end for at most `milliseconds` (kInfinite = 0xFFFFFFFF for no limit). True
  // when it ended. Waiting does not read the pipes: a child that fills a pipe blocks until
  // the caller reads it (use ReadAllOutput to wait and collect).
  bool Wait(uint32_t milliseconds, int* exitCode = nullptr);

  // SIGSTOP / SIGCONT of the whole child (with ownSession: of its whole group). False without
  // a running child.
  bool Suspend();
  bool Resume();
  // SIGKILL (TerminateProcess) of the child (with ownSession: of its whole group); the child
  // is reaped by the next Poll/Wait. False without a running child.
  bool Kill();
  // Ends the child (with ownSession: its whole group, also what is left of it after the child
  // ended) the orderly way: SIGTERM, with SIGCONT so that a stopped process sees it; what has
  // not ended after `graceMilliseconds` gets SIGKILL. Blocks until all have ended (at most the
  // grace and a moment for SIGKILL to take effect); the child is reaped. True when nothing of
  // it lives any more; false without a child.
  bool Terminate(uint32_t graceMilliseconds);
  // With ownSession: whether any process of the child's group still lives (an ended process
  // that waits to be reaped does not count), also after the child itself ended. Without it:
  // whether the child runs. Once found empty, the group stays gone: it is never signalled
  // again, so a group number that the system hands out anew is never taken for it.
  bool GroupAlive();
  // Forgets the child without ending it: it goes on by itself and is neither signalled nor
  // reaped by this object (a program hands over a launcher that must outlive it). Pipes are
  // closed.
  void Release();

  // Bytes waiting in the stdout / stderr pipe now (PeekNamedPipe); 0 without a pipe.
  size_t StdoutAvailable() const;
  size_t StderrAvailable() const;
  // Appends what is waiting now, without blocking, up to maxBytes (a bound keeps a caller
  // from reading forever behind a child that writes without pause); returns the byte count
  // (0: nothing, or the pipe reached its end).
  size_t ReadStdout(std::string& out, size_t maxBytes = SIZE_MAX);
  size_t ReadStderr(std::string& out, size_t maxBytes = SIZE_MAX);
  // True once a read found the stdout pipe at its end (every writer has closed it), or when
  // there is no stdout pipe: no more output will come.
  bool StdoutEnded() const { return m_Stdout < 0 || m_StdoutEnded; }
  // Waits at most `milliseconds` until the stdout pipe has bytes to read or has reached its
  // end; true then (also without a pipe). It only looks at the descriptor, so a second thread
  // may wait here while the owner polls, signals or reads the child (never while it starts or
  // destroys the object); reads must still come from one thread at a time.
  bool WaitForStdout(uint32_t milliseconds) const;
  // Reads both pipes until the child closes them (reading both at once, so a child that
  // writes much to either never blocks), then waits for its end. True when it ended.
  bool ReadAllOutput(std::string* stdoutText, std::string* stderrText, int* exitCode = nullptr);

  const std::string& LastError() const { return m_Error; }

 private:
  void CloseFds();
  // Sends `signal` to the child, or with ownSession to its group while it is not gone.
  bool Signal(int signal);
  int m_Pid = 0;
  bool m_OwnSession = false;
  bool m_GroupGone = false;  // ownSession: the group was found without a live member
  int m_EndSignal = 0;
  int m_Stdout = -1;
  int m_Stderr = -1;
  bool m_StdoutEnded = false;
  bool m_Ended = false;
  int m_ExitCode = 0;
  std::string m_Error;
};

// The name of a signal for messages: "SIGSEGV (Segmentation fault)"; "signal <n>" for a
// number the system has no name for.
PLATFORM_EXPORT std::string SignalName(int signal);

// Sets the calling process to idle priority (nice 19); true on success.
PLATFORM_EXPORT bool SetOwnProcessIdle();
// getpid.
PLATFORM_EXPORT uint32_t CurrentProcessId();

}  // namespace platform
