#pragma once
// The converter's console: one process-wide verbose flag ("-v") and the two kinds of output
// lines. Every text goes to standard output as narrow UTF-8; numbers are formatted in the "C"
// numeric rules whatever the process locale.
#include <string>

// The verbose flag, false at start.
void SetVerbose(bool on);
bool IsVerbose();

// printf-style line parts: Say only while verbose, SayAlways in any case. %s takes UTF-8;
// wide texts go through Utf8 first.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SayAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));

// UTF-8 of a wide text ("" for null).
std::string Utf8(const wchar_t* text);

// An output file could not be written: "Could not write %s.\n", in any case, since the exit
// code stays 0 and the missing file is all a caller would otherwise see.
void ReportWriteFailure(const wchar_t* path);
