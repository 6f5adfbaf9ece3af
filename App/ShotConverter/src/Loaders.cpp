/*
 * Loads pictures for the commands through chains of readers, from the image library's own reader
 * to the platform's decoder, and writes images back with a worded reason when that fails. A chain
 * starts with the native attempt, which resets the per-thread memory flag, and each later attempt
 * runs only when the one before gave no usable picture. DescribeUnreadable reads that flag at the
 * end, so it belongs on the thread that loaded and before the next chain starts. Loaders hand back
 * raw pointers that the caller owns, null on failure.
 */
#include "ShotConverter/Loaders.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <thread>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Bitmap.h"
#include "Platform/Files.h"
#include "Platform/ImageCodec.h"
#include "Platform/RegularFile.h"
#include "Platform/Time.h"
#include "ShotConverter/Console.h"

namespace {

void SleepFor(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

PauseFunction g_Pause = SleepFor;

// Whether memory ran out in a load attempt of this thread since its chain began (the image
// library's pixel block, or the platform's decoder), so that the failure is told as that.
thread_local bool t_NoMemory = false;

// Only ever sets the flag: a later attempt that fails for another reason does not hide that memory
// ran out earlier in the chain.
void NoteMemoryFailure() {
  if (MemBlockLastFailure() == MemBlockFailure::Memory) t_NoMemory = true;
}

// A writer that paused for this long is taken to have finished.
constexpr uint64_t kWriterPause = 2 * platform::kFileTimePerSecond;

// A platform picture as an RGB8 image whose bytes stand in b, g, r order.
RasterImage* LoadPart(const wchar_t* path, platform::ImagePart part) {
  if (!path) return nullptr;
  platform::Bitmap bitmap;
  if (!platform::DecodeImageFile(path, bitmap, part)) {
    if (platform::LastDecodeRanOutOfMemory()) t_NoMemory = true;
    return nullptr;
  }
  if (bitmap.BitsPerPixel() != 24) {
    bitmap = bitmap.ConvertTo(24);
    if (!bitmap.IsValid()) return nullptr;
  }
  ImagePtr image(new_RasterImage());
  if (!image) return nullptr;
  const uint32_t width = bitmap.Width(), height = bitmap.Height();
  // Forgets older failures, so that NoteMemoryFailure below judges this Create alone.
  MemBlockClearFailure();
  if (image->Create(width, height, Colormodel::RGB8) != RasterImageResult::Ok || !image->GetReady()) {
    NoteMemoryFailure();
    return nullptr;
  }
  MemBlockDesc& pixels = image->m_Pixels;
  if (!pixels.UnSwap()) return nullptr;
  if (!pixels.EnterAccess()) return nullptr;
  // The target rows are packed without padding: at a width of 101 a row takes 303 bytes and row 2
  // starts at byte 606. Copying row by row keeps this independent of the spacing of the bitmap's
  // rows.
  const size_t row = size_t(width) * 3;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(pixels.m_pData + size_t(y) * row, bitmap.Row(y), row);
  pixels.LeaveAccess();
  // The bytes were copied as they stood, so the image has to be told their order, or red and blue
  // would trade places.
  image->m_OrderBGR = true;
  return image.release();
}

// One attempt of a chain: the announcement, the loader, "OK" or "FAILED". A file that the
// opening rule refuses is not offered to the loader.
RasterImage* Attempt(const char* announcement, RasterImage* (*loader)(const wchar_t*),
                     const wchar_t* path, bool readable) {
  Say("%s", announcement);
  RasterImage* image = readable ? loader(path) : nullptr;
  Say(image ? "OK\n" : "FAILED\n");
  return image;
}

// Gives the native reader the one-parameter shape that Attempt takes; a default argument is not
// part of a function pointer's type.
RasterImage* NativeAttempt(const wchar_t* path) { return LoadImageWithRetry(path); }

// An entry that is neither a regular file nor a folder: a named pipe, a device, a socket.
bool IsSpecialFile(const wchar_t* path) {
  const std::wstring_view p(path);
  return platform::PathExists(p) && !platform::FileExists(p) && !platform::FolderExists(p);
}

// Tells floating-point samples by the model code: 0x34 has 4 bytes per channel and counts, 0x32
// has 2 and does not, and 0x84 is ruled out by its high half.
bool IsFloatModel(uint8_t model) {
  const uint8_t bytes = model & 0x0F;  // bytes per channel
  return (model & 0xF0) != 0x80 && (bytes == 4 || bytes == 8);
}

}  // namespace

// Null brings the real sleep back. The pointer is read without a lock by each thread that pauses,
// so set it before loads run side by side.
void SetPauseFunction(PauseFunction pause) { g_Pause = pause ? pause : SleepFor; }
void Pause(uint32_t milliseconds) { g_Pause(milliseconds); }

FileStamp StampOf(const wchar_t* path) {
  FileStamp stamp;
  if (!path) return stamp;
  const std::wstring_view p(path);
  stamp.size = platform::FileSize(p);
  stamp.exists = stamp.size >= 0 && platform::GetFileWriteTime(p, stamp.writeTime);
  if (!stamp.exists) stamp = FileStamp();
  return stamp;
}

// A file that is gone does not count as being written; one whose stamp differs from the earlier
// one does. With an equal stamp the age decides: last written 1.5 seconds ago gives true, 2
// seconds or more gives false.
bool StillBeingWritten(const wchar_t* path, const FileStamp& before) {
  const FileStamp now = StampOf(path);
  if (!now.exists) return false;
  if (!(now == before)) return true;
  // A last write in the future (a clock ahead) counts as recent.
  const uint64_t clock = platform::GetFileTimeNow();
  return now.writeTime + kWriterPause > clock;
}

// Makes up to three attempts with a second between them, so at most two pauses. The value in
// changing comes from the last failed attempt and may stay true after a later success; read it
// only when the result is null.
RasterImage* LoadImageWithRetry(const wchar_t* path, bool* changing) {
  if (changing) *changing = false;
  t_NoMemory = false;  // every chain starts here
  ImagePtr image(new_RasterImage());
  if (!image || !path) return nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Taken before the read, so that a write during the read shows up as a changed stamp.
    const FileStamp before = StampOf(path);
    MemBlockClearFailure();
    if (image->Read(path) == RasterImageResult::Ok) return image.release();
    NoteMemoryFailure();
    const bool writing = StillBeingWritten(path, before);
    if (changing) *changing = writing;
    // Only a file still being written can read differently a second later.
    if (!writing) break;
    if (attempt < 2) Pause(1000);
  }
  return nullptr;
}

