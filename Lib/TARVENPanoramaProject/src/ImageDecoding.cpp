// Decoding a panorama image: its size, the display bitmap, the full-resolution raster and
// the preview made by the converter, all turned by the image's orientation; and the
// thumbnails with their pool job.
//
// The platform's two decoder tiers of the original design (a picture library, then an
// imaging component) are one here: the platform codecs (PNG, JPEG). Their calls are
// serialised library-wide by the loading section, as the original decoders needed.
#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ImageInternal.h"
#include "Platform/Bitmap.h"
#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/ImageCodec.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/ThreadPool.h"

namespace {

using tarven_panorama::EffectiveOrientation;

constexpr uint32_t kRasterSwapThreshold = 0x1000000;  // 16 MiB
constexpr int kStripRows = 100;                        // rows per strip of a transposition
constexpr size_t kMaxPreviewName = 2048;               // wide characters

// Created on first use and never destroyed.
std::mutex& LoadingSection() {
  static std::mutex* section = new std::mutex;
  return *section;
}

// Image names come from project files: only regular files are opened, so that a name of a
// pipe or a device cannot block loading or read without end.
bool IsImageFile(std::wstring_view path) { return platform::FileExists(path); }

bool DecodeFile(const std::wstring& path, platform::Bitmap& out) {
  if (!IsImageFile(path)) return false;
  std::lock_guard<std::mutex> section(LoadingSection());
  return platform::DecodeImageFile(path, out, platform::ImagePart::Frame);
}

// The bitmap turned as the orientation asks; a new bitmap, null on failure.
platform::Bitmap* TurnedBitmap(platform::Bitmap&& picture, uint8_t orientation) {
  static constexpr int kClockwise[4] = {0, 270, 180, 90};
  const int turn = EffectiveOrientation(orientation, picture.Width(), picture.Height());
  platform::Bitmap turned = turn ? picture.RotateFlip(kClockwise[turn]) : std::move(picture);
  if (!turned.IsValid()) return nullptr;
  return new (std::nothrow) platform::Bitmap(std::move(turned));
}

// Every raster handed out may go to its swap file from 16 MiB on, and does so at once when
// it is larger.
void SettleRaster(RasterImage* raster) {
  raster->m_SwapThreshold = kRasterSwapThreshold;
  if (raster->m_Pixels.m_Size > int64_t(kRasterSwapThreshold)) raster->m_Pixels.Swap(0);
}

RasterImage* NewArgbRaster(uint32_t width, uint32_t height) {
  RasterImage* raster = new_RasterImage();
  if (!raster) return nullptr;
  raster->m_OrderBGR = true;
  raster->m_SwapThreshold = kRasterSwapThreshold;
  if (raster->Create(width, height, Colormodel::ARGB8) != RasterImageResult::Ok) {
    delete_RasterImage(raster);
    return nullptr;
  }
  return raster;
}

// The source turned by 180 degrees (both mirror flags) into a new ARGB raster.
RasterImage* HalfTurn(RasterImage& source) {
  const uint32_t w = source.GetWidth(), h = source.GetHeight();
  RasterImage* out = NewArgbRaster(w, h);
  if (!out) return nullptr;
  source.m_MirrorX = source.m_MirrorY = true;
  std::vector<pixel_argb8> row(w);
  for (uint32_t y = 0; y < h; ++y) {
    source.GetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
    out->SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
  }
  return out;
}

// The source turned by a quarter (turn 1: counter-clockwise, 3: clockwise) into a new ARGB
// raster of the exchanged size: the source is mirrored and transposed in strips of 100
// destination rows, so the buffer holds width x 100 pixels.
RasterImage* QuarterTurn(RasterImage& source, int turn) {
  const uint32_t w = source.GetWidth(), h = source.GetHeight();
  RasterImage* out = NewArgbRaster(h, w);
  if (!out) return nullptr;
  source.m_MirrorX = turn == 1;
  source.m_MirrorY = turn == 3;
  const uint32_t outW = h, outH = w;
  std::vector<pixel_argb8> strip(size_t(outW) * kStripRows);
  pixel_argb8 column[kStripRows];
  for (uint32_t r0 = 0; r0 < outH; r0 += kStripRows) {
    const uint32_t rows = std::min<uint32_t>(kStripRows, outH - r0);
    for (uint32_t x = 0; x < outW; ++x) {
      // Destination column x of the strip is source row x, columns r0 .. r0 + rows - 1.
      source.GetHLine(column, int32_t(r0), int32_t(r0 + rows) - 1, int32_t(x));
      for (uint32_t k = 0; k < rows; ++k) strip[size_t(k) * outW + x] = column[k];
    }
    for (uint32_t k = 0; k < rows; ++k)
      out->SetHLine(&strip[size_t(k) * outW], 0, int32_t(outW) - 1, int32_t(r0 + k));
  }
  return out;
}

// A raster (ARGB, blue-green-red order) holding the bitmap's pixels.
RasterImage* RasterFromBitmap(const platform::Bitmap& picture) {
  const uint32_t w = picture.Width(), h = picture.Height();
  RasterImage* out = NewArgbRaster(w, h);
  if (!out) return nullptr;
  std::vector<pixel_argb8> row(w);
  const uint32_t bpp = picture.BytesPerPixel();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* p = picture.Row(y);
    for (uint32_t x = 0; x < w; ++x, p += bpp)
      row[x] = pixel_argb8{p[0], p[1], p[2], bpp == 4 ? p[3] : uint8_t(255)};
    out->SetHLine(row.data(), 0, int32_t(w) - 1, int32_t(y));
  }
  return out;
}

