/*
 * Runs the converter either as a child process or inside the test process, and makes the pictures,
 * calibration XML and files the tests feed it. The child-process helpers return exit code and
 * output, while the in-process path swaps the descriptors of standard output and error for
 * temporary files during the call. Outside tools share one runner, on which the Python and
 * ImageMagick helpers rest. Generated pictures go through one pixel-callback writer, so an
 * exposure series is that writer called once per time. Loading this code also replaces the pause
 * function before main starts.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Platform/Numbers.h"
#include "Platform/Process.h"
#include "Platform/Text.h"
#include "ShotConverter/Loaders.h"
#include "ShotConverter/ShotConverter.h"

namespace sctest {

namespace {

void RecordPause(uint32_t milliseconds) { Pauses().push_back(milliseconds); }

// Nothing in the test programs sleeps between read attempts.
const bool g_PausesRecorded = [] {
  // Runs during static initialization, so the recorder is in place before the first test.
  SetPauseFunction(RecordPause);
  return true;
}();

}  // namespace

std::vector<uint32_t>& Pauses() {
  // A function-local static is built on first use, so a pause recorded during static
  // initialization would still find a live vector.
  static std::vector<uint32_t> pauses;
  return pauses;
}

TempDir::TempDir() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/shotconverter-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp replaces the X characters in place, hence the writable, NUL-terminated copy. On
  // failure m_Path stays empty, which the destructor checks before removing anything.
  if (mkdtemp(buffer.data())) m_Path = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ec);
}

ProgramRun RunConverter(const std::vector<std::string>& arguments) {
  ProgramRun run;
  std::vector<std::string> argv = {std::string(TARVEN_BIN_DIR) + "/ShotConverter"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::Process process;
  // A program that does not start leaves exitCode at its initial -100.
  if (!process.Start(argv)) return run;
  process.ReadAllOutput(&run.out, &run.err, &run.exitCode);
  return run;
}

ProgramRun RunConverterWithin(const std::vector<std::string>& arguments, uint32_t limitMs) {
  ProgramRun run;
  std::vector<std::string> argv = {std::string(TARVEN_BIN_DIR) + "/ShotConverter"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::Process process;
  if (!process.Start(argv)) return run;
  // The commands print a few lines only: the pipes do not fill while the run is waited for.
  if (!process.Wait(limitMs)) {
    run.timedOut = true;
    process.Kill();
  }
  // Also reached after a kill, so the caller gets a filled-in run along with timedOut.
  process.ReadAllOutput(&run.out, &run.err, &run.exitCode);
  return run;
}

bool RunTool(const std::vector<std::string>& argv, std::string& output, int& exitCode) {
  // access does no PATH search, so argv[0] has to be a path to the tool. A missing tool is
  // reported here, before any process is made.
  if (access(argv[0].c_str(), X_OK) != 0) return false;
  platform::ProcessOptions options;
  // Both streams land in output, so warnings of a successful tool appear in it too, and a failing
  // Python script leaves its traceback there.
  options.stderrToStdout = true;
  platform::Process process;
  if (!process.Start(argv, options)) return false;
  return process.ReadAllOutput(&output, nullptr, &exitCode);
}

std::string ToolOutput(const std::vector<std::string>& argv) {
  std::string output;
  int code = -1;
  if (!RunTool(argv, output, code) || code != 0) return {};
  return output;
}

bool RunPython(const std::string& script, std::string& output) {
  int code = -1;
  return RunTool({"/usr/bin/python3", "-c", script}, output, code) && code == 0;
}

namespace {

// A descriptor redirected into a private temporary file while it lives.
class Redirect {
 public:
  explicit Redirect(int target) : m_Target(target) {
    char name[] = "/tmp/shotconverter-output-XXXXXX";
    m_File = mkstemp(name);
    if (m_File < 0) return;
    // The file loses its name at once but lives until its last descriptor closes, so nothing is
    // left behind even if the test dies.
    unlink(name);
    m_Saved = dup(target);
    dup2(m_File, target);
  }
  // Restores the descriptor and gives what was written.
  std::string Finish() {
    std::string text;
    // Covers a failed mkstemp and a second call: Finish sets m_File to -1, so the destructor after
    // an explicit Finish does nothing.
    if (m_File < 0) return text;
    dup2(m_Saved, m_Target);
    close(m_Saved);
    // The redirected descriptor shared its offset with m_File, which therefore stands behind the
    // last byte written. Without the rewind the read would give nothing.
    lseek(m_File, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(m_File, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    close(m_File);
    m_File = -1;
    return text;
  }
  // Restores the descriptor when the captured function leaves by an exception.
  ~Redirect() { Finish(); }

 private:
  int m_Target, m_File = -1, m_Saved = -1;
};

}  // namespace

std::string CaptureStdout(const std::function<void()>& fn, std::string* errors) {
  // Text buffered before the call must reach the real streams now, or it would turn up in the
  // capture.
  std::fflush(stdout);
  std::fflush(stderr);
  Redirect out(1);
  std::unique_ptr<Redirect> err(errors ? new Redirect(2) : nullptr);
  fn();
  // Text still in the stdio buffers has to reach the temporary files before Finish puts the old
  // descriptors back.
  std::fflush(stdout);
  std::fflush(stderr);
  if (err) *errors = err->Finish();
  return out.Finish();
}

std::string RunInProcess(const std::vector<std::string>& arguments, std::string* errors) {
  std::vector<std::wstring> wide;
  for (const std::string& a : arguments) wide.push_back(platform::Utf8ToWide(a));
  return CaptureStdout([&] { RunShotConverter(wide); }, errors);
}

Args::Args(std::initializer_list<std::string> list) : Args(std::vector<std::string>(list)) {}

Args::Args(const std::vector<std::string>& list) {
  for (const std::string& s : list) m_Storage.push_back(platform::Utf8ToWide(s));
  // Pointers are taken in a second loop, once m_Storage has stopped growing: a reallocation moves
  // the strings, and short ones keep their characters inside the object.
  for (std::wstring& s : m_Storage) m_Pointers.push_back(s.data());
}

// Reads through m_Pointers, not m_Storage, so it shows the list as a command left it, reordered
// entries included.
std::string Args::At(int i) const { return platform::WideToUtf8(m_Pointers[size_t(i)]); }

bool FileExists(const std::string& path) { return std::filesystem::is_regular_file(path); }

bool MakeOld(const std::string& path, int seconds) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return false;
  // Counts back from the file's present write time, not from the clock: two calls with 3600 make
  // it 7200 seconds older.
  std::filesystem::last_write_time(path, time - std::chrono::seconds(seconds), ec);
  return !ec;
}

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as "", the same as an empty one; FileExists tells them
  // apart.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return bool(out);
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Matches do not overlap: "aa" is counted once in "aaa". The search advances by the length of
  // part, so part must not be empty.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool WriteRgbImage(const std::string& path, uint32_t width, uint32_t height, const ColourFn& colour,
                   const char* format) {
  RasterImage image;
  if (image.Create(width, height, Colormodel::RGB8) != 0) return false;
  std::vector<pixel_argb8> row(width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t c = colour(x, y);
      // The low byte, blue, goes first: 0x102030 becomes {0x30, 0x20, 0x10, 255}.
      row[x] = pixel_argb8{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 255};
    }
    image.SetHLine(row.data(), 0, int32_t(width) - 1, int32_t(y));
  }
  return image.Write(path.c_str(), format) == 0;
}

uint32_t Smooth(uint32_t x, uint32_t y) {
  // Each channel stays within 28 to 228, so the conversion never meets a negative value or one
  // above a byte. Pixel (0, 0) is 0x80E480.
  const uint32_t r = uint32_t(128 + 100 * std::sin(x * 0.031 + y * 0.017));
  const uint32_t g = uint32_t(128 + 100 * std::cos(x * 0.023 - y * 0.029));
  const uint32_t b = uint32_t(128 + 100 * std::sin((x + 2 * y) * 0.011));
  return r << 16 | g << 8 | b;
}

std::string CalibFile(const std::string& content, const std::string& edition) {
  // The content goes in as it is, without escaping, so a test can also pass deliberately odd
  // elements.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_CALIB" +
         (edition.empty() ? std::string() : " edition=\"" + edition + "\"") + ">" + content +
         "</TARVEN_CALIB>\n";
}

std::string CurveSection(const std::function<double(int)>& curve, int levels) {
  std::string points;
  for (int v = 0; v < levels; ++v)
    points += platform::Format("<entry in=\"%d\" out=\"%.6f\"/>", v, curve(v));
  return "<CAMERA_RESPONSE_CURVE revision=\"1\"><LUT_Red>" + points + "</LUT_Red><LUT_Green>" + points +
         "</LUT_Green><LUT_Blue>" + points + "</LUT_Blue></CAMERA_RESPONSE_CURVE>";
}

std::vector<std::string> WriteSeries(const TempDir& dir, const std::string& prefix, uint32_t width,
                                     uint32_t height, const std::vector<double>& times) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < times.size(); ++i) {
    const std::string path = dir.File(prefix + std::to_string(i) + ".tif");
    const double t = times[i];
    auto colour = [&](uint32_t x, uint32_t y) {
      // log2 of the radiance from -8 to 0 across the picture, a little different per channel.
      const double e = -8.0 * (0.7 * x / width + 0.3 * y / height) + 0.3 * std::sin(x * 0.05) * std::cos(y * 0.07);
      uint32_t c = 0;
      for (int k = 0; k < 3; ++k) {
        // Each further channel is 0.2 stops darker. At pixel (0, 0) e is 0, so red has exposure
        // 0.25 at 2.5 ms, giving level 136; at 10 ms it is exactly 1, giving 255; at 40 ms it is 4
        // and is cut to 1. The cut also keeps z from spilling into the neighbouring channel's
        // byte.
        const double exposure = std::exp2(e - 0.2 * k) * t / 10.0;
        const double z = 255.0 * std::pow(std::min(exposure, 1.0), 1 / 2.2);
        c = c << 8 | uint32_t(std::lround(z));
      }
      return c;
    };
    // One failed photo empties the whole result, though photos written before it stay in the
    // folder.
    if (!WriteRgbImage(path, width, height, colour)) return {};
    paths.push_back(path);
  }
  return paths;
}

std::string Dimensions(const std::string& path) {
  std::string out = ToolOutput({"/usr/bin/identify", "-format", "%wx%h", path});
  return out;
}

}  // namespace sctest
