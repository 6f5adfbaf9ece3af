#include "TARVENprocessor/Task.h"

#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"
#include "Platform/Text.h"

#include <cerrno>
#include <cstring>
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

namespace {

// What xdg-open's exit codes mean (xdg-utils documents them).
std::string OpenerFailure(int code, int signal)
{
    if (signal != 0)
        return "xdg-open was ended by the signal " + platform::SignalName(signal);
    std::string text = "xdg-open ended with the exit code " + std::to_string(code);
    switch (code) {
    case 1: return text + ": an error in its command line";
    case 2: return text + ": the file does not exist";
    case 3: return text + ": a tool it needs is missing";
    case 4: return text + ": the action failed, no application could open the file";
    default: return text;
    }
}

std::wstring Describe(int error)
{
    return platform::Utf8ToWide(std::strerror(error));
}

}  // namespace

std::wstring LogNotShownMessage(const std::string& reason, const std::wstring& logPath)
{
    return L"The log cannot be shown: no viewer could be started (" + platform::Utf8ToWide(reason) +
           L").\n\nThe log file is " + logPath;
}

DesktopOpener::DesktopOpener() = default;

DesktopOpener::~DesktopOpener()
{
    // The viewer it started belongs to the user now: it is let go, never ended.
    if (m_Process)
        m_Process->Release();
}

bool DesktopOpener::Start(const std::wstring& path, std::string& reason)
{
    const std::wstring opener = FindProgramOnPath(L"xdg-open");
    if (opener.empty()) {
        reason = "xdg-open was not found; it comes with the package xdg-utils";
        return false;
    }
    // The path is absolute, so it never reads as an option.
    std::wstring absolute = path;
    if (!platform::IsAbsolutePath(absolute)) {
        std::error_code unknown;
        absolute = platform::JoinPath(platform::PathFromUtf8(std::filesystem::current_path(unknown).string()), path);
    }
    m_Process = std::make_unique<platform::Process>();
    platform::ProcessOptions options;
    options.captureStdout = false;
    options.captureStderr = false;
    options.ownSession = true;
    if (!m_Process->Start(std::vector<std::wstring>{opener, absolute}, options)) {
        reason = m_Process->LastError();
        m_Process.reset();
        return false;
    }
    m_Watch.Restart();
    return true;
}

DesktopOpener::State DesktopOpener::Check(std::string& reason)
{
    if (!m_Process)
        return State::Failed;
    int code = 0;
    if (m_Process->Poll(&code)) {
        if (code == 0 && m_Process->EndSignal() == 0)
            return State::Opened;
        reason = OpenerFailure(code, m_Process->EndSignal());
        return State::Failed;
    }
    // Still running after a while: it waits for the viewer it started.
    return m_Watch.Milliseconds() >= static_cast<uint64_t>(kOpenerWait) ? State::Opened : State::Running;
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
    // The child and whatever it left running in its group end as after Abort.
    if (m_Process && m_Process->GroupAlive())
        m_Process->Terminate(kTerminateGrace);
    StopDraining();
    m_Process.reset();
    m_Openers.clear();
    if (m_Log) {
        std::fclose(m_Log);
        m_Log = nullptr;
        platform::DeleteFile(m_LogPath);
    }
}

std::wstring Task::GetName() { return m_Name; }

