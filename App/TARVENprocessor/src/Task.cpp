#include "TARVENprocessor/Task.h"

#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"
#include "Platform/Text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

platform::LocalTime TaskHost::Now() const
{
    return now ? now() : platform::GetLocalTime();
}

std::wstring FindProgramOnPath(const std::wstring& name)
{
    const char* path = std::getenv("PATH");
    if (name.empty() || name.find(L'/') != std::wstring::npos || !path)
        return {};
    namespace fs = std::filesystem;
    const std::string_view folders(path);
    for (size_t start = 0;; ) {
        const size_t colon = folders.find(':', start);
        const std::string_view folder = folders.substr(start, colon == std::string_view::npos ? colon : colon - start);
        // Only absolute folders: a relative entry would make the current folder decide what runs.
        if (!folder.empty() && folder[0] == '/') {
            const std::wstring candidate = platform::JoinPath(platform::PathFromUtf8(std::string(folder)), name);
            std::error_code error;
            const fs::file_status status = fs::status(platform::PathToUtf8(candidate), error);
            if (!error && fs::is_regular_file(status) &&
                (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
                    fs::perms::none)
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    return {};
}

bool OpenWithDesktop(const std::wstring& path, std::string* reason)
{
    std::string ignored;
    std::string& why = reason ? *reason : ignored;
    // The launcher is looked up here, since setsid --fork returns before it runs it and would
    // report nothing when it is missing.
    const std::wstring opener = FindProgramOnPath(L"xdg-open");
    if (opener.empty()) {
        why = "xdg-open was not found; it comes with the package xdg-utils";
        return false;
    }
    // setsid --fork leaves the viewer in a session of its own, so it neither ends with this
    // program nor waits for it; the path is absolute, so it never reads as an option.
    std::wstring absolute = path;
    if (!platform::IsAbsolutePath(absolute)) {
        std::error_code unknown;
        absolute = platform::JoinPath(platform::PathFromUtf8(std::filesystem::current_path(unknown).string()), path);
    }
    platform::Process launcher;
    platform::ProcessOptions options;
    options.captureStdout = false;
    options.captureStderr = false;
    if (!launcher.Start(std::vector<std::wstring>{L"/usr/bin/setsid", L"--fork", opener, absolute}, options)) {
        why = launcher.LastError();
        return false;
    }
    int code = 0;
    if (!launcher.Wait(5000, &code)) {
        why = "setsid did not return";
        return false;
    }
    if (code != 0) {
        why = "setsid ended with the code " + std::to_string(code);
        return false;
    }
    return true;
}

platform::LocalTime EstimateFinish(const platform::LocalTime& start, const platform::LocalTime& now,
                                   double fraction)
{
    platform::LocalTime none;
    if (!(fraction > 0.0))
        return none;
    // The local times' fields are taken as they are (as the original arithmetic on their file
    // time form does), so a time zone's rules play no part.
    uint64_t startTicks = 0, nowTicks = 0;
    if (!platform::SystemTimeToFileTime(start, startTicks) || !platform::SystemTimeToFileTime(now, nowTicks))
        return none;
    const double elapsed = static_cast<double>(nowTicks - startTicks);
    const double total = elapsed / fraction;
    // A clock set back (elapsed wraps) or a tiny fraction give no time that can be shown.
    if (!std::isfinite(total) || total >= 9.2e18 || static_cast<double>(startTicks) + total >= 9.2e18)
        return none;
    platform::LocalTime finish;
    if (!platform::FileTimeToSystemTime(startTicks + static_cast<uint64_t>(total), finish))
        return none;
    return finish;
}

Task::Task(TaskHost& host) : m_Host(host) {}

Task::~Task()
{
    StopDraining();
    // A child that still runs is killed and reaped with its process object.
    m_Process.reset();
    if (m_Log) {
        std::fclose(m_Log);
        m_Log = nullptr;
        platform::DeleteFile(m_LogPath);
    }
}

std::wstring Task::GetName() { return m_Name; }

uint8_t Task::GetStatus()
{
    if (m_Status == TaskRunning && HasLiveProcess() && m_Process->Poll()) {
        m_ProcessOpen = false;
        PumpLog();
        // A child that posted "finished" and ended at once has its message waiting: it counts
        // before the end of the child decides anything.
        if (m_Host.deliverMessages)
            m_Host.deliverMessages();
        if (m_Status == TaskRunning) {
            m_Status = TaskError;
            m_FinishTime = m_Host.Now();
        }
    }
    PumpLog();
    return m_Status;
}

void Task::SetStatus(uint8_t status)
{
    // An error replaces the running estimate with the time of the failure.
    if (status == TaskFinished || (status == TaskError && m_Status != TaskError))
        m_FinishTime = m_Host.Now();
    m_Status = status;
    PumpLog();
}

uint32_t Task::GetProcessId() { return m_ProcessId; }

void Task::SetProgress(double fraction)
{
    m_Progress = fraction;
    if (m_Status == TaskRunning)
        m_FinishTime = EstimateFinish(m_StartTime, m_Host.Now(), fraction);
    PumpLog();
}

double Task::GetProgress() { return m_Progress; }
platform::LocalTime Task::GetStartTime() { return m_StartTime; }
platform::LocalTime Task::GetFinishTime() { return m_FinishTime; }
void Task::SetTag(int32_t tag) { m_Tag = tag; }

bool Task::Start()
{
    if (m_Status != TaskPending)
        return false;

    const std::wstring program = platform::JoinPath(m_Host.programFolder, GetExecutable());
    m_LogPath = platform::MakeTempFile(L"LOG_", {}, L".log");
    if (!m_LogPath.empty())
        m_Log = platform::OpenFile(m_LogPath, "ab");

    std::vector<std::wstring> argv{program, L"hwnd" + std::to_wstring(m_Host.window)};
    std::vector<std::wstring> arguments;
    std::wstring error;
    if (!GetArguments(arguments, error)) {
        const std::string line = "ERROR: " + platform::WideToUtf8(error) + "\n";
        WriteLog(line.data(), line.size());
        m_Status = TaskError;
        m_FinishTime = m_Host.Now();
        return true;
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    m_Process = std::make_unique<platform::Process>();
    platform::ProcessOptions options;
    options.stderrToStdout = true;  // one pipe: the log keeps the order of both streams
    if (!m_Process->Start(argv, options)) {
        const std::string line = "ERROR: " + m_Process->LastError() + "\n";
        WriteLog(line.data(), line.size());
        m_Process.reset();
        m_Status = TaskError;
        m_FinishTime = m_Host.Now();
        return true;
    }
    m_ProcessOpen = true;
    m_ProcessId = static_cast<uint32_t>(m_Process->Pid());
    m_Status = TaskRunning;
    m_Progress = 0.0;
    m_StartTime = m_Host.Now();
    m_Drain = std::thread([this] { DrainOutput(); });
    return true;
}

bool Task::Suspend()
{
    if (m_Status != TaskRunning || !HasLiveProcess())
        return false;
    m_Process->Suspend();  // a child that has just ended is found by the next poll after Resume
    m_Status = TaskSuspended;
    PumpLog();
    return true;
}

bool Task::Resume()
{
    if (m_Status != TaskSuspended || !HasLiveProcess())
        return false;
    m_Process->Resume();
    m_Status = TaskRunning;
    PumpLog();
    return true;
}

bool Task::Abort()
{
    const bool active = m_Status == TaskRunning || m_Status == TaskSuspended;
    if (active && HasLiveProcess()) {
        m_Process->Kill();
        m_Process->Wait(2000);  // SIGKILL ends a stopped child too; reap it at once
        m_ProcessOpen = false;
        m_FinishTime = m_Host.Now();
    }
    PumpLog();
    if (m_Process) {
        std::lock_guard<std::mutex> lock(m_LogLock);
        std::string dropped;
        m_Process->ReadStdout(dropped);
    }
    if (active) {
        m_Progress = 0.0;
        m_Status = TaskError;
    }
    return true;
}

bool Task::Edit() { return true; }

bool Task::ShowLog()
{
    PumpLog();
    m_ShowLogError.clear();
    if (!m_Log)
        return true;
    return m_Host.openLog ? m_Host.openLog(m_LogPath, m_ShowLogError) : OpenWithDesktop(m_LogPath, &m_ShowLogError);
}

std::wstring Task::GetExecutable() { return L"DummyProc"; }

bool Task::GetArguments(std::vector<std::wstring>& arguments, std::wstring&)
{
    arguments.clear();
    return true;
}

void Task::PumpLog()
{
    if (!m_Process)
        return;
    // What the reading thread has not taken yet: the log is complete up to now. The bound
    // keeps a child that writes without pause from holding the window here.
    constexpr size_t kMaxPerPump = size_t(16) << 20;
    std::lock_guard<std::mutex> lock(m_LogLock);
    std::string chunk;
    m_Process->ReadStdout(chunk, kMaxPerPump);
    WriteLog(chunk.data(), chunk.size());
}

void Task::DrainOutput()
{
    // Waits on the pipe rather than on a clock, so the child writes at its own pace; it ends
    // when every writer has closed the pipe, or when the task stops it.
    constexpr size_t kChunk = size_t(1) << 20;
    std::string chunk;
    while (!m_StopDrain.load()) {
        if (!m_Process->WaitForStdout(100))
            continue;
        std::lock_guard<std::mutex> lock(m_LogLock);
        chunk.clear();
        m_Process->ReadStdout(chunk, kChunk);
        WriteLog(chunk.data(), chunk.size());
        if (m_Process->StdoutEnded())
            return;
    }
}

void Task::StopDraining()
{
    if (!m_Drain.joinable())
        return;
    m_StopDrain = true;
    m_Drain.join();
}

void Task::WriteLog(const char* data, size_t size)
{
    if (!m_Log || size == 0)
        return;
    if (std::fwrite(data, 1, size, m_Log) == 0) {
        std::printf("%d", errno);
        std::fflush(stdout);
    }
    std::fflush(m_Log);
}
