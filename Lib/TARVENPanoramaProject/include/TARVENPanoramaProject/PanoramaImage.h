#pragma once
// TARVENPanoramaImage: one camera image of a bracket: its file, its size after rotation, its
// exposure value and orientation, and whatever has been decoded from it so far: a display
// bitmap (the full picture or its low-resolution preview), the full-resolution raster that
// rendering reads, up to two thumbnails, a warped picture and the corners found by the
// alignment. Decoded forms are made on demand and dropped again to save memory.
//
// Orientation 0..3: the camera was turned by 0, 90, 180 or 270 degrees. Every decoded form
// shows the picture turned back: orientation 1 by 90 degrees counter-clockwise, 2 by 180,
// 3 by 90 clockwise. 1 and 3 apply only to pictures that are at least as wide as high (a
// portrait picture is taken as turned already); 2 always applies. Sizes are after turning.
//
// Decoding: the image library's own readers (TIFF, JPEG, OpenEXR, ORF) first, then the
// platform codecs (PNG, JPEG). The preview is "<name without extension>_lowres.jpg" beside
// the file, made by "<program folder>/ShotConverter -small" and reused while it is newer
// than its source.
//
// Threads: many threads use one image. `lock` (re-entrant, many readers or one writer)
// guards every member from the file name on; the readers below return null, 0 or false and
// the writers do nothing when it cannot be had (the image is being destroyed). Per image one
// thumbnail is made at a time; display loading, GetImage and raster decoding are each
// serialised by a lock of their own, taken before `lock`. Thumbnail jobs run on the worker
// pool with the image's address as their group. A thread that keeps a read lock (keep-lock
// flags) gives it back with lock.LeaveReadAccess().
//
// Results of the image operations: 256 success, 0x20000100 the picture, its size or its
// pixels cannot be had, 0x2FFFFF00 a missing argument or an unavailable lock.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Locks.h"
#include "TARVENPanoramaProject/Records.h"
#include "TARVENPanoramaProject/TARVENPanoramaProjectExport.h"

class RasterImage;
class TARVENPanoramaNotify;
namespace platform {
class Bitmap;
}
namespace tarven_panorama {
struct ImageAccess;
}

inline constexpr uint32_t kPanoramaImageOk = 256;
inline constexpr uint32_t kPanoramaImageUnavailable = 0x20000100;
inline constexpr uint32_t kPanoramaImageNoArgument = 0x2FFFFF00;

// The image warped onto the sphere for a display preview.
class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaWarpedImage {
 public:
  TARVENPanoramaWarpedImage();
  TARVENPanoramaWarpedImage(const TARVENPanoramaWarpedImage&) = delete;
  TARVENPanoramaWarpedImage& operator=(const TARVENPanoramaWarpedImage&) = delete;
  virtual ~TARVENPanoramaWarpedImage();

  // Drops picture and pixel block under the write lock.
  void Clear();
  // The WARPED_IMAGE element's content: the four bounds and, with a picture, "IMAGE" (Base64
  // of the picture as PNG, or JPEG when the PNG is above 32768 bytes).
  bool Save(void* writer);
  // False when the reader is not on a WARPED_IMAGE element. The picture is replaced by the
  // one in "IMAGE" (none when it is absent or does not decode).
  bool Load(void* reader);

  AccessControl access;
  platform::Bitmap* picture;  // owned; null when none
  MemBlockDesc pixel_block;   // one u16 distance per picture pixel
  _FOV fov;
};

class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaImage {
 public:
  enum type { camera_image = 0, spherical_image = 1 };

  // A thumbnail; the bitmap is owned by the image.
  struct THUMB {
    uint32_t width;
    uint32_t height;
    platform::Bitmap* bitmap;
  };

  // A corner found by the alignment: position relative to the image size (0..1) and the
  // detector's key record.
  struct POI {
    double x;
    double y;
    double descriptor_size;  // bytes
    uint8_t* descriptor;     // owned copy, may be null
    POI* next;
  };

  // Message posted after a thumbnail was added; nothing when window is null or message 0.
  struct NOTIFY {
    TARVENPanoramaNotify* window;
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
  };

  TARVENPanoramaImage();
  TARVENPanoramaImage(const TARVENPanoramaImage&) = delete;

  // --- Virtual operations in order ---------------------------------------------------
  virtual type GetType();
  // Cancels the image's queued jobs and waits for a running one, then frees everything.
  virtual ~TARVENPanoramaImage();
  // The IMAGE element's content, written under the read lock.
  virtual bool Save(void* writer);
  // Reads the IMAGE element under the write lock (false when the reader is not on one).
  virtual bool Load(void* reader);

  // --- File and size -----------------------------------------------------------------
  // Drops every decoded form, the thumbnails and the warped picture, then takes the name
  // (null: none) and reads the pixel size from the file (0 by 0 when unreadable). Keeps ev,
  // orientation and corners.
  void SetFilename(const wchar_t* name);
  // Valid until the next SetFilename or destruction.
  const wchar_t* GetFilename();
  uint32_t GetWidth();
  uint32_t GetHeight();

  // --- Use count: pins the decoded forms against UnloadImage --------------------------
  void LockImage();
  void UnlockImage();

