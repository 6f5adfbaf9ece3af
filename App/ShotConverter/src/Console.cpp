#include "ShotConverter/Console.h"

#include <cstdarg>
#include <cstdio>

#include "Platform/Numbers.h"
#include "Platform/Text.h"

namespace {

bool g_Verbose = false;

void Print(const char* format, va_list args) {
  const std::string text = platform::FormatV(format, args);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

void SetVerbose(bool on) { g_Verbose = on; }
bool IsVerbose() { return g_Verbose; }

void Say(const char* format, ...) {
  if (!g_Verbose) return;
  va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
}

void SayAlways(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
}

std::string Utf8(const wchar_t* text) { return text ? platform::WideToUtf8(text) : std::string(); }

void ReportWriteFailure(const wchar_t* path) { SayAlways("Could not write %s.\n", Utf8(path).c_str()); }