// The preview of a file: the extension of the file name (not of a folder) replaced by
// "_lowres.jpg", or that appended to a name without one.
std::wstring PreviewName(const wchar_t* name) { return platform::ReplaceExtension(name, L"_lowres.jpg"); }

platform::Bitmap* DecodePreview(const std::wstring& path) {
  platform::Bitmap picture;
  if (!DecodeFile(path, picture)) return nullptr;
  return new (std::nothrow) platform::Bitmap(std::move(picture));
}

// A w x h copy in 24 bits, nearest sample.
platform::Bitmap* Shrunk(const platform::Bitmap& source, uint32_t width, uint32_t height) {
  platform::Bitmap scaled = source.Scale(width, height, false);
  if (scaled.IsValid() && scaled.BitsPerPixel() != 24) scaled = scaled.ConvertTo(24);
  if (!scaled.IsValid()) return nullptr;
  return new (std::nothrow) platform::Bitmap(std::move(scaled));
}

struct ThumbnailJob {
  TARVENPanoramaImage* image;
  uint32_t width;
  uint32_t height;
};

int RunThumbnailJob(void* data) {
  auto* job = static_cast<ThumbnailJob*>(data);
  if (!job || !job->image) return 0;
  TARVENPanoramaImage* image = job->image;
  if (!image->lock.EnterReadAccess()) return 0;
  const wchar_t* name = image->GetFilename();
  const std::wstring copy = name ? name : L"";
  image->GenerateThumb(copy.c_str(), job->width, job->height);
  image->lock.LeaveReadAccess();
  return 0;
}

void FreeThumbnailJob(void* data) { delete static_cast<ThumbnailJob*>(data); }

}  // namespace

// --- Size ----------------------------------------------------------------------------------

namespace tarven_panorama {

bool NativeFileSize(const wchar_t* name, uint32_t& width, uint32_t& height) {
  if (!name || !IsImageFile(name)) return false;
  RasterImage probe;
  if (probe.PreRead(name) != RasterImageResult::Ok) return false;
  width = probe.GetWidth();
  height = probe.GetHeight();
  return width != 0 && height != 0;
}

bool CodecFileSize(const wchar_t* name, uint32_t& width, uint32_t& height) {
  if (!name || !IsImageFile(name)) return false;
  std::lock_guard<std::mutex> section(LoadingSection());
  return platform::ReadImageFileSize(name, width, height) && width != 0 && height != 0;
}

}  // namespace tarven_panorama

bool TARVENPanoramaImage::LoadParamsNative(const wchar_t* name, uint32_t& width, uint32_t& height) {
  uint32_t w = 0, h = 0;
  if (!tarven_panorama::NativeFileSize(name, w, h)) return false;
  const bool quarter = EffectiveOrientation(orientation, w, h) & 1;
  width = quarter ? h : w;
  height = quarter ? w : h;
  return true;
}

bool TARVENPanoramaImage::LoadParamsWIC(const wchar_t* name, uint32_t& width, uint32_t& height) {
  uint32_t w = 0, h = 0;
  if (!tarven_panorama::CodecFileSize(name, w, h)) return false;
  const bool quarter = EffectiveOrientation(orientation, w, h) & 1;
  width = quarter ? h : w;
  height = quarter ? w : h;
  return true;
}

// --- Display bitmap and raster -------------------------------------------------------------

platform::Bitmap* TARVENPanoramaImage::LoadWIC(const wchar_t* name) {
  if (!name) return nullptr;
  platform::Bitmap picture;
  if (!DecodeFile(name, picture)) return nullptr;
  return TurnedBitmap(std::move(picture), orientation);
}

