#pragma once
// The file form of the kernel table, and whether the module's table is present.
#include <cstdio>
#include <vector>

namespace scalespace {

struct KernelTableData {
  double step = 0, range = 0;
  std::vector<double> values;  // ceil(range / step) + 1 entries
};

// Reads a table file: step, range, then the entries, one number per line. False when the file
// cannot be opened, ends early, holds a line that is no finite number, or its step and range
// are not positive or give more than 2^24 entries.
bool ReadKernelTableFile(const char* path, KernelTableData& table);
// The same from an open stream (read from its position on; not closed).
bool ReadKernelTableFile(FILE* file, KernelTableData& table);

// One line holding one finite number (blanks around it allowed, CR LF or LF), as "%Lf" scans
// it; false at the end of the file, for a line of more than 255 characters, and for a line
// that holds anything else.
bool ReadFiniteNumber(FILE* file, double& value);

// Whether the module's table has been loaded or built in this process.
bool KernelTablePresent();

}  // namespace scalespace
