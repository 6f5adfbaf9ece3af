// The panorama image object: its locks, file and size, use count, loading and unloading of
// the decoded forms, GetImage, comparison, copy and corners. The decoding paths and the
// thumbnails are in ImageDecoding.cpp, the XML element in ProjectFile.cpp.
#include "TARVENPanoramaProject/PanoramaImage.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "Factory.h"
#include "Platform/Bitmap.h"
#include "Platform/Folders.h"
#include "Platform/Text.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/Notify.h"
#include "TARVENPanoramaProject/ThreadPool.h"
#include "WarpJobs.h"

namespace {

wchar_t* CopyText(const wchar_t* text) {
  const size_t n = std::wcslen(text);
  auto* copy = new (std::nothrow) wchar_t[n + 1];
  if (copy) std::wmemcpy(copy, text, n + 1);
  return copy;
}

// A guard that keeps its access when asked to (the keep-lock flags).
void Keep(FuncAccess& access) { access.m_pControl = nullptr; }

}  // namespace

// --- Warped image --------------------------------------------------------------------------

TARVENPanoramaWarpedImage::TARVENPanoramaWarpedImage() : picture(nullptr) {}

TARVENPanoramaWarpedImage::~TARVENPanoramaWarpedImage() { delete picture; }

void TARVENPanoramaWarpedImage::Clear() {
  FuncAccess write(&access, false);
  if (!write.Holds()) return;
  delete picture;
  picture = nullptr;
  pixel_block.Delete();
}

// --- Construction --------------------------------------------------------------------------

TARVENPanoramaImage::TARVENPanoramaImage()
    : ev(0), size_flag(0), orientation(0), notify_window{nullptr, 0, 0, 0}, m_Filename(nullptr),
      m_Width(0), m_Height(0), m_Display(nullptr), m_Raster(nullptr), m_UseCount(0),
      m_RasterState(raster_untried), m_Thumbs{}, m_Corners(nullptr) {}

TARVENPanoramaImage::~TARVENPanoramaImage() {
  const auto group = reinterpret_cast<uintptr_t>(this);
  CancelJobs(group);
  // A thumbnail job or a background warp that started already still uses the image: let it
  // finish.
  WaitOnWorker(group);
  tarven_panorama::WaitForWarps(this);
  { std::lock_guard<std::mutex> thumbnail(m_ThumbnailSection); }
  lock.PreDestruct();  // later entries fail; returns holding write access
  delete[] m_Filename;
  m_Filename = nullptr;
  delete m_Display;
  m_Display = nullptr;
  {
    std::lock_guard<std::mutex> raster(m_RasterSection);
    delete_RasterImage(m_Raster);
    m_Raster = nullptr;
  }
  DeleteThumbsLocked();
  EmptyCorners();
  lock.LeaveWriteAccess();
}

TARVENPanoramaImage::type TARVENPanoramaImage::GetType() { return camera_image; }

TARVENPanoramaImage::type TARVENPanoramaSphericalImage::GetType() { return spherical_image; }

// --- File and size -------------------------------------------------------------------------

void TARVENPanoramaImage::SetFilename(const wchar_t* name) {
  CancelJobs(reinterpret_cast<uintptr_t>(this));
  FuncAccess write(&lock, false);
  if (!write.Holds()) return;
  std::wstring copy = name ? name : L"";  // `name` may be our own, freed below
  delete[] m_Filename;
  m_Filename = nullptr;
  m_Width = m_Height = 0;
  delete_RasterImage(m_Raster);
  m_Raster = nullptr;
  m_RasterState = raster_untried;
  delete m_Display;
  m_Display = nullptr;
  warped_image.Clear();
  DeleteThumbsLocked();
  if (!name) return;

  uint32_t w = 0, h = 0;
  if (!LoadParamsNative(copy.c_str(), w, h) && !LoadParamsWIC(copy.c_str(), w, h)) w = h = 0;
  if (w && h) size_flag = 1;
  m_Width = w;
  m_Height = h;
  m_Filename = CopyText(copy.c_str());
}

const wchar_t* TARVENPanoramaImage::GetFilename() {
  FuncAccess read(&lock, true);
  return read.Holds() ? m_Filename : nullptr;
}

uint32_t TARVENPanoramaImage::GetWidth() {
  FuncAccess read(&lock, true);
  return read.Holds() ? m_Width : 0;
}

uint32_t TARVENPanoramaImage::GetHeight() {
  FuncAccess read(&lock, true);
  return read.Holds() ? m_Height : 0;
}

// --- Use count -----------------------------------------------------------------------------

void TARVENPanoramaImage::LockImage() {
  std::lock_guard<std::mutex> section(m_UseCountSection);
  ++m_UseCount;
}

