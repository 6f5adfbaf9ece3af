/*
 * Moves pixels between images and plain vectors, records progress calls and runs Python scripts
 * whose printed numbers serve as reference values. A test writes its input as raw doubles into a
 * TempDir, passes the file names to RunOracle and compares its own result with the numbers that
 * come back. The recorder may be called from several threads, so its event list sits behind a
 * mutex and its counters are atomic.
 */
#include "TestSupport.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Process.h"
#include "Platform/Text.h"

namespace zedatest {

std::vector<pixel_argbfp64> Pixels(RasterImage& image) {
  const uint32_t W = image.GetWidth(), H = image.GetHeight();
  std::vector<pixel_argbfp64> out(size_t(W) * H);
  for (uint32_t y = 0; y < H; ++y) image.GetHLine(&out[size_t(y) * W], 0, int32_t(W) - 1, int32_t(y));
  return out;
}

// The image must already have its size and model, and `pixels` must hold at least width times
// height entries, since the copy does not check.
void SetPixels(RasterImage& image, const std::vector<pixel_argbfp64>& pixels) {
  const uint32_t W = image.GetWidth(), H = image.GetHeight();
  std::vector<pixel_argbfp64> row(W);
  for (uint32_t y = 0; y < H; ++y) {
    std::copy(pixels.begin() + size_t(y) * W, pixels.begin() + size_t(y + 1) * W, row.begin());
    image.SetHLine(row.data(), 0, int32_t(W) - 1, int32_t(y));
  }
}

void Recorder::Start() {
  std::lock_guard<std::mutex> g(lock);
  events.push_back("start");
}

void Recorder::Status(const wchar_t* text) {
  std::lock_guard<std::mutex> g(lock);
  events.push_back("status:" + platform::WideToUtf8(text));
}

void Recorder::TaskDone(uint32_t total) {
  // `caller` is the thread that constructed the recorder, so a recorder has to be made on the
  // thread that makes the ZEDA call.
  if (std::this_thread::get_id() == caller) ++tasksOnCaller;
  ++tasks;
  std::lock_guard<std::mutex> g(lock);
  events.push_back("task:" + std::to_string(total));
}

std::vector<std::string> Recorder::Statuses() {
  std::lock_guard<std::mutex> g(lock);
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.rfind("status:", 0) == 0) out.push_back(e.substr(7));
  return out;
}

bool CountingRandom::Draw(uint32_t& value) {
  ++draws;
  // The draw is counted before the check: with failAt 3, two draws succeed and the third and later
  // ones fail, leaving `value` untouched.
  if (m_FailAt != 0 && draws >= m_FailAt) return false;
  return m_Seeded.Draw(value);
}

TempDir::TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "zeda-XXXXXX").string();
  // mkdtemp fills in the X characters in place and creates the folder. On failure `path` stays
  // empty, which keeps the destructor from removing anything.
  if (mkdtemp(t.data())) path = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

void WriteDoubles(const std::string& file, const std::vector<double>& values) {
  std::ofstream f(file, std::ios::binary);
  f.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
}

bool RunOracle(const std::string& script, const std::vector<std::string>& args,
               std::vector<double>& values, std::string* error) {
  values.clear();
  // The probe starts Python once per process; later calls reuse its answer.
  static const bool available = [] {
    if (!std::filesystem::exists("/usr/bin/python3")) return false;
    platform::Process probe;
    int code = -1;
    return probe.Start(std::vector<std::string>{"/usr/bin/python3", "-c", "import numpy, scipy.ndimage, scipy.interpolate"}) &&
           probe.ReadAllOutput(nullptr, nullptr, &code) && code == 0;
  }();
  // ZEDA_ORACLE looks for the prefix "missing" to skip a test instead of failing it, so the other
  // messages must not begin that way.
  if (!available) {
    *error = "missing: /usr/bin/python3 with numpy and scipy";
    return false;
  }
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TARVEN_TEST_DATA_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Process p;
  std::string out, err;
  int code = -1;
  if (!p.Start(argv) || !p.ReadAllOutput(&out, &err, &code) || code != 0) {
    *error = script + " failed: " + err;
    return false;
  }
  // from_chars does not skip leading white space, so the loop does it before each number. When a
  // token is no number, `values` keeps those read so far.
  const char* s = out.data();
  const char* end = s + out.size();
  while (s < end) {
    while (s < end && (*s == ' ' || *s == '\n' || *s == '\t' || *s == '\r')) ++s;
    if (s >= end) break;
    double v;
    const auto r = std::from_chars(s, end, v);
    if (r.ec != std::errc()) {
      *error = script + " printed something that is not a number";
      return false;
    }
    values.push_back(v);
    s = r.ptr;
  }
  return true;
}

}  // namespace zedatest
