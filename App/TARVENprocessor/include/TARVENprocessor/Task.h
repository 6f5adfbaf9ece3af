// Task: one entry of the batch. It runs one outside command-line program as a child process,
// copies the child's console output into a private "LOG_" file, suspends, resumes and ends
// the child, and keeps the status, the start time and the (estimated) finish time.
//
// The child is started from an argument vector (never through a shell) as
//   <program folder>/<GetExecutable()>  hwnd<window>  <GetArguments()...>
// with /dev/null as standard input and one pipe that carries both its standard output and
// its standard error, in the order written. A thread of the task reads the pipe into the log
// as fast as the child writes, so a chatty child never waits for the window; the window's
// pumps take what has arrived since, so the log is complete whenever the task is asked.
// The child leads a session and process group of its own: Suspend stops and Resume continues
// everything it started; Abort and the destructor end all of it (SIGTERM, SIGKILL for what is
// left after kTerminateGrace). The log ends with a line that says how the child ended.
//
// Ownership: a task owns its child process (with its group), its pipe, its log file, its
// reading thread and the viewers it started for the log (which it lets go, never ends).
// Destroying a task ends the child's group, ends the thread and deletes the log file.
// Threads: a task is used from the one thread of the window (timer and messages); its own
// reading thread shares only the pipe and the log file with it, under a lock.
#pragma once

#include "BlockStoreMT/MemoryBlock.h"
#include "Platform/Messages.h"
#include "Platform/Time.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class Process;
}
class ProfileSettings;
class TaskDialogs;

enum TaskStatus : uint8_t {
    TaskPending = 0,
    TaskRunning = 1,
    TaskSuspended = 2,
    TaskFinished = 3,
    TaskError = 4,
};

// What the tasks need of the program around them. One per document; it outlives its tasks.
struct TaskHost {
    std::wstring programFolder;              // the children lie here
    platform::WindowHandle window = 0;       // the number written after "hwnd"
    TaskDialogs* dialogs = nullptr;          // the editing dialogs; null: no task can be edited
    ProfileSettings* settings = nullptr;     // the profile; null: the dialogs' defaults
    // The clock (local time); empty: platform::GetLocalTime.
    std::function<platform::LocalTime()> now;
    // Hands the child messages that wait now to the document; called before a task that
    // found its child ended decides that it failed. Empty: there are none.
    std::function<void()> deliverMessages;
    // Opens a log file in the desktop's viewer; false with the reason when no viewer could be
    // started. Empty: a DesktopOpener, whose result the task waits for without blocking.
    std::function<bool(const std::wstring& path, std::string& reason)> openLog;
    // True when the window has no message endpoint, so children cannot report: a child that
    // ends with the exit code 0 then counts as finished instead of failed.
    bool childrenCannotReport = false;

    platform::LocalTime Now() const;
};

// Opens a file in the desktop's application for it: xdg-open (found on PATH) in a session of
// its own, so that the viewer neither ends with this program nor gets its terminal's signals.
// Its result is waited for without blocking: Check tells when it failed (its exit code says
// why). An opener still running after kOpenerWait has started a viewer that it waits for: it
// counts as opened. A running opener is let go, never ended, when the object goes.
class DesktopOpener {
public:
    enum class State { Running, Opened, Failed };
    static constexpr int kOpenerWait = 10000;  // milliseconds

    DesktopOpener();
    ~DesktopOpener();
    DesktopOpener(const DesktopOpener&) = delete;
    DesktopOpener& operator=(const DesktopOpener&) = delete;

    // False with the reason when xdg-open is missing or cannot be started.
    bool Start(const std::wstring& path, std::string& reason);
    // Running until xdg-open has ended (or kOpenerWait has passed); Failed with the reason.
    State Check(std::string& reason);

private:
    std::unique_ptr<platform::Process> m_Process;
    platform::Stopwatch m_Watch;
};

// The message for a log that cannot be shown.
std::wstring LogNotShownMessage(const std::string& reason, const std::wstring& logPath);

// The absolute path of an executable file `name` in a folder of $PATH; empty when none.
std::wstring FindProgramOnPath(const std::wstring& name);

