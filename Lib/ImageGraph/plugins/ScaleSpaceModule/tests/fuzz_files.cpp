// Fuzz target: the two cache files of the scale-space module read from arbitrary bytes. The
// first byte chooses the reader ('T' the kernel table, anything else a band-pass kernel of
// 3 x 3 taps); the rest is the file.
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "BandpassFile.h"
#include "KernelTableFile.h"
#include "PluginCommon/Kernels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<char> bytes(data + 1, data + size);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
  if (!file) return 0;
  if (data[0] == 'T') {
    scalespace::KernelTableData table;
    if (scalespace::ReadKernelTableFile(file, table)) {
      if (table.values.size() != igplugin::TableEntryCount(table.step, table.range)) std::abort();
      for (double v : table.values)
        if (!std::isfinite(v)) std::abort();
    }
  } else {
    std::vector<double> taps;
    const scalespace::BandpassFile result = scalespace::ReadBandpassFile(file, 9, taps);
    if ((result == scalespace::BandpassFile::Read) != (taps.size() == 9)) std::abort();
  }
  std::fclose(file);
  return 0;
}
