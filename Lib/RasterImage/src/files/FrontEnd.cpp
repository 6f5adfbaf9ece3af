// Image file front end: opens files, offers them to the format readers in a fixed order or to
// the writer a format key names, and remembers the file's name so the pixels can be dropped
// and read again.
//
// Writing never destroys data: an unloaded image is loaded before anything is written, the
// writer works on a temporary file beside the target, and only a complete file is renamed
// over the target. A failed write leaves the old file and the image's name as they were.
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "FileSupport.h"
#include "ImageInternals.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/RegularFile.h"

using namespace rasterimage;

namespace {

// Closes a stream the front end opened.
class FileCloser {
 public:
  explicit FileCloser(FILE* f) : m_File(f) {}
  ~FileCloser() {
    if (m_File) std::fclose(m_File);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  FILE* m_File;
};

// The name stored for a path: wide paths as given, narrow paths decoded as UTF-8 with bytes
// that are not UTF-8 kept (the form the wide open encodes again, so Reload opens the same file).
wchar_t* NameOf(const wchar_t* path) { return DupName(path); }
wchar_t* NameOf(const char* path) { return DupName(platform::PathFromUtf8(path).c_str()); }

template <class C>
std::basic_string_view<C> View(const C* path) {
  return std::basic_string_view<C>(path);
}

// Opens for binary reading; separators of either kind are accepted. Only a regular file opens:
// a folder would fail only at the first read, after the image was emptied, and a named pipe
// would wait for a writer.
template <class C>
FILE* OpenForReading(const C* path) {
  return platform::OpenRegularFile(View(path));
}

template <class C>
uint8_t FormatId(const C* f) {
  auto is = [f](const char* key) {
    for (int i = 0; i < 3; ++i)
      if (!f || f[i] != static_cast<C>(key[i])) return false;
    return true;
  };
  if (is("jpg")) return 32;
  if (is("tga")) return 48;
  if (is("exr")) return 64;
  return 16;
}

}  // namespace

// ----- Reading ------------------------------------------------------------------------------

uint64_t RasterImage::Read(FILE* file) {
  Empty();
  BusyScope busy(m_Busy);
  if (file && (ReadEXR(file) || ReadORF(file) || ReadTIFF(file) || ReadJPEG(file)))
    return RasterImageResult::Ok;
  m_Pixels.Flush();
  return RasterImageResult::NoFormat;
}

uint64_t RasterImage::Read(FILE* file, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  Empty();
  BusyScope busy(m_Busy);
  if (file && (ReadRectTIFF(file, x0, y0, x1, y1) || ReadRectJPEG(file, x0, y0, x1, y1)))
    return RasterImageResult::Ok;
  m_Pixels.Flush();
  return RasterImageResult::NoFormat;
}

namespace {

// Whole-file and rectangle reads by path share the open, the count and the name.
template <class C>
uint64_t ReadByPath(std::atomic<uint32_t>& busyCount, wchar_t*& name, const C* path,
                    const std::function<uint64_t(FILE*)>& readOpen) {
  if (!path) return RasterImageResult::FileNotOpened;
  FILE* file = OpenForReading(path);
  if (!file) return RasterImageResult::FileNotOpened;
  BusyScope busy(busyCount);
  // Copied before reading: the path may be the image's own name, which the read frees.
  wchar_t* stored = NameOf(path);
  uint64_t result;
  {
    FileCloser closer(file);
    result = readOpen(file);
  }
  if (result == RasterImageResult::Ok) {
    // The read emptied the image first, so no earlier name is left to release.
    std::free(name);
    name = stored;
  } else {
    std::free(stored);
  }
  return result;
}

}  // namespace

uint64_t RasterImage::Read(const wchar_t* path) {
  return ReadByPath(m_Busy, m_Name, path, [this](FILE* f) { return Read(f); });
}

uint64_t RasterImage::Read(const char* path) {
  return ReadByPath(m_Busy, m_Name, path, [this](FILE* f) { return Read(f); });
}

uint64_t RasterImage::Read(const wchar_t* path, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  return ReadByPath(m_Busy, m_Name, path,
                    [&](FILE* f) { return Read(f, x0, y0, x1, y1); });
}

uint64_t RasterImage::Read(const char* path, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  return ReadByPath(m_Busy, m_Name, path,
                    [&](FILE* f) { return Read(f, x0, y0, x1, y1); });
}

namespace {

template <class C>
uint64_t PreReadByPath(RasterImage& image, std::atomic<uint32_t>& busyCount, wchar_t*& name,
                       const C* path, const std::function<bool(FILE*)>& probe) {
  if (!path) return RasterImageResult::FileNotOpened;
  FILE* file = OpenForReading(path);
  if (!file) return RasterImageResult::FileNotOpened;
  BusyScope busy(busyCount);
  wchar_t* stored = NameOf(path);  // before Empty, which may free the path itself
  image.Empty();
  bool accepted;
  {
    FileCloser closer(file);
    accepted = probe(file);
  }
  if (!accepted) {
    std::free(stored);
    return RasterImageResult::NoFormat;
  }
  name = stored;
  return RasterImageResult::Ok;
}

}  // namespace

// ORF files are not pre-read through the front end.
uint64_t RasterImage::PreRead(const wchar_t* path) {
  return PreReadByPath(*this, m_Busy, m_Name, path, [this](FILE* f) {
    return PreReadEXR(f) || PreReadTIFF(f) || PreReadJPEG(f);
  });
}

uint64_t RasterImage::PreRead(const char* path) {
  return PreReadByPath(*this, m_Busy, m_Name, path, [this](FILE* f) {
    return PreReadEXR(f) || PreReadTIFF(f) || PreReadJPEG(f);
  });
}

// ----- Writing ------------------------------------------------------------------------------

namespace {

// Where a write goes. A regular file (or a new one) is replaced whole: the writer fills a
// temporary file beside it, renamed over it only when complete. A target that exists but is
// not a regular file (a device such as /dev/null, a named pipe) is written directly, as a
// plain write would: renaming over it would replace the device or the pipe itself.
class WriteTarget {
 public:
  WriteTarget() = default;
  ~WriteTarget() {
    if (m_Direct) std::fclose(m_Direct);
  }
  WriteTarget(const WriteTarget&) = delete;
  WriteTarget& operator=(const WriteTarget&) = delete;

