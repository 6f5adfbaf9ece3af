// Importing head scripts of many distinct positions into a project.
//
// Text head scripts of 10,000, 40,000 and 100,000 positions (a pan and tilt and a shot each,
// no two positions alike, so every shot becomes a tile of its own) are each imported by a
// process of its own under /usr/bin/time -v: wall time and peak memory. The sizes take turns
// round after round (three rounds unless --rounds=N); a script of one position gives the
// process's own memory (program, libraries). Ratios (BENCH-RATIO lines, medians):
//  - linearity: the time per shot at 100,000 positions over the time per shot at 10,000
//    (1 when the import is linear), each less the time of the one-position process (the
//    program's start and end);
//  - memory: the peak per shot at 100,000 positions (less the process's own) over the heap
//    bytes a shot's records hold in the project once imported (its tile, bracket, image and
//    path node with what they allocate themselves: the child counts them with mallinfo2).
//
//   bench_pano_script [--rounds=N]                 the benchmark
//   bench_pano_script --import FILE COUNT REPORT   one import (the child): exit 0 when the
//                      project holds COUNT tiles afterwards; writes the heap bytes the project
//                      holds then (more than before the import) into the file REPORT
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "Platform/Folders.h"
#include "Platform/Text.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

namespace {

int g_Rounds = 3;

// A text head script of n positions: a golden-angle walk in pan while the tilt climbs from
// -80 to 80 degrees, so that no two positions are alike.
bool WriteScript(const std::string& file, uint32_t n) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "TARVENSCRIPT 1\n");
  for (uint32_t k = 0; k < n; ++k)
    std::fprintf(f, "PANTILT %.6f %.6f\nSHOOT\n", std::fmod(k * 137.50776, 360.0),
                 n > 1 ? -80.0 + 160.0 * k / (n - 1) : 0.0);
  return std::fclose(f) == 0;
}

// Heap bytes in use (small and mapped chunks).
double HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return double(m.uordblks) + double(m.hblkhd);
}

int ImportOnce(const std::string& file, uint32_t expected, const std::string& report) {
  const std::wstring name = platform::Utf8ToWide(file);
  const double before = HeapBytes();
  TARVENPanoramaProject project;
  project.lens.focal_length = 18;
  project.sensor.dimension_x = 36;
  project.sensor.dimension_y = 24;
  project.camera.orientation = 1;
  if (!project.ImportTARVENscript(name.c_str(), 1)) return 1;
  if (project.GetItemCnt() != expected || project.path.GetItemCnt() != expected) return 2;
  FILE* f = std::fopen(report.c_str(), "w");
  if (!f) return 3;
  std::fprintf(f, "%.0f\n", HeapBytes() - before);
  return std::fclose(f) == 0 ? 0 : 3;
}

double ReadNumber(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  double v = -1;
  if (f) {
    if (std::fscanf(f, "%lf", &v) != 1) v = -1;
    std::fclose(f);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--import")
    return ImportOnce(argv[2], uint32_t(std::strtoul(argv[3], nullptr, 10)), argv[4]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) g_Rounds = std::max(1, std::atoi(a.c_str() + 9));
  }

  const std::vector<uint32_t> sizes = {1, 10000, 40000, 100000};
  benchcommon::ScratchFolder folder("bench_pano_script");
  std::vector<std::string> files;
  for (uint32_t n : sizes) {
    files.push_back(folder.path + "/positions-" + std::to_string(n) + ".txt");
    if (!WriteScript(files.back(), n)) {
      std::fprintf(stderr, "cannot write %s\n", files.back().c_str());
      return 1;
    }
  }
  const std::string self = platform::ProgramFolderUtf8() + "/bench_pano_script";

  std::vector<benchcommon::Side> sides(sizes.size());
  std::vector<double> held(sizes.size());  // heap bytes the project holds after the import
  const std::string report = folder.path + "/held.txt";
  const double loadBefore = benchcommon::LoadAverage();
  for (int round = 0; round < g_Rounds; ++round)
    for (size_t s = 0; s < sizes.size(); ++s) {
      const benchcommon::Run run =
          benchcommon::RunProcess({self, "--import", files[s], std::to_string(sizes[s]), report});
      held[s] = ReadNumber(report);
      if (!run.ok || held[s] < 0) {
        std::fprintf(stderr, "importing %u positions failed\n", sizes[s]);
        return 1;
      }
      sides[s].Add(run);
    }
  const double loadAfter = benchcommon::LoadAverage();

  std::printf("Head script import, %d rounds (median / min), load %.2f -> %.2f\n", g_Rounds, loadBefore, loadAfter);
  std::printf("%12s %12s %12s %12s %14s %16s %16s\n", "positions", "wall", "min", "peak", "us per shot",
              "peak bytes/shot", "held bytes/shot");
  const double ownMB = sides[0].MedianPeakMB();
  std::vector<double> perShot(sizes.size()), bytesPerShot(sizes.size()), heldPerShot(sizes.size());
  for (size_t s = 0; s < sizes.size(); ++s) {
    perShot[s] = (sides[s].MedianSeconds() - (s == 0 ? 0.0 : sides[0].MedianSeconds())) / sizes[s];
    bytesPerShot[s] = (sides[s].MedianPeakMB() - ownMB) * 1048576.0 / sizes[s];
    heldPerShot[s] = held[s] / sizes[s];
    std::printf("%12u %12s %12s %12s %14.2f %16.0f %16.0f\n", sizes[s],
                benchcommon::FormatSeconds(sides[s].MedianSeconds()).c_str(),
                benchcommon::FormatSeconds(sides[s].MinSeconds()).c_str(),
                benchcommon::FormatMB(sides[s].MedianPeakMB()).c_str(), perShot[s] * 1e6,
                s == 0 ? 0.0 : bytesPerShot[s], heldPerShot[s]);
  }

  benchcommon::RatioContext context;
  context.loadBefore = loadBefore;
  context.loadAfter = loadAfter;
  const size_t small = 1, large = sizes.size() - 1;
  benchcommon::PrintRatio(
      "pano-script-import-linearity", perShot[large] / perShot[small], 1.5,
      "head script import, time per shot at 100,000 positions over that at 10,000 (less the time of one "
      "position), median of " +
          std::to_string(g_Rounds) + " processes | " + benchcommon::FormatSeconds(sides[large].MedianSeconds()) +
          " | 10,000: " + benchcommon::FormatSeconds(sides[small].MedianSeconds()),
      context);
  char ours[64], records[64];
  std::snprintf(ours, sizeof ours, "%.0f bytes a shot at the peak", bytesPerShot[large]);
  std::snprintf(records, sizeof records, "records %.0f bytes a shot", heldPerShot[large]);
  benchcommon::PrintRatio("pano-script-import-memory", bytesPerShot[large] / heldPerShot[large], 1.5,
                          "head script import of 100,000 positions, peak memory per shot over the heap bytes a "
                          "shot's records hold | " +
                              std::string(ours) + " | " + records,
                          context);
  return 0;
}
