// Helpers of the ShotConverter tests: temporary folders, the program as a separate process,
// outside tools, captured standard output, argument lists, and images made in code.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "RasterImage/RasterImage.h"

namespace sctest {

// A private temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return m_Path; }
  std::string File(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Path;
};

// One run of the ShotConverter program of the build's bin folder (standard input /dev/null).
struct ProgramRun {
  int exitCode = -100;
  std::string out;  // standard output
  std::string err;  // standard error (the error lines)
  bool timedOut = false;  // RunConverterWithin: still running at the limit, and killed
};
ProgramRun RunConverter(const std::vector<std::string>& arguments);
// The same for a run that might never end (a read that waits for ever): killed when it is
// still running after limitMs, with timedOut set.
ProgramRun RunConverterWithin(const std::vector<std::string>& arguments, uint32_t limitMs);

// Runs an outside tool by its argument vector; false when it cannot be started.
bool RunTool(const std::vector<std::string>& argv, std::string& output, int& exitCode);
// The tool's output, "" when it fails to start or exits with an error.
std::string ToolOutput(const std::vector<std::string>& argv);
// /usr/bin/python3 with numpy: the script's standard output; false when unavailable.
bool RunPython(const std::string& script, std::string& output);

// What fn printed on standard output (and, when errors is given, on standard error).
std::string CaptureStdout(const std::function<void()>& fn, std::string* errors = nullptr);

// The in-process entry with these arguments, verbose output captured (and the error lines,
// when errors is given).
std::string RunInProcess(const std::vector<std::string>& arguments, std::string* errors = nullptr);

// Mutable wide argument lists, as the commands take them.
class Args {
 public:
  Args(std::initializer_list<std::string> list);
  explicit Args(const std::vector<std::string>& list);
  wchar_t** List() { return m_Pointers.data(); }
  int Count() const { return int(m_Pointers.size()); }
  std::string At(int i) const;

 private:
  std::vector<std::wstring> m_Storage;
  std::vector<wchar_t*> m_Pointers;
};

// The pauses between read attempts: the tests record them instead of sleeping.
std::vector<uint32_t>& Pauses();

bool FileExists(const std::string& path);
// Sets a file's last-write time that many seconds into the past: a file nobody writes any more.
bool MakeOld(const std::string& path, int seconds = 3600);
std::string ReadText(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
size_t Count(const std::string& text, const std::string& part);

// An RGB8 image whose pixel (x, y) is colour(x, y) as 0xRRGGBB, written by our writer in the
// format key given ("tif" or "jpg").
using ColourFn = std::function<uint32_t(uint32_t x, uint32_t y)>;
bool WriteRgbImage(const std::string& path, uint32_t width, uint32_t height, const ColourFn& colour,
                   const char* format = "tif");
// A smooth test picture (gradients in all three channels).
uint32_t Smooth(uint32_t x, uint32_t y);

// A calibration file with these elements inside its root (edition given or none).
std::string CalibFile(const std::string& content, const std::string& edition = {});
// A CAMERA_RESPONSE_CURVE element whose three channels hold the points (v, curve(v)).
std::string CurveSection(const std::function<double(int)>& curve, int levels = 256);

// An exposure series of one scene: photo i is taken with times[i] (milliseconds) through the
// response z = 255 (E t)^(1/2.2), E a smooth radiance over about 8 stops. Files "<prefix><i>.tif".
std::vector<std::string> WriteSeries(const TempDir& dir, const std::string& prefix, uint32_t width,
                                     uint32_t height, const std::vector<double>& times);

// The ImageMagick dimensions "WxH" of a picture.
std::string Dimensions(const std::string& path);

}  // namespace sctest