RasterImage* TARVENPanoramaImage::LoadWICtoRasterImage(const wchar_t* name) {
  if (!name || !IsImageFile(name)) return nullptr;
  RasterImage* source = new_RasterImage();
  if (!source) return nullptr;
  RasterImage* result = nullptr;
  if (source->Read(name) == RasterImageResult::Ok && source->GetWidth() && source->GetHeight()) {
    const int turn = EffectiveOrientation(orientation, source->GetWidth(), source->GetHeight());
    if (turn == 0) {
      result = source;
      source = nullptr;
    } else {
      result = turn == 2 ? HalfTurn(*source) : QuarterTurn(*source, turn);
    }
  } else {
    platform::Bitmap decoded;
    if (DecodeFile(name, decoded)) {
      if (platform::Bitmap* turned = TurnedBitmap(std::move(decoded), orientation)) {
        result = RasterFromBitmap(*turned);
        delete turned;
      }
    }
  }
  delete_RasterImage(source);
  if (result) SettleRaster(result);
  return result;
}

// --- Preview -------------------------------------------------------------------------------

platform::Bitmap* TARVENPanoramaImage::LoadPrevWIC(const wchar_t* name) {
  if (!name) return nullptr;
  const std::wstring preview = PreviewName(name);
  if (preview.size() > kMaxPreviewName) return nullptr;
  uint64_t sourceTime = 0, previewTime = 0;
  if (!IsImageFile(name) || !platform::GetFileWriteTime(name, sourceTime)) return nullptr;
  if (platform::GetFileWriteTime(preview, previewTime) && previewTime > sourceTime)
    if (platform::Bitmap* picture = DecodePreview(preview)) return picture;

  // Make it: the converter beside our own program, from an argument vector, at idle
  // priority; its output is read and dropped so that it never blocks on a full pipe.
  const std::wstring folder = platform::ProgramFolder();
  if (folder.empty()) return nullptr;
  static const char* const kOrientation[4] = {"-orientation0", "-orientation90", "-orientation180",
                                              "-orientation270"};
  const std::vector<std::string> argv = {
      platform::PathToUtf8(platform::JoinPath(folder, L"ShotConverter")),
      "-small",
      "-i",
      platform::PathToUtf8(std::wstring_view(name)),
      "-o",
      platform::PathToUtf8(preview),
      kOrientation[orientation & 3]};
  platform::ProcessOptions options;
  options.idlePriority = true;
  platform::Process converter;
  if (!converter.Start(argv, options)) return nullptr;
  int exitCode = -1;
  if (!converter.ReadAllOutput(nullptr, nullptr, &exitCode) || exitCode != 0) return nullptr;
  return DecodePreview(preview);
}

void TARVENPanoramaImage::DeletePrev() {
  FuncAccess read(&lock, true);
  if (!read.Holds() || !m_Filename) return;
  platform::DeleteFile(PreviewName(m_Filename));
}

// --- Thumbnails ----------------------------------------------------------------------------

TARVENPanoramaImage::THUMB TARVENPanoramaImage::GetThumb(uint32_t width, uint32_t height) {
  FuncAccess read(&lock, true);
  if (!read.Holds()) return THUMB{0, 0, nullptr};
  const THUMB* pick = nullptr;
  for (const THUMB& t : m_Thumbs)
    if (t.bitmap && t.width >= width && t.height >= height &&
        (!pick || (t.width < pick->width && t.height < pick->height)))
      pick = &t;
  if (!pick)
    for (const THUMB& t : m_Thumbs)
      if (t.bitmap && (!pick || (t.width > pick->width && t.height > pick->height))) pick = &t;
  return pick ? *pick : THUMB{0, 0, nullptr};
}

uint32_t TARVENPanoramaImage::GetThumbnailCount() {
  FuncAccess read(&lock, true);
  if (!read.Holds()) return 0;
  return uint32_t(std::count_if(std::begin(m_Thumbs), std::end(m_Thumbs),
                                [](const THUMB& t) { return t.bitmap != nullptr; }));
}

void TARVENPanoramaImage::AddThumb(platform::Bitmap* bitmap) {
  if (!bitmap) return;
  const uint32_t w = bitmap->Width(), h = bitmap->Height();
  FuncAccess write(&lock, false);
  if (!write.Holds()) {
    delete bitmap;
    return;
  }
  for (const THUMB& t : m_Thumbs) {
    if (t.bitmap && t.width == w && t.height == h) {
      if (t.bitmap != bitmap) delete bitmap;
      return;
    }
  }
  delete m_Thumbs[1].bitmap;
  m_Thumbs[1] = m_Thumbs[0];
  m_Thumbs[0] = THUMB{w, h, bitmap};
  warped_image.Clear();
}

