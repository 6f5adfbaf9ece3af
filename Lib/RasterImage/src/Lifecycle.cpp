// Construction, creation, emptying, copying and destruction of an image, and the small
// queries around them.
#include <algorithm>
#include <new>
#include <utility>

#include "ImageInternals.h"

using namespace rasterimage;

// Sets up, copies, empties and reloads an image, and answers simple questions about its state.
// TakeShape carries size, colour model and orientation settings for the pointer constructor and
// for assignment, while the copy constructor lists its members itself. Empty is the common reset
// that Create, assignment and the destructor go through. An image with a name can drop its pixels
// in Unload and get them back in Reload, which EnsurePixels calls on demand. These functions touch
// the line cache pointer only under m_Lock, and Empty takes that lock itself, so it must not be
// called with the lock held.
RasterImage::RasterImage() { TransformSetup(); }

// Copies plain settings only. Pixels, name and lookup table are left to the caller, which also has
// to run TransformSetup afterwards so that it works from the copied values.
void RasterImage::TakeShape(const RasterImage& source) {
  m_Width = source.m_Width;
  m_Height = source.m_Height;
  m_Colormodel = source.m_Colormodel;
  m_SwapXY = source.m_SwapXY;
  m_MirrorX = source.m_MirrorX;
  m_MirrorY = source.m_MirrorY;
  m_OrderBGR = source.m_OrderBGR;
  m_PreScaleX = source.m_PreScaleX;
  m_PreScaleY = source.m_PreScaleY;
  m_PostScaleX = source.m_PostScaleX;
  m_PostScaleY = source.m_PostScaleY;
  m_CrossX = source.m_CrossX;
  m_CrossY = source.m_CrossY;
  m_Angle = source.m_Angle;
  m_OffsetX = source.m_OffsetX;
  m_OffsetY = source.m_OffsetY;
}

RasterImage::RasterImage(RasterImage* source) {
  if (source) {
    TakeShape(*source);
    m_Name = DupName(source->m_Name);
    // Only the fact that the source has a cache is taken over, not its rows. The flag is read
    // under the source's lock because EnableCache may delete the cache from another thread.
    bool cached;
    {
      std::lock_guard<std::mutex> g(source->m_Lock);
      cached = source->m_LineCache != nullptr;
    }
    if (cached) m_LineCache = new (std::nothrow) linecache<1000>();
  }
  TransformSetup();
  if (source) m_Pixels = source->m_Pixels;
}

// Takes over run state as well as settings: the abort, busy and progress values are read with
// load() and seed this image's own members. The mutex is not copied, so each image locks
// independently.
RasterImage::RasterImage(RasterImage& source)
    : m_SwapXY(source.m_SwapXY),
      m_MirrorX(source.m_MirrorX),
      m_MirrorY(source.m_MirrorY),
      m_OrderBGR(source.m_OrderBGR),
      m_PreScaleX(source.m_PreScaleX),
      m_PreScaleY(source.m_PreScaleY),
      m_PostScaleX(source.m_PostScaleX),
      m_PostScaleY(source.m_PostScaleY),
      m_CrossX(source.m_CrossX),
      m_CrossY(source.m_CrossY),
      m_Angle(source.m_Angle),
      m_OffsetX(source.m_OffsetX),
      m_OffsetY(source.m_OffsetY),
      m_RawInfo(source.m_RawInfo),
      m_Abort(source.m_Abort.load()),
      m_Busy(source.m_Busy.load()),
      m_Progress(source.m_Progress.load()),
      m_SwapThreshold(source.m_SwapThreshold),
      m_Pixels(source.m_Pixels),
      m_Lut(source.m_Lut),
      m_Name(DupName(source.m_Name)),
      m_Width(source.m_Width),
      m_Height(source.m_Height),
      m_Colormodel(source.m_Colormodel),
      m_TransformActive(source.m_TransformActive),
      m_LineBuffer(source.m_LineBuffer) {
  // The matrices are copied as they stand, matching the copied m_TransformActive; this constructor
  // does not call TransformSetup.
  std::copy(source.m_Forward, source.m_Forward + 6, m_Forward);
  std::copy(source.m_Inverse, source.m_Inverse + 6, m_Inverse);
  bool cached;
  {
    std::lock_guard<std::mutex> g(source.m_Lock);
    cached = source.m_LineCache != nullptr;
  }
  if (cached) m_LineCache = new (std::nothrow) linecache<1000>();
}

RasterImage::~RasterImage() {
  Empty();
  std::lock_guard<std::mutex> g(m_Lock);
  delete m_LineCache;
  m_LineCache = nullptr;
}

uint64_t RasterImage::Create(uint32_t width, uint32_t height, uint8_t colormodel) {
  // The old content goes first, so a failed creation leaves an image with zero size and no name
  // rather than the previous picture.
  Empty();
  const uint64_t size = BitmapBytes(width, height, colormodel);
  // Bitmaps of 4294967296 bytes or more are swapped whatever the threshold says; smaller ones only
  // when they exceed m_SwapThreshold. UnSwap undoes a choice left from an earlier, larger bitmap.
  if (size >= (uint64_t(1) << 32) || size > m_SwapThreshold) m_Pixels.Swap(0);
  else m_Pixels.UnSwap();
  if (!m_Pixels.Create(static_cast<int64_t>(size), true) && size > 0) {
    // No memory or no swap file: say so instead of handing out an image without pixels.
    m_Pixels.Delete();
    return RasterImageResult::NoMemory;
  }
  // The shape is recorded only once storage exists. A computed size of 0 also gets here, and
  // GetReady then reports false because BitmapBytes is 0.
  m_Width = width;
  m_Height = height;
  m_Colormodel = colormodel;
  return RasterImageResult::Ok;
}

