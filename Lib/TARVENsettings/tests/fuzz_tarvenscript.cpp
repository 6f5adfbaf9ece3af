// Fuzz target: a head-script text loaded from a file; what loads is saved and loaded again
// and must come back bit for bit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ScriptFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  static scripttest::TempDir dir;
  CTarvenScript script;
  if (!scripttest::LoadText(script, dir, std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const std::string saved = scripttest::SaveText(script, dir, true);
  CTarvenScript back;
  if (saved.empty() || !scripttest::LoadText(back, dir, saved) || back.GetOpCnt() != script.GetOpCnt()) std::abort();
  for (uint32_t i = 0; i < script.GetOpCnt(); ++i)
    if (!scripttest::SameOp(*script.GetOp(i), *back.GetOp(i))) std::abort();
  return 0;
}