void TARVENPanoramaImage::DeleteThumbsLocked() {
  for (THUMB& t : m_Thumbs) {
    delete t.bitmap;
    t = THUMB{0, 0, nullptr};
  }
}

void TARVENPanoramaImage::DeleteAllThumbs() {
  FuncAccess write(&lock, false);
  if (!write.Holds()) return;
  DeleteThumbsLocked();
  warped_image.Clear();
}

void TARVENPanoramaImage::DeleteThumb(platform::Bitmap* bitmap) {
  if (!bitmap) return;
  FuncAccess write(&lock, false);
  if (!write.Holds()) return;
  for (size_t i = 0; i < 2; ++i) {
    if (m_Thumbs[i].bitmap != bitmap) continue;
    delete bitmap;
    for (size_t k = i; k + 1 < 2; ++k) m_Thumbs[k] = m_Thumbs[k + 1];
    m_Thumbs[1] = THUMB{0, 0, nullptr};
    warped_image.Clear();
    return;
  }
}

void TARVENPanoramaImage::DeleteThumb(uint32_t width, uint32_t height) {
  FuncAccess write(&lock, false);
  if (!write.Holds()) return;
  const THUMB t = GetThumb(width, height);
  if (t.bitmap && t.width == width && t.height == height) DeleteThumb(t.bitmap);
}

void TARVENPanoramaImage::GenerateThumb(const wchar_t* /*name*/, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return;
  enum class Held { None, Read, Write } held = Held::None;
  const auto release = [&] {
    if (held == Held::Read) lock.LeaveReadAccess();
    if (held == Held::Write) lock.LeaveWriteAccess();
    held = Held::None;
  };

  if (!lock.EnterReadAccess()) return;
  held = Held::Read;
  std::unique_lock<std::mutex> section(m_ThumbnailSection, std::try_to_lock);
  if (!section.owns_lock()) return release();  // another thread makes one for this image

  const THUMB near = GetThumb(width, height);
  if (near.bitmap && (near.width == width || near.width + 1 == width) &&
      (near.height == height || near.height + 1 == height))
    return release();

  if (!lock.SwitchReadToWriteAccess()) return;  // holds nothing on failure
  held = Held::Write;

  // From a thumbnail of about twice the size, when there is one.
  const uint32_t w2 = width > UINT32_MAX / 2 ? UINT32_MAX : 2 * width;
  const uint32_t h2 = height > UINT32_MAX / 2 ? UINT32_MAX : 2 * height;
  const THUMB big = GetThumb(w2, h2);
  if (big.bitmap && uint64_t(big.width) + 2 >= uint64_t(width) * 2 &&
      uint64_t(big.height) + 2 >= uint64_t(height) * 2) {
    if (platform::Bitmap* small = Shrunk(*big.bitmap, width, height)) {
      AddThumb(small);
      PostNotify();
    }
    return release();
  }

  // Else from the display bitmap, loading the preview for it when there is none.
  bool loadedHere = false;
  if (!m_Display) {
    release();
    if (!LoadImageW(true)) return;
    if (!lock.EnterWriteAccess()) return;
    held = Held::Write;
    loadedHere = true;
  }
  if (!m_Display || (m_Display->Width() == 0 && m_Display->Height() == 0)) return release();
  platform::Bitmap* small = Shrunk(*m_Display, width, height);
  if (!lock.SwitchWriteToReadAccess()) return release();  // still holds write access
  held = Held::Read;
  if (small) AddThumb(small);
  if (loadedHere) UnloadImage();
  if (small) PostNotify();
  release();
}

void TARVENPanoramaImage::QueueThumbnail(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return;
  const auto group = reinterpret_cast<uintptr_t>(this);
  CancelJobs(group);  // only the latest request per image waits
  auto* job = new (std::nothrow) ThumbnailJob{this, width, height};
  if (job && !InvokeWorker(RunThumbnailJob, job, group, FreeThumbnailJob)) delete job;
}

bool TARVENPanoramaImage::SaveThumbAs(const wchar_t* path, uint32_t width, uint32_t height) {
  if (!path) return false;
  FuncAccess read(&lock, true);
  if (!read.Holds()) return false;
  GenerateThumb(m_Filename, width, height);
  const THUMB t = GetThumb(width, height);
  if (!t.bitmap) return false;
  std::vector<uint8_t> jpeg;
  if (!platform::EncodeImage(*t.bitmap, "image/jpeg", jpeg)) return false;
  return platform::ReplaceFile(std::wstring_view(path), jpeg.data(), jpeg.size());
}