// Orientation settings, scales and the lookup table survive; what goes is the name, pixels, line
// buffer, size, colour model, cache and raw info. Repeated calls are harmless because each freed
// pointer is set to null.
void RasterImage::Empty() {
  std::free(m_Name);
  m_Name = nullptr;
  m_Pixels.Delete();
  m_LineBuffer.Delete();
  m_Width = m_Height = 0;
  m_Colormodel = 0;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    delete m_LineCache;
    m_LineCache = nullptr;
  }
  m_RawInfo = RasterImageRawInfo{};
}

RasterImage& RasterImage::operator=(RasterImage* source) {
  // Self-assignment has to be caught before Empty, which would otherwise wipe the source too. A
  // null source leaves the image unchanged.
  if (!source || source == this) return *this;
  Empty();
  TakeShape(*source);
  m_Lut = source->m_Lut;
  TransformSetup();
  m_Name = DupName(source->m_Name);
  m_Pixels = source->m_Pixels;
  return *this;
}

RasterImage& RasterImage::operator=(RasterImage& source) { return operator=(&source); }

// Reports the size as seen after the axis swap: a stored raster of 640 by 480 with m_SwapXY set
// has width 480 and height 640.
uint32_t RasterImage::GetWidth() { return m_SwapXY ? m_Height : m_Width; }
uint32_t RasterImage::GetHeight() { return m_SwapXY ? m_Width : m_Height; }

uint16_t RasterImage::GetColordepth() {
  // Bits per pixel, not per channel. Model 0x52, for example, has three channels of two bytes,
  // which makes 48. Unknown models give 0.
  switch (m_Colormodel) {
    case 0x10: case 0x20: return 1;
    case 0x31: case 0x41: return 8;
    case 0x32: case 0x42: return 16;
    case 0x51: return 24;
    case 0x34: case 0x61: case 0x71: return 32;
    case 0x52: return 48;
    case 0x38: case 0x62: case 0x72: return 64;
    case 0x64: return 128;
    case 0x68: return 256;
    default: return 0;
  }
}

uint8_t RasterImage::GetColormodel() { return m_Colormodel; }

const wchar_t* RasterImage::GetName() { return m_Name; }

uint64_t RasterImage::GetBitmapSize(uint32_t width, uint32_t height, uint8_t colormodel) {
  return BitmapBytes(width, height, colormodel);
}

bool RasterImage::GetReady() {
  // A name counts as well as pixels, since Reload can fetch them from that path; an unloaded image
  // therefore still reports ready.
  return (m_Pixels.m_Size != 0 || m_Name) && m_Width && m_Height &&
         BitmapBytes(m_Width, m_Height, m_Colormodel) != 0;
}

bool RasterImage::IsColored() {
  switch (m_Colormodel) {
    case 0x10: case 0x20: case 0x31: case 0x32: case 0x34: case 0x38: return false;
    default: return true;
  }
}

void RasterImage::EnableCache(bool on) {
  std::lock_guard<std::mutex> g(m_Lock);
  if (on) {
    // An existing cache is kept with its rows. If the allocation fails the pointer stays null,
    // which the other cache functions accept as no cache.
    if (!m_LineCache) m_LineCache = new (std::nothrow) linecache<1000>();
  } else {
    delete m_LineCache;
    m_LineCache = nullptr;
  }
}

void RasterImage::InvalidateCacheRow(uint32_t row) {
  std::lock_guard<std::mutex> g(m_Lock);
  if (m_LineCache) m_LineCache->Invalidate(row);
}

void RasterImage::ClearCache() {
  std::lock_guard<std::mutex> g(m_Lock);
  if (m_LineCache) m_LineCache->Clear();
}

void* RasterImage::FlipByteOrder(void* data, uint32_t count, uint32_t size) {
  uint8_t* p = static_cast<uint8_t*>(data);
  if (!p || size < 2) return data;
  // Reverses each element separately, so with size 4 the bytes 1 2 3 4 become 4 3 2 1. The 64-bit
  // index can pass any 32-bit count.
  for (uint64_t i = 0; i < count; ++i, p += size) {
    if (size == 3) std::swap(p[0], p[2]);
    else std::reverse(p, p + size);
  }
  return data;
}

uint64_t RasterImage::Unload() {
  // Without a name Reload would have no path to read from, so the pixels of an unnamed image are
  // kept.
  if (m_Name) m_Pixels.Delete();
  return RasterImageResult::Ok;
}

uint64_t RasterImage::Reload() {
  if (m_Pixels.m_Size != 0) return RasterImageResult::Ok;
  if (!m_Name || !m_Name[0]) {
    Empty();
    return RasterImageResult::FileNotOpened;
  }
  // Read gets its own copy of the path, which stays valid even if m_Name is freed by Empty in the
  // meantime.
  wchar_t* path = DupName(m_Name);
  if (!path) return RasterImageResult::FileNotOpened;
  // Another thread may have loaded the pixels while the name was copied.
  if (m_Pixels.m_Size != 0) {
    std::free(path);
    return RasterImageResult::Ok;
  }
  const uint64_t result = Read(path);
  std::free(path);
  return result;
}

bool RasterImage::EnsurePixels() {
  // The result of Reload is not needed here, because the pixel size checked next decides the
  // answer.
  if (m_Pixels.m_Size == 0) Reload();
  return m_Pixels.m_Size != 0;
}

// Returns null when the object cannot be allocated. Release the result with delete_RasterImage,
// which accepts null.
RasterImage* new_RasterImage() { return new (std::nothrow) RasterImage(); }

void delete_RasterImage(RasterImage* image) { delete image; }
