// OpenEXR files through the OpenEXR library's RGBA interface, over the standard stream that
// the front end opened. Images read from OpenEXR are ARGBFP32; writing takes any model.
//
// OpenEXR reports malformed files and failed reads and writes by throwing. Our streams raise
// its exceptions on short reads and failed writes as well, and every exception ends inside
// the adapter: the operation releases what it made, restores the busy count and fails.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <Iex.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>

#include "ImageInternals.h"

namespace {

// Input stream over a FILE* (not owned). The file goes back to where it was when the stream
// is released.
class exrIStream : public Imf::IStream {
 public:
  explicit exrIStream(FILE* file)
      : Imf::IStream(""), m_File(file), m_Start(file ? ftello(file) : 0) {}
  ~exrIStream() override {
    if (m_File) fseeko(m_File, m_Start, SEEK_SET);
  }
  bool isMemoryMapped() const override { return false; }
  bool read(char c[], int n) override {
    if (!m_File) throw Iex::InputExc("No file to read from.");
    if (n <= 0) return true;
    if (std::fread(c, static_cast<size_t>(n), 1, m_File) != 1)
      throw Iex::InputExc("Unexpected end of file.");
    return true;
  }
  uint64_t tellg() override {
    if (!m_File) return 0;
    const off_t at = ftello(m_File);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
  }
  void seekg(uint64_t position) override {
    if (m_File) fseeko(m_File, static_cast<off_t>(position), SEEK_SET);
  }
  void clear() override {
    if (m_File) std::clearerr(m_File);
  }

 private:
  FILE* m_File;
  int64_t m_Start;
};

// Output stream over a FILE* (not owned). A failed write raises OpenEXR's I/O exception and
// is remembered, since OpenEXR swallows exceptions while it completes a file in its
// destructor.
class exrOStream : public Imf::OStream {
 public:
  explicit exrOStream(FILE* file) : Imf::OStream(""), m_File(file) {}
  void write(const char c[], int n) override {
    if (!m_File) {
      m_Failed = true;
      throw Iex::IoExc("No file to write to.");
    }
    if (n <= 0) return;
    if (std::fwrite(c, static_cast<size_t>(n), 1, m_File) != 1) {
      m_Failed = true;
      throw Iex::IoExc("Write failed.");
    }
  }
  uint64_t tellp() override {
    if (!m_File) return 0;
    const off_t at = ftello(m_File);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
  }
  void seekp(uint64_t position) override {
    if (m_File && fseeko(m_File, static_cast<off_t>(position), SEEK_SET) != 0) {
      m_Failed = true;
      throw Iex::IoExc("Seek failed.");
    }
  }
  bool Failed() const { return m_Failed; }

 private:
  FILE* m_File;
  bool m_Failed = false;
};

// The magic number 20000630 (little-endian) at the current position; the position is put back.
bool HasExrSignature(FILE* file) {
  if (!file) return false;
  uint8_t b[4];
  const size_t n = std::fread(b, 1, 4, file);
  if (n > 0) fseeko(file, -static_cast<off_t>(n), SEEK_CUR);
  return n == 4 && b[0] == 0x76 && b[1] == 0x2F && b[2] == 0x31 && b[3] == 0x01;
}

// OpenEXR works on the calling thread only.
int SingleThreaded() {
  Imf::setGlobalThreadCount(0);
  return Imf::globalThreadCount();
}

// Width and height of a data window; false when they do not fit the image's coordinates.
bool WindowSize(const Imath::Box2i& window, uint32_t& width, uint32_t& height) {
  const int64_t w = std::abs(int64_t(window.max.x) - window.min.x) + 1;
  const int64_t h = std::abs(int64_t(window.max.y) - window.min.y) + 1;
  if (w > INT32_MAX || h > INT32_MAX) return false;
  width = static_cast<uint32_t>(w);
  height = static_cast<uint32_t>(h);
  return true;
}

class BusyCount {
 public:
  explicit BusyCount(std::atomic<uint32_t>& busy) : m_Busy(busy) { ++m_Busy; }
  ~BusyCount() { --m_Busy; }
  BusyCount(const BusyCount&) = delete;
  BusyCount& operator=(const BusyCount&) = delete;

