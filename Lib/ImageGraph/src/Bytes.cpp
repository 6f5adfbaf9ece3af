/*
 * Keeps a per-thread count of nested reads and prints formatted text to standard output.
 */
#include "Bytes.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "ImageGraph/PictureProcessMaster.h"
#include "Platform/Numbers.h"

namespace imagegraph {

namespace {
thread_local uint32_t t_Nesting = 0;
}

// The count rises even past the limit, because the destructor lowers it in either case.
NestingGuard::NestingGuard() : m_Ok(++t_Nesting <= PictureProcessMaster::kMaxNesting) {}
NestingGuard::~NestingGuard() { --t_Nesting; }

void Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = platform::FormatV(format, args);
  va_end(args);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace imagegraph