  // --- Decoded forms -------------------------------------------------------------------
  // Makes the display bitmap available: the preview (true) or the full picture (false);
  // loading the full picture sets width and height.
  bool LoadImageW(bool preview);
  // The full-resolution raster (owned by the image), decoded on first use. keepLock: on
  // success the read lock stays held. 256 or 0x20000100 (raster null); 0x2FFFFF00 for a
  // null raster argument or an unavailable lock.
  uint32_t GetRAWImage(RasterImage** raster, uint32_t* width, uint32_t* height, bool keepLock);
  // How the last decoding of the raster by GetRAWImage went since the file was set (a file
  // whose size reads may still hold pixels that cannot be decoded): not tried yet, decoded,
  // or failed. Read without the lock.
  enum raster_state : uint8_t { raster_untried = 0, raster_decoded = 1, raster_failed = 2 };
  raster_state GetRasterState() const;
  // Nothing while the use count is not 0. Otherwise deletes the display bitmap and a raster
  // held in memory; a raster kept in its swap file stays (flushed, line cache off) while the
  // temporary folder's drive has ten times its size free.
  void UnloadImage();
  // The display bitmap (width and height 0) or a thumbnail of the size asked (a missing side
  // follows the image's aspect; both are limited to the image's size). A thumbnail that is
  // not there yet is made by a pool job; the notify message tells when. See the result codes
  // above; keepLock keeps the read lock after a successful call.
  uint32_t GetImage(platform::Bitmap** bitmap, uint32_t width, uint32_t height,
                    bool acceptOtherSize, bool keepLock);

  // --- Decoding paths (file name given; the image's orientation applies) ---------------
  bool LoadParamsNative(const wchar_t* name, uint32_t& width, uint32_t& height);
  bool LoadParamsWIC(const wchar_t* name, uint32_t& width, uint32_t& height);
  // New display bitmap or null (caller owns it).
  platform::Bitmap* LoadWIC(const wchar_t* name);
  // New raster (swap threshold 16 MiB) or null (caller owns it; delete_RasterImage).
  RasterImage* LoadWICtoRasterImage(const wchar_t* name);
  // The preview picture, made by the converter when missing or not newer than the file.
  platform::Bitmap* LoadPrevWIC(const wchar_t* name);
  // Removes the image's preview file.
  void DeletePrev();

  // --- Thumbnails ----------------------------------------------------------------------
  // The thumbnail closest to w x h from above (or the largest below); all 0 / null when none.
  THUMB GetThumb(uint32_t width, uint32_t height);
  uint32_t GetThumbnailCount();
  // Takes over the bitmap as the newest thumbnail (at most two are kept). A bitmap of a size
  // that is there already is deleted instead.
  void AddThumb(platform::Bitmap* bitmap);
  // Makes a thumbnail of w x h (from one at least twice as large, else from the preview);
  // the name is not used.
  void GenerateThumb(const wchar_t* name, uint32_t width, uint32_t height);
  void DeleteAllThumbs();
  void DeleteThumb(platform::Bitmap* bitmap);
  // Deletes the thumbnail GetThumb(w, h) finds when it is exactly w x h.
  void DeleteThumb(uint32_t width, uint32_t height);
  // Makes the thumbnail and writes it as JPEG; false when there is none or writing fails.
  bool SaveThumbAs(const wchar_t* path, uint32_t width, uint32_t height);

  // --- Comparison and copy -------------------------------------------------------------
  // Both named, names equal ignoring case.
  bool operator==(TARVENPanoramaImage& other);
  // Takes the other image's file name (SetFilename), width, height, ev, size flag and
  // orientation; decoded forms and corners are not copied.
  TARVENPanoramaImage& operator=(TARVENPanoramaImage& other);

  // --- Corners -------------------------------------------------------------------------
  POI* GetCorners();                   // newest first; null when none
  void AddCorner(const POI* corner);   // pushes a copy (with its descriptor bytes)
  void EmptyCorners();

  // --- Members in declared order -------------------------------------------------------
  int32_t ev;
  uint32_t size_flag;  // 1 when SetFilename read a nonzero size from the file
  uint8_t orientation;
  TARVENPanoramaWarpedImage warped_image;
  AccessControl lock;
  NOTIFY notify_window;

 private:
  friend struct tarven_panorama::ImageAccess;  // the stitcher's jobs, inside the library
  void PostNotify();
  void DeleteThumbsLocked();
  void QueueThumbnail(uint32_t width, uint32_t height);

  wchar_t* m_Filename;
  uint32_t m_Width;
  uint32_t m_Height;
  platform::Bitmap* m_Display;
  RasterImage* m_Raster;
  uint32_t m_UseCount;
  std::atomic<uint8_t> m_RasterState;  // raster_state; set by GetRAWImage and SetFilename
  std::mutex m_UseCountSection;
  THUMB m_Thumbs[2];  // newest first; unused entries have no bitmap
  POI* m_Corners;
  std::mutex m_ThumbnailSection;
  std::mutex m_DisplaySection;
  std::mutex m_GetImageSection;
  std::mutex m_RasterSection;
};

// A spherical image: the same, of type 1.
class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaSphericalImage : public TARVENPanoramaImage {
 public:
  type GetType() override;
};

// Factories: see new_TARVENPanoramaProject.
extern "C" {
TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaImage* new_TARVENPanoramaImage(uint32_t count);
TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaSphericalImage* new_TARVENPanoramaSphericalImage(
    uint32_t count);
}
