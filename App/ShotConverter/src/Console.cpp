/*
 * Routes the converter's messages: progress text reaches standard output only while the verbose
 * flag is on, while errors go to standard error whatever the flag says.
 */
#include "ShotConverter/Console.h"

#include <cstdarg>
#include <cstdio>

#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace {

bool g_Verbose = false;

void Print(FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  // Flushing each message shows unfinished lines such as "Native load attempt..." before the slow
  // work starts.
  std::fflush(stream);
}

}  // namespace

void SetVerbose(bool on) { g_Verbose = on; }
bool IsVerbose() { return g_Verbose; }

void Say(const char* format, ...) {
  if (!g_Verbose) return;
  va_list args;
  va_start(args, format);
  Print(stdout, platform::FormatV(format, args));
  va_end(args);
}

void SayAlways(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(stdout, platform::FormatV(format, args));
  va_end(args);
}

void ReportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(stderr, "ShotConverter: " + platform::FormatV(format, args) + "\n");
  va_end(args);
}

std::string Utf8(const wchar_t* text) { return text ? platform::WideToUtf8(text) : std::string(); }

// Infers a cause from the path as it stands after the failure; the last answer is merely what
// remains when no earlier test matches.
std::string DescribeWriteProblem(const wchar_t* path) {
  if (!path || !*path) return "no file name";
  const std::wstring_view p(path);
  if (platform::FolderExists(p)) return "it is a folder";
  const std::wstring folder = platform::FolderOf(p);
  if (!folder.empty() && !platform::FolderExists(std::wstring_view(folder))) return "its folder does not exist";
  return "permission denied or the disk is full";
}

// With an empty reason the path itself is examined, so the message still names a cause.
void ReportWriteFailure(const wchar_t* path, const std::string& reason) {
  ReportError("Could not write %s: %s.", Utf8(path).c_str(),
              (reason.empty() ? DescribeWriteProblem(path) : reason).c_str());
}