RasterImage* LoadWicThumbnail(const wchar_t* path) { return LoadPart(path, platform::ImagePart::Thumbnail); }
RasterImage* LoadWicPreview(const wchar_t* path) { return LoadPart(path, platform::ImagePart::Preview); }
RasterImage* LoadWicFrame(const wchar_t* path) { return LoadPart(path, platform::ImagePart::Frame); }

bool InputReadable(const wchar_t* path, std::string* reason) {
  if (!path) {
    if (reason) *reason = "no file name";
    return false;
  }
  FILE* file = platform::OpenRegularFile(std::wstring_view(path));
  if (!file) {
    // errno is read straight after the failed open, before another call can overwrite it.
    if (reason) *reason = platform::DescribeOpenError(errno);
    return false;
  }
  std::fclose(file);
  return true;
}

// The first cause that applies wins: a file that cannot be opened, then memory, then size, and
// only then the content. The file is opened anew here, so the answer reflects its state at the
// time of the report.
std::string DescribeUnreadable(const wchar_t* path, bool tooSmall) {
  std::string reason;
  if (!InputReadable(path, &reason)) return reason;
  if (t_NoMemory) return "memory ran out while reading it";
  if (tooSmall) return "the picture is 4 pixels or less a side";
  return "no reader takes its content (not a picture it knows, or damaged)";
}

// Destroys a picture it rejects and nulls the caller's pointer, so the chain can go on with the
// same variable. Both sides must exceed 4: 5 x 5 stays, 4 x 300 goes.
bool KeepIfUsable(RasterImage*& image) {
  if (!image) return false;
  if (image->GetWidth() > 4 && image->GetHeight() > 4) return true;
  Say("Loaded Image too small. Dropping.\n");
  delete_RasterImage(image);
  image = nullptr;
  return false;
}

RasterImage* LoadPreviewChain(const wchar_t* path, std::string* why) {
  const bool readable = InputReadable(path);
  bool tooSmall = false;
  auto usable = [&tooSmall](RasterImage*& image) {
    // Noted first, because KeepIfUsable nulls the pointer of a dropped picture.
    const bool loaded = image != nullptr;
    const bool kept = KeepIfUsable(image);
    tooSmall = tooSmall || (loaded && !kept);
    return kept;
  };
  RasterImage* image = Attempt("Native load attempt... ", NativeAttempt, path, readable);
  if (usable(image)) return image;

  image = Attempt("WIC Thumb load attempt... ", LoadWicThumbnail, path, readable);
  // Dropped only when both sides are short: 160 x 120 goes, 256 x 170 stays. The pointer is null
  // afterwards, so a small thumbnail does not count towards tooSmall.
  if (image && image->GetWidth() < 256 && image->GetHeight() < 256) {
    Say("Thumb too small. Dropping it.\n");
    delete_RasterImage(image);
    image = nullptr;
  }
  if (usable(image)) return image;

  image = Attempt("WIC Preview load attempt... ", LoadWicPreview, path, readable);
  if (usable(image)) return image;

  image = Attempt("WIC load attempt... ", LoadWicFrame, path, readable);
  if (usable(image)) return image;
  if (why) *why = DescribeUnreadable(path, tooSmall);
  return nullptr;
}