 private:
  std::atomic<uint32_t>& m_Busy;
};

}  // namespace

bool RasterImage::PreReadEXR(FILE* file) {
  m_Progress = 0;
  BusyCount busy(m_Busy);
  const int threads = SingleThreaded();
  if (!HasExrSignature(file)) return false;
  try {
    exrIStream stream(file);
    Imf::RgbaInputFile input(stream, threads);
    uint32_t width, height;
    if (!input.isComplete() || !WindowSize(input.dataWindow(), width, height)) return false;
    m_Width = width;
    m_Height = height;
    m_Colormodel = Colormodel::ARGBFP32;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool RasterImage::ReadEXR(FILE* file) {
  BusyCount busy(m_Busy);
  if (!HasExrSignature(file)) return false;
  const int threads = SingleThreaded();
  bool ok = false;
  try {
    exrIStream stream(file);
    Imf::RgbaInputFile input(stream, threads);
    const Imath::Box2i window = input.dataWindow();
    uint32_t width, height;
    if (input.isComplete() && WindowSize(window, width, height)) {
      std::vector<Imf::Rgba> rgba(width);
      std::vector<pixel_argbfp64> row(width);
      // One scan line at a time: pixel min.x + x of every line lands in element x (a y stride
      // of 0 keeps the base pointer next to the row, however far down the window lies).
      input.setFrameBuffer(rgba.data() - window.min.x, 1, 0);
      ok = true;
      for (uint32_t y = 0; y < height && ok; ++y) {
        m_Progress = static_cast<uint32_t>(uint64_t(y) * 1000 / height);
        input.readPixels(window.min.y + static_cast<int>(y));
        // The pixels are allotted once the first line has decoded, so a damaged file with a
        // huge window fails before its block is made.
        if (y == 0 && Create(width, height, Colormodel::ARGBFP32) != RasterImageResult::Ok) ok = false;
        if (!ok) break;
        for (uint32_t x = 0; x < width; ++x) {
          row[x].r = static_cast<float>(rgba[x].r);
          row[x].g = static_cast<float>(rgba[x].g);
          row[x].b = static_cast<float>(rgba[x].b);
          row[x].a = static_cast<float>(rgba[x].a);
        }
        // Stored coordinates: orientation flags left on the image do not move or clip rows.
        ok = WriteHLine(row.data(), 0, static_cast<int32_t>(width) - 1, static_cast<int32_t>(y), true);
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) Empty();
  return ok;
}

bool RasterImage::WriteEXR(FILE* file) {
  BusyCount busy(m_Busy);
  const int threads = SingleThreaded();
  if (!file || m_Width == 0 || m_Height == 0 || m_Width > INT32_MAX || m_Height > INT32_MAX)
    return false;
  const uint32_t width = m_Width, height = m_Height;
  exrOStream stream(file);
  bool ok = true;
  try {
    Imf::Header header(static_cast<int>(width), static_cast<int>(height), 1.0f,
                       Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, Imf::PIZ_COMPRESSION);
    // Completes the file (its line offset table included) when it goes out of scope.
    Imf::RgbaOutputFile output(stream, header, Imf::WRITE_RGBA, threads);
    std::vector<pixel_argbfp64> row(width);
    std::vector<Imf::Rgba> rgba(width);
    output.setFrameBuffer(rgba.data(), 1, 0);
    for (uint32_t y = 0; y < height && ok; ++y) {
      m_Progress = static_cast<uint32_t>(uint64_t(y) * 1000 / height);
      std::memset(static_cast<void*>(row.data()), 0, row.size() * sizeof(pixel_argbfp64));
      // The storage layer loads an unloaded image and converts from any model.
      ok = ReadHLine(row.data(), 0, static_cast<int32_t>(width) - 1, static_cast<int32_t>(y), true);
      if (!ok) break;
      for (uint32_t x = 0; x < width; ++x)
        rgba[x] = Imf::Rgba(static_cast<float>(row[x].r), static_cast<float>(row[x].g),
                            static_cast<float>(row[x].b), static_cast<float>(row[x].a));
      output.writePixels(1);
    }
  } catch (const std::exception&) {
    ok = false;
  }
  return ok && !stream.Failed();
}
