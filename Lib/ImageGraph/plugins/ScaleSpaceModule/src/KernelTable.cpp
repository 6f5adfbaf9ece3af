/*
 * Holds a process-wide table of the radial low-pass kernel, sampled at multiples of a step, and
 * answers kernel queries by interpolating in it. The first KernelTableValue call that finds no
 * table tries the file in the current folder and otherwise computes the samples and writes that
 * file. Loading and building each fill a private table under one mutex and publish it once
 * complete, so readers need just an atomic pointer. WindowedKernel and BandpassWeight pass
 * KernelTableValue on as their kernel, so they share this path.
 */
#include "ScaleSpaceModule/KernelTable.h"

#include "KernelTableFile.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Platform/Files.h"
#include "PluginCommon/Fit.h"
#include "PluginCommon/Kernels.h"

namespace {

constexpr const char* kTableFile = "sinc3d.precalc";

using Table = scalespace::KernelTableData;

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

std::atomic<const Table*> g_Table{nullptr};
std::once_flag g_FirstUse;

// Every table ever published, kept until the process ends.
std::vector<std::unique_ptr<Table>>& Tables() {
  static std::vector<std::unique_ptr<Table>> tables;
  return tables;
}

// The caller must hold TableLock, which guards the vector. Readers don't take it and may still be
// interpolating in a replaced table, so old tables are kept rather than freed.
void Publish(std::unique_ptr<Table> table) {
  g_Table = table.get();
  Tables().push_back(std::move(table));
}

// "%Lf" of a double: six decimals, the C rules.
size_t SixDecimals(char* out, size_t size, double v) {
  // The longest finite double needs 309 digits, a sign, the point and six decimals, 317
  // characters, so it fits the caller's 510.
  const auto r = std::to_chars(out, out + size, v, std::chars_format::fixed, 6);
  return r.ec == std::errc() ? size_t(r.ptr - out) : 0;
}

}  // namespace

double Sinc(double a, double b) { return igplugin::Sinc(a, b); }
double KernelIntegral(double x, double b) { return igplugin::KernelIntegral(x, b); }

bool BuildKernelTable(double step, double range) {
  const size_t count = igplugin::TableEntryCount(step, range);
  if (count == 0) return false;
  std::unique_ptr<Table> table(new (std::nothrow) Table);
  if (!table) return false;
  try {
    table->values.resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  table->step = step;
  table->range = range;
  std::lock_guard<std::mutex> guard(TableLock());
  std::printf("Computing Sinc3D LUT\n");
  platform::AtomicFileWriter writer;
  FILE* file = writer.Open(std::string_view(kTableFile));
  char text[512];
  auto line = [&](double v) {
    if (!file) return;
    size_t n = SixDecimals(text, sizeof text - 2, v);
    text[n++] = '\r';
    text[n++] = '\n';
    std::fwrite(text, 1, n, file);
  };
  line(step);
  line(range);
  for (size_t i = 0; i < count; ++i) {
    const double x = double(i) * step;
    // Memory keeps the full double while the file gets six decimals, so values read back later can
    // differ by up to 5e-7.
    table->values[i] = igplugin::RadialLowpass(x);
    if (i % 100 == 0) std::printf("%.02f%%\n", x * 100 / range);
    line(table->values[i]);
  }
  // A folder that takes no file keeps the table in memory only.
  if (file) writer.Commit();
  std::printf("done\n");
  Publish(std::move(table));
  return true;
}

bool LoadKernelTable() {
  if (g_Table.load()) return true;
  std::lock_guard<std::mutex> guard(TableLock());
  // Another thread may have published a table while this one waited for the mutex.
  if (g_Table.load()) return true;
  std::unique_ptr<Table> table(new (std::nothrow) Table);
  if (!table || !scalespace::ReadKernelTableFile(kTableFile, *table)) return false;
  std::printf("Loading sinc3D LUT");
  for (size_t i = 0; i < table->values.size(); i += 100000) std::printf(".");
  std::printf("done\n");
  Publish(std::move(table));
  return true;
}

bool scalespace::ReadKernelTableFile(const char* path, KernelTableData& table) {
  FILE* file = platform::OpenFile(std::string_view(path), "r");
  if (!file) return false;
  const bool ok = ReadKernelTableFile(file, table);
  std::fclose(file);
  return ok;
}

bool scalespace::ReadKernelTableFile(FILE* file, KernelTableData& table) {
  bool ok = ReadFiniteNumber(file, table.step) && ReadFiniteNumber(file, table.range);
  // The count comes from step and range and is checked before the resize, so a damaged header
  // can't ask for unlimited memory.
  const size_t count = ok ? igplugin::TableEntryCount(table.step, table.range) : 0;
  ok = ok && count > 0;
  if (ok) {
    try {
      table.values.resize(count);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  for (size_t i = 0; ok && i < count; ++i) ok = ReadFiniteNumber(file, table.values[i]);
  if (!ok) table.values.clear();
  return ok;
}

bool scalespace::ReadFiniteNumber(FILE* file, double& value) {
  char line[256];
  if (!std::fgets(line, sizeof line, file)) return false;
  const size_t length = std::strlen(line);
  if (length == sizeof line - 1 && line[length - 1] != '\n') return false;  // a line too long
  const char* p = line;
  const char* end = line + length;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // std::from_chars takes no leading plus sign, so it is skipped here.
  if (p < end && *p == '+') ++p;
  double v = 0;
  const auto r = std::from_chars(p, end, v);
  // std::from_chars accepts "inf" and "nan", hence the separate test. On failure value keeps its
  // old content.
  if (r.ec != std::errc() || !std::isfinite(v)) return false;
  for (p = r.ptr; p < end; ++p)
    if (*p != '\r' && *p != '\n' && *p != ' ' && *p != '\t') return false;
  value = v;
  return true;
}

bool scalespace::KernelTablePresent() { return g_Table.load() != nullptr; }

double KernelTableValue(double a, double c) {
  if (!g_Table.load())
    std::call_once(g_FirstUse, [] {
      // Step 1e-5 up to 10 means 1,000,001 entries. If both ways fail, this isn't tried again and
      // values are computed directly.
      if (!LoadKernelTable()) BuildKernelTable(1e-5, 10);
    });
  const Table* table = g_Table.load();
  const double u = std::fabs(a * c);
  // Written as a negation so that NaN also takes the direct computation and never becomes an
  // index.
  if (!table || !(u <= table->range)) return igplugin::RadialLowpass(u);
  const size_t last = table->values.size() - 1;
  // At u equal to range the upper neighbour can lie past the end, so indices are held at the last
  // entry.
  return igplugin::InterpolateTable(u, table->step,
                                    [&](size_t i) { return table->values[i < last ? i : last]; });
}

double WindowedKernel(double a, double b, double c) { return igplugin::WindowedKernel(a, b, c, KernelTableValue); }

double BandpassWeight(double r, double b, double c) { return igplugin::BandpassWeight(r, b, c, KernelTableValue); }

bool LeastSquaresSolve(const double patch[49], double& dx, double& dy, double& theta, double& r1, double& r2) {
  return igplugin::LeastSquaresSolve(patch, dx, dy, theta, r1, r2);
}