RasterImage* LoadFullChain(const wchar_t* path, std::string* why) {
  const bool readable = InputReadable(path);
  RasterImage* image = Attempt("Native load attempt... ", NativeAttempt, path, readable);
  // True for any loaded picture, which is enough: a usable one returns on the next line, before
  // the value is read.
  bool tooSmall = image != nullptr;
  if (KeepIfUsable(image)) return image;
  image = Attempt("WIC load attempt... ", LoadWicFrame, path, readable);
  tooSmall = tooSmall || image != nullptr;
  if (KeepIfUsable(image)) return image;
  Say("Image could not be loaded.\n");
  if (why) *why = DescribeUnreadable(path, tooSmall);
  return nullptr;
}

// Draws the picture through its swap and mirror flags into a new image, so set the flags first. On
// failure the caller keeps the old image, flags included.
bool BakeOrientation(ImagePtr& image) {
  ImagePtr turned(new_RasterImage());
  if (!turned) return false;
  turned->EnableCache(false);
  const uint32_t width = image->GetWidth(), height = image->GetHeight();
  if (turned->Create(width, height, image->GetColormodel()) != RasterImageResult::Ok) return false;
  // Coordinates of the last pixel, not sizes: a width of 100 gives 99.
  const int32_t w = int32_t(width) - 1, h = int32_t(height) - 1;
  if (!image->StretchBlt(*turned, 0, w, h, 0, 0, w, h, 0, 0, 0.0)) return false;
  image = std::move(turned);
  return true;
}

// Quarter turns (codes 1 and 3) apply only to landscape or square pictures: 4000 x 3000 is turned,
// 3000 x 4000 is left alone. The half turn, code 2, mirrors both axes and applies to either shape.
void ApplyOrientation(ImagePtr& image, int code) {
  if (code == 0) return;
  const bool landscape = image->GetWidth() >= image->GetHeight();
  if ((code == 1 || code == 3) && !landscape) return;
  if (code == 1) {
    Say("Rotating 90deg CCW...");
    image->m_SwapXY = true;
    image->m_MirrorX = true;
  } else if (code == 2) {
    Say("Rotating 90deg...");
    image->m_MirrorX = true;
    image->m_MirrorY = true;
  } else {
    Say("Rotating 90deg CW...");
    image->m_SwapXY = true;
    image->m_MirrorY = true;
  }
  if (BakeOrientation(image))
    Say("OK\n");
  else
    Say("FAILED\n");
}

// Prints nothing, so it can run on a helper thread while the main thread reports later. The reason
// is set only on failure.
bool WriteImageQuietly(RasterImage& image, const wchar_t* path, const wchar_t* format, std::string& reason) {
  const uint64_t result = image.Write(path, format);
  if (result == RasterImageResult::Ok) return true;
  if (result == RasterImageResult::FileNotOpened)
    reason = DescribeWriteProblem(path);
  else if (std::wcscmp(format, L"tif") == 0 && IsFloatModel(image.GetColormodel()))
    reason = "the picture has floating-point samples, which the TIFF writer does not take";
  else if (IsSpecialFile(path))
    reason = std::string("it is not a regular file (a pipe, device or socket), into which ") +
             (std::wcscmp(format, L"exr") == 0 ? "an OpenEXR" : std::wcscmp(format, L"jpg") == 0 ? "a JPEG" : "a TIFF") +
             " file cannot be written";
  else
    reason = "the writer failed (the disk may be full)";
  return false;
}

bool WriteImageReported(RasterImage& image, const wchar_t* path, const wchar_t* format) {
  std::string reason;
  if (WriteImageQuietly(image, path, format, reason)) return true;
  ReportWriteFailure(path, reason);
  return false;
}

// Reports the clash itself, so callers just stop on true. Null inputs are skipped, and a null
// output clashes with nothing.
bool OutputIsAnInput(const wchar_t* output, const std::vector<const wchar_t*>& inputs) {
  if (!output) return false;
  for (const wchar_t* input : inputs) {
    if (!input || !platform::SameFile(std::wstring_view(output), std::wstring_view(input))) continue;
    ReportError("%s is also read by this run (as %s): it is not written over.", Utf8(output).c_str(),
                Utf8(input).c_str());
    return true;
  }
  return false;
}