class Task : public CMemoryItem {
public:
    explicit Task(TaskHost& host);
    ~Task() override;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    virtual std::wstring GetName();
    // Polls the child when running (an ended child without its finished message makes the
    // task fail), pumps the log, returns the status.
    virtual uint8_t GetStatus();
    // Stores the status, pumps the log. Finished stamps the finish time, and so does error
    // when the task was not in error already: a failed task shows when it failed.
    virtual void SetStatus(uint8_t status);
    virtual uint32_t GetProcessId();
    // Stores the fraction done; while running, the finish estimate becomes
    // start + (now - start) / fraction (cleared for 0 or less). Pumps the log.
    virtual void SetProgress(double fraction);
    virtual double GetProgress();
    virtual platform::LocalTime GetStartTime();
    virtual platform::LocalTime GetFinishTime();
    virtual void SetTag(int32_t tag);
    // Only a pending task starts (false otherwise). True afterwards also when the child could
    // not be started: the task then reads error and its log says why.
    virtual bool Start();
    virtual bool Suspend();  // running -> suspended (SIGSTOP of the group); false in other states
    virtual bool Resume();   // suspended -> running (SIGCONT of the group); false in other states
    // running or suspended -> error: the child's group is ended (SIGTERM, then SIGKILL after
    // kTerminateGrace); always true.
    virtual bool Abort();
    virtual bool Edit();     // true when accepted; the base accepts without a dialog
    // Pumps, then opens the log when there is one. False when the task started but has no
    // log, or no viewer could be started (the reason is then GetShowLogError()); a viewer that
    // fails later is told by TakeNotices.
    virtual bool ShowLog();
    // The program file, relative to the program folder (or absolute).
    virtual std::wstring GetExecutable();
    // The child's own arguments, one element each. False with the reason when they cannot be
    // prepared (the task then ends in error without a child).
    virtual bool GetArguments(std::vector<std::wstring>& arguments, std::wstring& error);
    // Moves everything the child has written so far into the log file.
    virtual void PumpLog();

    // The log file ("" before the start).
    const std::wstring& GetLogPath() const { return m_LogPath; }
    virtual bool HasLog() const { return m_Log != nullptr; }
    // Why the last ShowLog could not show the log.
    const std::string& GetShowLogError() const { return m_ShowLogError; }
    int32_t GetTag() const { return m_Tag; }
    // What the operator must be told that the log cannot tell (taken once each): no log could
    // be made, the log is incomplete, a task without a log could not start, a viewer of the
    // log failed.
    std::vector<std::wstring> TakeNotices();

    // How long Abort and the destructor wait after SIGTERM before SIGKILL.
    static constexpr uint32_t kTerminateGrace = 2000;  // milliseconds

protected:
    TaskHost& m_Host;
    std::wstring m_Name = L"Dummy";

private:
    void OpenLog();
    // Writes into the log; the caller holds m_LogLock (or the reading thread does not run).
    void WriteLog(const char* data, size_t size);
    // A line of the window's own in the log, on a line of its own.
    void WriteLogLine(const std::string& text);
    // The line that says how the child ended.
    void RecordEnd();
    // The task ends in error before a child ran; the reason goes into the log, or to the
    // operator when there is no log.
    void FailToStart(const std::wstring& reason);
    void CheckOpeners();
    bool HasLiveProcess() const { return m_Process && m_ProcessOpen; }
    void DrainOutput();  // the reading thread
    void StopDraining();

    uint8_t m_Status = TaskPending;
    platform::LocalTime m_StartTime;
    platform::LocalTime m_FinishTime;
    double m_Progress = 0.0;
    int32_t m_Tag = 0;
    std::unique_ptr<platform::Process> m_Process;  // keeps the pipe for the task's life
    bool m_ProcessOpen = false;                    // the child has not been found ended
    uint32_t m_ProcessId = 0;
    std::wstring m_Program;  // the started program's file name, for the log's last line
    FILE* m_Log = nullptr;
    std::wstring m_LogPath;
    std::wstring m_LogProblem;  // why a started task has no log
    bool m_LogIncomplete = false;
    char m_LastLogByte = '\n';
    std::vector<std::wstring> m_Notices;
    std::string m_ShowLogError;
    std::vector<std::unique_ptr<DesktopOpener>> m_Openers;
    // Reads of the pipe with their writes into the log, and the notices.
    std::mutex m_LogLock;
    std::thread m_Drain;
    std::atomic<bool> m_StopDrain{false};
};

// The finish estimate: start + (now - start) / fraction, computed on the local times' own
// fields (as file times). All zero for fraction 0 or less, or when the result is no time.
platform::LocalTime EstimateFinish(const platform::LocalTime& start, const platform::LocalTime& now,
                                   double fraction);