void TARVENPanoramaImage::UnlockImage() {
  std::lock_guard<std::mutex> section(m_UseCountSection);
  if (m_UseCount) --m_UseCount;
}

// --- Decoded forms -------------------------------------------------------------------------

bool TARVENPanoramaImage::LoadImageW(bool preview) {
  std::lock_guard<std::mutex> section(m_DisplaySection);
  FuncAccess access(&lock, true);
  if (!access.Holds()) return false;
  if (m_Display) return true;
  if (!m_Filename) return false;
  platform::Bitmap* bitmap = preview ? LoadPrevWIC(m_Filename) : LoadWIC(m_Filename);
  if (!bitmap) return false;
  if (bitmap->Width() == 0 || bitmap->Height() == 0 || !access.SwitchReadToWrite()) {
    delete bitmap;
    return false;
  }
  if (m_Display) {
    delete bitmap;  // cannot happen while the display section is held; kept for safety
  } else {
    m_Display = bitmap;
    if (!preview) {
      m_Width = bitmap->Width();
      m_Height = bitmap->Height();
    }
  }
  return true;
}

uint32_t TARVENPanoramaImage::GetRAWImage(RasterImage** raster, uint32_t* width, uint32_t* height,
                                          bool keepLock) {
  if (!raster) return kPanoramaImageNoArgument;
  *raster = nullptr;
  std::lock_guard<std::mutex> section(m_RasterSection);
  FuncAccess read(&lock, true);
  if (!read.Holds()) return kPanoramaImageNoArgument;
  // Other readers never touch the raster pointer: it is read and set under this section,
  // and dropped only under the write lock.
  if (!m_Raster && m_Filename) {
    m_Raster = LoadWICtoRasterImage(m_Filename);
    m_RasterState = m_Raster ? raster_decoded : raster_failed;
  }
  if (!m_Raster) return kPanoramaImageUnavailable;
  *raster = m_Raster;
  if (width) *width = m_Raster->GetWidth();
  if (height) *height = m_Raster->GetHeight();
  if (keepLock) Keep(read);
  return kPanoramaImageOk;
}

TARVENPanoramaImage::raster_state TARVENPanoramaImage::GetRasterState() const {
  return raster_state(m_RasterState.load());
}

void TARVENPanoramaImage::UnloadImage() {
  const auto pinned = [this] {
    std::lock_guard<std::mutex> section(m_UseCountSection);
    return m_UseCount != 0;
  };
  if (pinned()) return;
  FuncAccess write(&lock, false);
  // A user may have pinned the image while this thread waited for the lock.
  if (!write.Holds() || pinned()) return;
  delete m_Display;
  m_Display = nullptr;
  if (!m_Raster) return;
  bool keep = false;
  if (m_Raster->m_Pixels.IsSwapped()) {
    uint64_t free = 0;
    const uint64_t size = uint64_t(std::max<int64_t>(m_Raster->m_Pixels.m_Size, 0));
    keep = platform::FreeDiskSpace(platform::TempFolder(), free) && size <= free / 10;
  }
  if (keep) {
    // The pixels leave this process; the swap file's pages stay in the system's cache, so
    // taking the image again costs no disk read and letting it go no wait for the disk.
    m_Raster->m_Pixels.Release();
    m_Raster->EnableCache(false);
  } else {
    delete_RasterImage(m_Raster);
    m_Raster = nullptr;
  }
}

uint32_t TARVENPanoramaImage::GetImage(platform::Bitmap** bitmap, uint32_t width, uint32_t height,
                                       bool acceptOtherSize, bool keepLock) {
  if (!bitmap) return kPanoramaImageNoArgument;
  *bitmap = nullptr;
  std::lock_guard<std::mutex> section(m_GetImageSection);

  if (width == 0 && height == 0) {
    // The display section is taken before the image's lock, as LoadImageW does.
    if (!LoadImageW(false)) return kPanoramaImageUnavailable;
    FuncAccess read(&lock, true);
    if (!read.Holds()) return kPanoramaImageNoArgument;
    if (!m_Display) return kPanoramaImageUnavailable;  // unloaded meanwhile
    *bitmap = m_Display;
    if (keepLock) Keep(read);
    return kPanoramaImageOk;
  }

  FuncAccess read(&lock, true);
  if (!read.Holds()) return kPanoramaImageNoArgument;
  if ((m_Width == 0 || m_Height == 0) && !m_Display) {
    uint32_t w = 0, h = 0;
    if (!m_Filename || !LoadParamsWIC(m_Filename, w, h) || w == 0 || h == 0)
      return kPanoramaImageUnavailable;
    if (!read.SwitchReadToWrite()) return kPanoramaImageNoArgument;
    m_Width = w;
    m_Height = h;
    if (!read.SwitchWriteToRead()) return kPanoramaImageNoArgument;
  }
  const uint64_t imageW = m_Width, imageH = m_Height;
  uint64_t w = width, h = height;
  if (h == 0)
    h = imageW ? w * imageH / imageW : 0;
  else if (w == 0)
    w = imageH ? h * imageW / imageH : 0;
  w = std::min(w, imageW);
  h = std::min(h, imageH);

  const THUMB thumb = GetThumb(uint32_t(w), uint32_t(h));
  const bool exact = thumb.bitmap && thumb.width == w && thumb.height == h;
  if (!exact) {
    const bool farOff = !thumb.bitmap || thumb.width < w || thumb.height < h ||
                        thumb.width > 2 * w || thumb.height > 2 * h;
    if (!(acceptOtherSize && thumb.bitmap) || farOff) QueueThumbnail(uint32_t(w), uint32_t(h));
  }
  *bitmap = thumb.bitmap;
  if (keepLock) Keep(read);
  return kPanoramaImageOk;
}