  template <class C>
  FILE* Open(const C* path) {
    const auto p = View(path);
    if (platform::FolderExists(p)) return nullptr;
    if (platform::FileExists(p)) {
      // An existing file must be one we may write, as opening it for writing would require;
      // appending changes nothing in it.
      FILE* probe = platform::OpenFile(p, "ab");
      if (!probe) return nullptr;
      std::fclose(probe);
    } else if (platform::FileSize(p) >= 0) {
      return m_Direct = platform::OpenFile(p, "wb");
    }
    return m_Replace.Open(p);
  }

  // True when everything written reached the target.
  bool Commit() {
    if (!m_Direct) return m_Replace.Commit();
    const bool written = std::fflush(m_Direct) == 0 && !std::ferror(m_Direct);
    const bool closed = std::fclose(m_Direct) == 0;
    m_Direct = nullptr;
    return written && closed;
  }

 private:
  platform::AtomicFileWriter m_Replace;
  FILE* m_Direct = nullptr;
};

// Both widths: open, reload an unloaded image, write into the temporary file, rename it over
// the target, and take the path as the name only after a complete write.
template <class C>
uint64_t WriteByPathOrThrow(RasterImage& image, std::atomic<uint32_t>& busyCount, wchar_t*& name,
                            const C* path, uint64_t pixelBytes,
                            const std::function<bool(FILE*)>& writeOpen) {
  if (!path || !path[0]) return RasterImageResult::FileNotOpened;
  WriteTarget target;
  FILE* file = target.Open(path);
  if (!file) return RasterImageResult::FileNotOpened;
  BusyScope busy(busyCount);
  // Copied first: the path may be the image's own name, which a reload replaces.
  std::unique_ptr<wchar_t, decltype(&std::free)> stored(NameOf(path), &std::free);
  if (!stored) return RasterImageResult::WriterFailed;
  // An unloaded image (perhaps read from the very file being replaced) gets its pixels back
  // before anything is written; a failed reload leaves nothing to write.
  if (pixelBytes == 0 && name && name[0] && image.Reload() != RasterImageResult::Ok)
    return RasterImageResult::WriterFailed;
  if (!writeOpen(file) || !target.Commit())
    return RasterImageResult::WriterFailed;  // the target keeps its old content
  std::free(name);
  name = stored.release();
  return RasterImageResult::Ok;
}

// A failed allocation on the way (names, paths, the writers' buffers) fails the write like
// any other fault: the temporary file goes, the target and the image's name stay.
template <class C>
uint64_t WriteByPath(RasterImage& image, std::atomic<uint32_t>& busyCount, wchar_t*& name,
                     const C* path, uint64_t pixelBytes,
                     const std::function<bool(FILE*)>& writeOpen) {
  try {
    return WriteByPathOrThrow(image, busyCount, name, path, pixelBytes, writeOpen);
  } catch (const std::bad_alloc&) {
    return RasterImageResult::WriterFailed;
  }
}

}  // namespace

// The writer a format key names; "tga" (48) has none, so it writes nothing and fails.
uint64_t RasterImage::Write(const wchar_t* path, const wchar_t* format) {
  const uint8_t id = FormatStringToID(format);
  return WriteByPath(*this, m_Busy, m_Name, path, static_cast<uint64_t>(m_Pixels.m_Size),
                     [this, id](FILE* f) {
                       return id == 16 ? WriteTIFF(f) : id == 32 ? WriteJPEG(f) : id == 64 && WriteEXR(f);
                     });
}

uint64_t RasterImage::Write(const char* path, const char* format) {
  const uint8_t id = FormatStringToID(format);
  return WriteByPath(*this, m_Busy, m_Name, path, static_cast<uint64_t>(m_Pixels.m_Size),
                     [this, id](FILE* f) {
                       return id == 16 ? WriteTIFF(f) : id == 32 ? WriteJPEG(f) : id == 64 && WriteEXR(f);
                     });
}

// ----- Format keys --------------------------------------------------------------------------

const wchar_t* RasterImage::GetFileFormats() { return L"tif\0jpg\0tga\0"; }

uint8_t RasterImage::FormatStringToID(const char* format) { return FormatId(format); }
uint8_t RasterImage::FormatStringToID(const wchar_t* format) { return FormatId(format); }

const char* RasterImage::GetFileFormatDesc(const char* format) {
  switch (FormatStringToID(format)) {
    case 16: return "TIFF 5.0";
    case 32: return "JPEG";
    case 48: return "Targa Image";
    default: return "not supported";
  }
}

const wchar_t* RasterImage::GetFileFormatDesc(const wchar_t* format) {
  switch (FormatStringToID(format)) {
    case 16: return L"TIFF 5.0";
    case 32: return L"JPEG";
    case 48: return L"Targa Image";
    default: return L"not supported";
  }
}
