// Fuzz target of what the converter reads from outside files itself. The first byte picks:
//  0: a calibration file, whose response curves are read into tables and merged as "-unifycrc"
//     merges them;
//  1: a grey picture (width and height from the next two bytes, then the pixels), searched
//     for a target.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Text.h"
#include "ShotConverter/CurveTools.h"
#include "ShotConverter/TargetFinder.h"
#include "TARVENcalib/TarvenCalib.h"

namespace {

struct Folder {
  std::string path;
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/shotconverter-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    path = mkdtemp(buffer.data()) ? buffer.data() : "/tmp";
  }
  ~Folder() {
    unlink((path + "/in.tmc").c_str());
    rmdir(path.c_str());
  }
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

void Curves(const uint8_t* data, size_t size) {
  const std::string in = TheFolder().path + "/in.tmc";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  CTarvenCalib document;
  if (!document.Load(platform::Utf8ToWide(in).c_str())) document.Clear();
  std::vector<CTarvenCalib*> documents = {&document, &document};
  std::vector<double> merged;
  for (uint8_t channel : kChannelCodes) MedianCurve(documents, channel, merged);
}

void Target(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint32_t w = 1 + data[0] % 48, h = 1 + data[1] % 48;
  std::vector<uint8_t> grey(size_t(w) * h, 0);
  for (size_t i = 0; i < grey.size() && i + 2 < size; ++i) grey[i] = data[i + 2];
  double x = 0, y = 0;
  FindTarget(grey.data(), w, h, &x, &y);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The target finder's result lines are exercised, not shown.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0)
    Curves(data + 1, size - 1);
  else
    Target(data + 1, size - 1);
  return 0;
}
