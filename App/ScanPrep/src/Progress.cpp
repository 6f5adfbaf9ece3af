#include "ScanPrep/Progress.h"

#include "ScanPrep/CommandLine.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Messages.h"
#include "Platform/Numbers.h"
#include "Platform/Paths.h"
#include "Platform/RegularFile.h"
#include "Platform/Text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace {

ProgressState g_State;
// The percent last posted: a progress message that would repeat it is left out, so that
// thousands of per-record updates do not fill the window's queue (where a full queue would
// drop the finished message).
int64_t g_LastPercent = -1;

// Percent for the window: truncated toward zero and kept within 0..100 (a fraction outside
// 0..1, or a NaN from a caller, must not turn into an arbitrary number).
int32_t ToPercent(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 100.0)
        return 100;
    return static_cast<int32_t>(value);
}

// The notify window's endpoint file: a failed post to an endpoint that exists found its
// queue full.
std::string g_EndpointPath;

// Posts without waiting for the window. The messages that end a step or the task must not
// be lost to a full queue while the window is still there: they are tried again for up to
// retryMs while the endpoint exists.
void Post(uint32_t message, int64_t lParam, int retryMs = 0)
{
    if (g_State.notifyWindow == 0)
        return;
    if (message == WM_TASK_PROGRESS) {
        if (lParam == g_LastPercent)
            return;
        g_LastPercent = lParam;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryMs);
    while (!platform::PostMessage(g_State.notifyWindow, message, g_State.processId, lParam)) {
        struct stat st;
        if (g_EndpointPath.empty() || stat(g_EndpointPath.c_str(), &st) != 0 ||
            std::chrono::steady_clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void PrintLine(const char* prefix, const std::string& text)
{
    std::printf("%s%s\n", prefix, text.c_str());
    std::fflush(stdout);
}

}  // namespace

ProgressState& Progress()
{
    return g_State;
}

void InitProgress(uint32_t notifyWindow)
{
    g_State = ProgressState();
    g_LastPercent = -1;
    g_State.notifyWindow = notifyWindow;
    g_State.processId = static_cast<uint32_t>(getpid());
    g_EndpointPath.clear();
    if (notifyWindow != 0) {
        const std::string folder = platform::MessageFolder();
        if (!folder.empty())
            g_EndpointPath = folder + "/msg-" + std::to_string(notifyWindow);
    }
}

void ParseNotifyWindow(const ScanPrepCommandLine& commandLine)
{
    InitProgress(FindNotifyWindow(commandLine));
}

void PrintMessage(const std::wstring& text)
{
    PrintLine("", platform::WideToUtf8(text));
}

void PrintMessage(const char* utf8)
{
    PrintLine("", utf8);
}

void PrintError(const std::wstring& text)
{
    PrintLine("ERROR: ", platform::WideToUtf8(text));
}

void PrintError(const char* utf8)
{
    PrintLine("ERROR: ", utf8);
}

void PrintMessageF(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = platform::FormatV(format, args);
    va_end(args);
    PrintLine("", text);
}

void PrintErrorF(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = platform::FormatV(format, args);
    va_end(args);
    PrintLine("ERROR: ", text);
}

void PrintStorageError(const char* otherwise)
{
    const MemBlockFailure why = MemBlockLastFailure();
    MemBlockClearFailure();
    if (why == MemBlockFailure::TempFolderFull)
        PrintError(L"The temporary folder is full: " + platform::TempFolder());
    else if (why == MemBlockFailure::TempFolderUnusable)
        PrintError(L"The temporary folder cannot be used: " + platform::TempFolder());
    else
        PrintError(otherwise);
}

void PrintFileError(const char* text, const std::wstring& path, const std::string& reason)
{
    std::string line = text;
    if (!line.empty() && line.back() == '.')
        line.pop_back();
    PrintLine("ERROR: ", line + ": " + platform::WideToUtf8(path) + " (" + reason + ").");
}

std::string DescribeWriteFailure(const std::wstring& path, int error)
{
    if (platform::FolderExists(path))
        return "it is a folder";
    std::wstring folder = platform::FolderOf(path);
    if (folder.empty())
        folder = L".";
    if (!platform::PathExists(folder))
        return "the folder " + platform::WideToUtf8(folder) + " does not exist";
    if (!platform::FolderExists(folder))
        return platform::WideToUtf8(folder) + " is not a folder";
    // The failure's own error decides; the free space is asked only when there is none (a
    // file system without space of its own, /proc or /sys, has none free either).
    const std::string name = platform::WideToUtf8(folder);
    if (error == ENOSPC || error == EDQUOT)
        return "the disk is full";
    if (error == EACCES || error == EPERM)
        return "the folder " + name + " takes no new files (permission denied)";
    if (error == EROFS)
        return "the folder " + name + " lies on a read-only file system";
    if (error == ENOENT)  // the folder is there, but no file can be made in it (/proc)
        return "the folder " + name + " takes no new files";
    if (error != 0)
        return platform::DescribeOpenError(error);
    uint64_t free = 0;
    if (platform::FreeDiskSpace(folder, free) && free == 0)
        return "the disk is full";
    return "the write failed";
}

std::string ByteSize(double bytes)
{
    if (bytes < 999.5)
        return platform::Format("%.0f bytes", bytes);
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = bytes / 1000.0;
    size_t unit = 0;
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return platform::Format("%.1f %s", value, units[unit]);
}

void SetStepTotal(uint32_t total)
{
    g_State.stepTotal = total;
}

void BeginSubSteps(uint32_t total, uint32_t current)
{
    g_State.subStepTotal = total;
    g_State.subStep = current;
}

void NextStep()
{
    if (g_State.step < g_State.stepTotal)
        ++g_State.step;
}

void NextSubStep()
{
    if (g_State.subStep < g_State.subStepTotal)
        ++g_State.subStep;
}

int32_t StepPercent(const ProgressState& s)
{
    if (s.stepTotal == 0)
        return 0;
    return ToPercent(static_cast<double>(s.step) / s.stepTotal * 100.0);
}

int32_t SubStepPercent(const ProgressState& s, double fraction)
{
    if (s.stepTotal == 0 || s.subStepTotal == 0)
        return 0;
    // Before the first NextSubStep of a step the sub-step is 0: count it as the start.
    const double sub = s.subStep > 0 ? s.subStep - 1.0 : 0.0;
    const double step = s.step > 0 ? s.step - 1.0 : 0.0;
    return ToPercent(((sub + fraction) / s.subStepTotal + step) / s.stepTotal * 100.0);
}

double SubStepDoneFraction(const ProgressState& s)
{
    if (s.stepTotal == 0 || s.subStepTotal == 0)
        return 0.0;
    const double step = s.step > 0 ? s.step - 1.0 : 0.0;
    return (static_cast<double>(s.subStep) / s.subStepTotal + step) / s.stepTotal;
}

void PostStepProgress()
{
    Post(WM_TASK_PROGRESS, StepPercent(g_State), 250);
}

void PostSubStepProgress(double fraction)
{
    Post(WM_TASK_PROGRESS, SubStepPercent(g_State, fraction));
}

void PostSubStepRatio(uint32_t done, uint32_t total)
{
    PostSubStepProgress(total ? static_cast<double>(done) / total : 0.0);
}

void PostSubStepRatio(uint64_t done, uint64_t total)
{
    PostSubStepProgress(total ? static_cast<double>(done) / static_cast<double>(total) : 0.0);
}

void FinishSubStep()
{
    PostSubStepProgress(1.0);
    // Not flushed: the next message line carries it out.
    std::fputs(platform::Format("Progress: %.02lf\n", SubStepDoneFraction(g_State)).c_str(), stdout);
}

void ReportTaskFinished()
{
    PrintMessage("Task successfully finished");
    Post(WM_TASK_FINISHED, 0, 3000);
}

void PostTaskError()
{
    Post(WM_TASK_ERROR, 0, 3000);
}
