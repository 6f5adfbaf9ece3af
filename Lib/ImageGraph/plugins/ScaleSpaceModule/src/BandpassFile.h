#pragma once
// The cache file of a band-pass kernel: the tap count n x n on the first line, then the taps,
// one per line (CR LF or LF).
#include <cstddef>
#include <cstdio>
#include <vector>

namespace scalespace {

enum class BandpassFile {
  Missing,      // cannot be opened
  SizeDiffers,  // a tap count other than the expected one
  Unusable,     // ends early, or a line that is no finite number
  Read,         // `taps` holds the expected count of taps
};

BandpassFile ReadBandpassFile(const char* path, size_t expected, std::vector<double>& taps);
// The same from an open stream (Missing for null; the stream is not closed).
BandpassFile ReadBandpassFile(FILE* file, size_t expected, std::vector<double>& taps);

}  // namespace scalespace
