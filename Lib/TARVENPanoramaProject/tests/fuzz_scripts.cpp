// Fuzz target: the head-script readers. The input is read as a binary script from memory and
// imported, and as a script file of either kind (told apart by its first bytes). Imports run
// into a project without sensor (the shots are collected and checked, no tiles made) and,
// when the script shoots only a few times, into one with a sensor.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "BlockStoreMT/MemBlockDesc.h"
#include "DynStream/DynStream.h"
#include "Platform/Text.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"
#include "TARVENsettings/TarvenScript.h"

namespace {

constexpr uint64_t kFewShots = 24;

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// At most how many shots the binary script's actions can give.
uint64_t BinaryShotBound(TARVENscriptXP& s) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < s.GetItemCnt(); ++i) {
    const uint8_t* r = s.GetOp(i)->record;
    n += r[0] == 2 ? 1 : r[0] == 3 ? Be16(r + 17) : r[0] == 4 ? 2 * uint64_t(Be16(r + 17)) + 1 : 0;
  }
  return n;
}

uint64_t TextShotBound(CTarvenScript& s) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < s.GetOpCnt(); ++i) {
    const CTarvenScript::op& o = *s.GetOp(i);
    switch (o.kind) {
      case CTarvenScript::kind_shoot: case CTarvenScript::kind_sequence_shot: n += 1; break;
      case CTarvenScript::kind_row: n += o.value2.u; break;
      case CTarvenScript::kind_helix: n += uint64_t(o.value2.u) * o.value3.u + 1; break;
      default: break;
    }
  }
  return n;
}

void UseSensor(TARVENPanoramaProject& p) {
  p.lens.focal_length = 18;
  p.sensor.dimension_x = 36;
  p.sensor.dimension_y = 24;
}

std::string TempFile() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/scriptfuzz-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;

  MemBlockDesc block;
  block.Create(data, int64_t(size));
  TARVENscriptXP xp;
  if (xp.Load(&block)) {
    TARVENPanoramaProject bare;
    bare.ImportXPscript(&xp, 1);
    if (BinaryShotBound(xp) <= kFewShots) {
      TARVENPanoramaProject p;
      UseSensor(p);
      p.ImportXPscript(&xp, 2);
      p.ComputePath(8);
    }
    MemBlockDesc saved;
    xp.Save(&saved);
  }

  static const std::string file = TempFile();
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  const std::wstring name = platform::Utf8ToWide(file);
  TARVENPanoramaProject bare;
  bare.ImportTARVENscript(name.c_str(), 1);
  CTarvenScript text;
  if (dyn_stream* in = dyn_wfopen(name.c_str(), L"rb")) {
    const bool loaded = text.Load(in, nullptr);
    dyn_fclose(in);
    if (loaded && TextShotBound(text) <= kFewShots) {
      TARVENPanoramaProject p;
      UseSensor(p);
      p.ImportTARVENscript(name.c_str(), 0);
      p.ExportTARVENscript(&text, true);
    }
  }
  return 0;
}
