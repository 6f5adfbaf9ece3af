// Console lines and task messages of ScanPrep.
//
// One process-wide state, used only by the main thread. Progress goes to the notify window
// as WM_TASK_PROGRESS with the percent of the whole task; the console gets
// "Progress: %.02lf" lines with the fraction done at the end of every sub-step.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t WM_TASK_PROGRESS = 0x8000;  // WM_APP
inline constexpr uint32_t WM_TASK_FINISHED = 0x8001;  // WM_APP + 1
inline constexpr uint32_t WM_TASK_ERROR = 0x8002;     // WM_APP + 2

struct ProgressState {
    uint32_t notifyWindow = 0;  // 0: nothing is posted
    uint32_t processId = 0;
    uint32_t stepTotal = 1;
    uint32_t step = 1;
    uint32_t subStepTotal = 1;
    uint32_t subStep = 0;
};

ProgressState& Progress();

// Resets the state (steps 1 of 1, sub-steps 0 of 1) with the given window and this process id.
void InitProgress(uint32_t notifyWindow);

struct ScanPrepCommandLine;
// Sets the notify window from the "hwnd" argument (0: none) and the own process id.
void ParseNotifyWindow(const ScanPrepCommandLine& commandLine);

void PrintMessage(const std::wstring& text);
void PrintMessage(const char* utf8);
void PrintError(const std::wstring& text);
void PrintError(const char* utf8);
// printf-style forms of the two (numbers under the "C" rules).
void PrintMessageF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The error line of a memory block that could not get its storage: when the temporary folder,
// where the blocks are swapped, is full or cannot be used, that is said with the folder's
// name; otherwise `otherwise` is printed. The recorded cause is cleared.
void PrintStorageError(const char* otherwise);

// An error line that names the file and the reason: "<text>: <path> (<reason>)." (a full stop
// that ends text is left out), so that the operator knows which file and what to do.
void PrintFileError(const char* text, const std::wstring& path, const std::string& reason);
// Why nothing could be written at `path`, for that line: it is a folder, its folder does not
// exist or is no folder, the disk is full, the folder takes no new files, or the system's
// text of `error` (the errno of the failure; 0 when not known).
std::string DescribeWriteFailure(const std::wstring& path, int error);

// A size of files or a drive in the unit that shows it: "512 bytes", "65.5 KB", "4.2 MB",
// "1.3 GB", "2.0 TB" (units of 1000).
std::string ByteSize(double bytes);

void SetStepTotal(uint32_t total);
// Each step sets the number of its sub-steps and where it starts counting.
void BeginSubSteps(uint32_t total, uint32_t current);

void NextStep();
void PostStepProgress();
void NextSubStep();
void PostSubStepProgress(double fraction);
void PostSubStepRatio(uint32_t done, uint32_t total);
void PostSubStepRatio(uint64_t done, uint64_t total);
void FinishSubStep();
void ReportTaskFinished();
void PostTaskError();

// The percent posted for the current step / for a fraction of the current sub-step, and the
// fraction of the "Progress:" line (exposed for tests).
int32_t StepPercent(const ProgressState& state);
int32_t SubStepPercent(const ProgressState& state, double fraction);
double SubStepDoneFraction(const ProgressState& state);