uint8_t Task::GetStatus()
{
    // A suspended child is not polled: it is Resume's to find it ended.
    if (m_Status != TaskSuspended && HasLiveProcess() && m_Process->Poll()) {
        m_ProcessOpen = false;
        PumpLog();
        // A child that posted "finished" and ended at once has its message waiting: it counts
        // before the end of the child decides anything.
        if (m_Status == TaskRunning && m_Host.deliverMessages)
            m_Host.deliverMessages();
        if (m_Status == TaskRunning) {
            int code = -1;
            m_Process->Poll(&code);
            // Without messages only the exit code can tell that the work was done.
            const bool succeeded = m_Host.childrenCannotReport && code == 0 && m_Process->EndSignal() == 0;
            m_Status = succeeded ? TaskFinished : TaskError;
            m_FinishTime = m_Host.Now();
        }
        RecordEnd();
    }
    CheckOpeners();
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

void Task::OpenLog()
{
    m_LogPath = platform::MakeTempFile(L"LOG_", {}, L".log");
    int error = errno;
    if (!m_LogPath.empty()) {
        m_Log = platform::OpenFile(m_LogPath, "ab");
        error = errno;
        if (!m_Log) {
            platform::DeleteFile(m_LogPath);
            m_LogPath.clear();
        }
    }
    if (m_Log)
        return;
    const std::wstring folder = platform::TempFolder();
    m_LogProblem = L"no log file can be made in " + folder + L" (" + Describe(error) + L")";
    m_Notices.push_back(L"No log file can be made in " + folder + L" (" + Describe(error) +
                        L"): tasks run without a log, and what they write is lost.");
}

void Task::FailToStart(const std::wstring& reason)
{
    if (m_Log)
        WriteLogLine("ERROR: " + platform::WideToUtf8(reason));
    else
        m_Notices.push_back(L"\"" + m_Name + L"\" could not start: " + reason);
    m_Status = TaskError;
    m_FinishTime = m_Host.Now();
}

bool Task::Start()
{
    if (m_Status != TaskPending)
        return false;

    const std::wstring program = platform::JoinPath(m_Host.programFolder, GetExecutable());
    m_Program = platform::FileNameOf(program);
    OpenLog();

    std::vector<std::wstring> argv{program, L"hwnd" + std::to_wstring(m_Host.window)};
    std::vector<std::wstring> arguments;
    std::wstring error;
    if (!GetArguments(arguments, error)) {
        FailToStart(error);
        return true;
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    m_Process = std::make_unique<platform::Process>();
    platform::ProcessOptions options;
    options.stderrToStdout = true;  // one pipe: the log keeps the order of both streams
    // A group of its own: Break, Abort and the end of the window reach all that it starts.
    options.ownSession = true;
    if (!m_Process->Start(argv, options)) {
        FailToStart(platform::Utf8ToWide(m_Process->LastError()));
        m_Process.reset();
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
    if (active && m_Process) {
        const bool open = HasLiveProcess();
        m_Process->Terminate(kTerminateGrace);
        PumpLog();
        {
            std::lock_guard<std::mutex> lock(m_LogLock);
            WriteLogLine("TARVENprocessor: the task was aborted.");
        }
        if (open) {
            m_ProcessOpen = false;
            m_FinishTime = m_Host.Now();
            RecordEnd();
        }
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
    if (!m_Log) {
        // A task that started without a log says why instead of doing nothing.
        m_ShowLogError = platform::WideToUtf8(m_LogProblem);
        return m_LogProblem.empty();
    }
    if (m_Host.openLog)
        return m_Host.openLog(m_LogPath, m_ShowLogError);
    auto opener = std::make_unique<DesktopOpener>();
    if (!opener->Start(m_LogPath, m_ShowLogError))
        return false;
    m_Openers.push_back(std::move(opener));
    return true;
}

void Task::CheckOpeners()
{
    for (auto it = m_Openers.begin(); it != m_Openers.end();) {
        std::string reason;
        const DesktopOpener::State state = (*it)->Check(reason);
        if (state == DesktopOpener::State::Running) {
            ++it;
            continue;
        }
        if (state == DesktopOpener::State::Failed) {
            std::lock_guard<std::mutex> lock(m_LogLock);
            m_Notices.push_back(LogNotShownMessage(reason, m_LogPath));
        }
        it = m_Openers.erase(it);
    }
}

std::vector<std::wstring> Task::TakeNotices()
{
    std::lock_guard<std::mutex> lock(m_LogLock);
    std::vector<std::wstring> notices;
    notices.swap(m_Notices);
    return notices;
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
    const size_t written = std::fwrite(data, 1, size, m_Log);
    int error = errno;
    const bool flushed = std::fflush(m_Log) == 0;
    if (written == size && flushed) {
        m_LastLogByte = data[size - 1];
        return;
    }
    if (flushed)
        error = errno;
    if (written == 0) {
        std::printf("%d", error);
        std::fflush(stdout);
    }
    // The child's last lines are where its errors are: a log cut short must not pass unseen.
    if (!m_LogIncomplete) {
        m_LogIncomplete = true;
        m_Notices.push_back(L"The log of \"" + m_Name + L"\" is incomplete: writing " + m_LogPath + L" failed (" +
                            Describe(error) + L"). What the task wrote after that is lost.");
    }
}

void Task::WriteLogLine(const std::string& text)
{
    const std::string line = (m_LastLogByte == '\n' ? "" : "\n") + text + "\n";
    WriteLog(line.data(), line.size());
}

void Task::RecordEnd()
{
    if (!m_Process)
        return;
    int code = -1;
    m_Process->Poll(&code);
    const std::string program = platform::WideToUtf8(m_Program);
    const int signal = m_Process->EndSignal();
    std::lock_guard<std::mutex> lock(m_LogLock);
    if (signal != 0)
        WriteLogLine("TARVENprocessor: " + program + " was ended by the signal " + platform::SignalName(signal) + ".");
    else if (code >= 0)
        WriteLogLine("TARVENprocessor: " + program + " ended with the exit code " + std::to_string(code) + ".");
    else
        WriteLogLine("TARVENprocessor: " + program + " ended; its exit code is unknown.");
}
