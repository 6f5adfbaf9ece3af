#pragma once
// The converter's console: one process-wide verbose flag ("-v"), the two kinds of output
// lines, and the error lines. Every text is narrow UTF-8; numbers are formatted in the "C"
// numeric rules whatever the process locale.
//
// The exit code is 0 in every case, so an error is said on standard error in every run, as
// "ShotConverter: <text>" naming the file and what failed; the verbose lines of the commands
// stay as they are on standard output.
#include <string>

// The verbose flag, false at start.
void SetVerbose(bool on);
bool IsVerbose();

// printf-style line parts on standard output: Say only while verbose, SayAlways in any case.
// %s takes UTF-8; wide texts go through Utf8 first.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SayAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One error line on standard error, in any case: "ShotConverter: " + the text + "\n".
void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// UTF-8 of a wide text ("" for null).
std::string Utf8(const wchar_t* text);

// An output file could not be written: "Could not write <path>: <reason>." as an error line.
// The reason says what failed (the folder, the rights, the writer); without one, what the
// file system shows about the path.
void ReportWriteFailure(const wchar_t* path, const std::string& reason = {});
// Why an existing or new file at path cannot be written, from what the file system shows:
// "it is a folder", "its folder does not exist", "permission denied" or "the write failed".
std::string DescribeWriteProblem(const wchar_t* path);