// --- Comparison and copy -------------------------------------------------------------------

bool TARVENPanoramaImage::operator==(TARVENPanoramaImage& other) {
  FuncAccess mine(&lock, true);
  FuncAccess theirs(&other.lock, true);
  if (!mine.Holds() || !theirs.Holds()) return false;
  return m_Filename && other.m_Filename &&
         platform::CompareNoCase(std::wstring_view(m_Filename), std::wstring_view(other.m_Filename)) == 0;
}

TARVENPanoramaImage& TARVENPanoramaImage::operator=(TARVENPanoramaImage& other) {
  if (this == &other) return *this;
  // The values are taken under the other image's read lock and set under this image's write
  // lock, never both at once, so two images copied into each other cannot deadlock.
  std::wstring name;
  bool named;
  uint32_t w, h, flag;
  int32_t exposure;
  uint8_t turn;
  {
    FuncAccess read(&other.lock, true);
    if (!read.Holds()) return *this;
    named = other.m_Filename != nullptr;
    if (named) name = other.m_Filename;
    w = other.m_Width;
    h = other.m_Height;
    flag = other.size_flag;
    exposure = other.ev;
    turn = other.orientation;
  }
  FuncAccess write(&lock, false);
  if (!write.Holds()) return *this;
  SetFilename(named ? name.c_str() : nullptr);
  m_Width = w;
  m_Height = h;
  ev = exposure;
  size_flag = flag;
  orientation = turn;
  return *this;
}

// --- Corners -------------------------------------------------------------------------------

TARVENPanoramaImage::POI* TARVENPanoramaImage::GetCorners() {
  FuncAccess read(&lock, true);
  return read.Holds() ? m_Corners : nullptr;
}

void TARVENPanoramaImage::AddCorner(const POI* corner) {
  if (!corner) return;
  auto* copy = new (std::nothrow) POI(*corner);
  if (!copy) return;
  copy->descriptor = nullptr;
  const double size = corner->descriptor_size;
  if (corner->descriptor && size >= 1.0 && size < double(INT32_MAX)) {
    const size_t n = size_t(size);
    copy->descriptor = new (std::nothrow) uint8_t[n];
    if (copy->descriptor) std::memcpy(copy->descriptor, corner->descriptor, n);
  }
  FuncAccess write(&lock, false);
  if (!write.Holds()) {
    delete[] copy->descriptor;
    delete copy;
    return;
  }
  copy->next = m_Corners;
  m_Corners = copy;
}

void TARVENPanoramaImage::EmptyCorners() {
  FuncAccess write(&lock, false);
  // The destructor empties the list after closing the lock; it holds write access then.
  POI* corner = m_Corners;
  m_Corners = nullptr;
  while (corner) {
    POI* next = corner->next;
    delete[] corner->descriptor;
    delete corner;
    corner = next;
  }
}

// --- Notification --------------------------------------------------------------------------

void TARVENPanoramaImage::PostNotify() {
  const NOTIFY n = notify_window;
  if (n.window && n.message) n.window->Post(n.message, n.wparam, n.lparam);
}

// --- Factories -----------------------------------------------------------------------------

extern "C" {

TARVENPanoramaImage* new_TARVENPanoramaImage(uint32_t count) {
  return tarven_panorama::MakeObjects<TARVENPanoramaImage>(count);
}

TARVENPanoramaSphericalImage* new_TARVENPanoramaSphericalImage(uint32_t count) {
  return tarven_panorama::MakeObjects<TARVENPanoramaSphericalImage>(count);
}

}  // extern "C"
