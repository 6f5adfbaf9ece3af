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
//
// Ownership: a task owns its child process, its pipe, its log file and its reading thread.
// Destroying a task kills a child that still runs, ends the thread and deletes the log file.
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
    // started. Empty: OpenWithDesktop.
    std::function<bool(const std::wstring& path, std::string& reason)> openLog;

    platform::LocalTime Now() const;
};

// Opens a file in the desktop's application for it (xdg-open, found on PATH), detached from
// this program so that the viewer outlives it. True when the launcher was started; false
// with the reason (xdg-open missing, the launcher failing) otherwise.
bool OpenWithDesktop(const std::wstring& path, std::string* reason = nullptr);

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
    virtual bool Suspend();  // running -> suspended (SIGSTOP); false in other states
    virtual bool Resume();   // suspended -> running (SIGCONT); false in other states
    virtual bool Abort();    // running or suspended -> error (SIGKILL); always true
    virtual bool Edit();     // true when accepted; the base accepts without a dialog
    // Pumps, then opens the log when there is one. False only when there is a log and no
    // viewer could be started (the reason is then GetShowLogError()).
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
    // Why the last ShowLog could not start a viewer.
    const std::string& GetShowLogError() const { return m_ShowLogError; }
    int32_t GetTag() const { return m_Tag; }

protected:
    TaskHost& m_Host;
    std::wstring m_Name = L"Dummy";

private:
    void WriteLog(const char* data, size_t size);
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
    FILE* m_Log = nullptr;
    std::wstring m_LogPath;
    std::string m_ShowLogError;
    std::mutex m_LogLock;  // reads of the pipe with their writes into the log
    std::thread m_Drain;
    std::atomic<bool> m_StopDrain{false};
};

// The finish estimate: start + (now - start) / fraction, computed on the local times' own
// fields (as file times). All zero for fraction 0 or less, or when the result is no time.
platform::LocalTime EstimateFinish(const platform::LocalTime& start, const platform::LocalTime& now,
                                   double fraction);
