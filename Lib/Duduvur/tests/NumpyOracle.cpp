/*
 * Runs numpy scripts in a child interpreter to give tests independent reference values. NumpyArray
 * and NumpyMatrix turn doubles into script text; RunNumpy writes the script to a fresh temporary
 * directory, runs it and parses the printed numbers. NumpyAvailable probes that same path with a
 * one-line script.
 */
#include "NumpyOracle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace duduvur_test {

namespace {
constexpr const char* kPython = "/usr/bin/python3";

std::string Format(double v) {
  // 17 significant digits bring a finite double back unchanged when Python parses the text.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
}  // namespace

bool NumpyAvailable() {
  static const bool available = [] {
    if (access(kPython, X_OK) != 0) return false;
    std::vector<double> v;
    // Running a script also proves that numpy imports, since RunNumpy puts the import in front.
    return RunNumpy("print(1.0)", v) && v.size() == 1 && v[0] == 1.0;
  }();
  return available;
}

bool RunNumpy(const std::string& script, std::vector<double>& values) {
  values.clear();
  char dir[] = "/tmp/duduvur_numpy_XXXXXX";
  if (!mkdtemp(dir)) return false;
  const std::string path = std::string(dir) + "/oracle.py";
  {
    std::ofstream f(path);
    f << "import numpy as np\n"
         "def out(*arrs):\n"
         "    print(' '.join(repr(float(v)) for a in arrs for v in np.ravel(a)))\n"
      << script << "\n";
  }
  // The command holds only our own fixed interpreter path and the mkdtemp path.
  const std::string command = std::string(kPython) + " '" + path + "' 2>&1";
  // Error output shares the pipe, so a warning text stops the parser below and fails the run.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  }
  const int status = pipe ? pclose(pipe) : -1;
  // The script goes first because rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
  if (status != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const char* p = out.data();
  const char* end = p + out.size();
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '[' || *p == ']' ||
                       *p == ',' || *p == '\r'))
      ++p;
    if (p >= end) break;
    double v;
    auto r = std::from_chars(p, end, v);
    // Numbers read before the bad text stay in values, so callers must check the result.
    if (r.ec != std::errc()) return false;
    values.push_back(v);
    p = r.ptr;
  }
  return !values.empty();
}

std::string NumpyArray(const std::vector<double>& values) {
  std::string s = "np.array([";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + Format(values[i]);
  return s + "], dtype=float)";
}

std::string NumpyMatrix(const std::vector<double>& values, size_t rows, size_t cols) {
  std::string s = "np.array([";
  for (size_t r = 0; r < rows; ++r) {
    s += r ? ",[" : "[";
    for (size_t c = 0; c < cols; ++c) s += (c ? "," : "") + Format(values[r * cols + c]);
    s += "]";
  }
  return s + "], dtype=float)";
}

}  // namespace duduvur_test
