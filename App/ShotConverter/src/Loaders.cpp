#include "ShotConverter/Loaders.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "Platform/Bitmap.h"
#include "Platform/ImageCodec.h"
#include "ShotConverter/Console.h"

namespace {

void SleepFor(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

PauseFunction g_Pause = SleepFor;

// A platform picture as an RGB8 image whose bytes stand in b, g, r order.
RasterImage* LoadPart(const wchar_t* path, platform::ImagePart part) {
  if (!path) return nullptr;
  platform::Bitmap bitmap;
  if (!platform::DecodeImageFile(path, bitmap, part)) return nullptr;
  if (bitmap.BitsPerPixel() != 24) {
    bitmap = bitmap.ConvertTo(24);
    if (!bitmap.IsValid()) return nullptr;
  }
  ImagePtr image(new_RasterImage());
  if (!image) return nullptr;
  const uint32_t width = bitmap.Width(), height = bitmap.Height();
  if (image->Create(width, height, Colormodel::RGB8) != RasterImageResult::Ok || !image->GetReady())
    return nullptr;
  MemBlockDesc& pixels = image->m_Pixels;
  if (!pixels.UnSwap()) return nullptr;
  if (!pixels.EnterAccess()) return nullptr;
  const size_t row = size_t(width) * 3;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(pixels.m_pData + size_t(y) * row, bitmap.Row(y), row);
  pixels.LeaveAccess();
  image->m_OrderBGR = true;
  return image.release();
}

// One attempt of a chain: the announcement, the loader, "OK" or "FAILED".
RasterImage* Attempt(const char* announcement, RasterImage* (*loader)(const wchar_t*),
                     const wchar_t* path) {
  Say("%s", announcement);
  RasterImage* image = loader(path);
  Say(image ? "OK\n" : "FAILED\n");
  return image;
}

}  // namespace

void SetPauseFunction(PauseFunction pause) { g_Pause = pause ? pause : SleepFor; }
void Pause(uint32_t milliseconds) { g_Pause(milliseconds); }

RasterImage* LoadImageWithRetry(const wchar_t* path) {
  ImagePtr image(new_RasterImage());
  if (!image || !path) return nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (image->Read(path) == RasterImageResult::Ok) return image.release();
    if (attempt < 2) Pause(1000);
  }
  return nullptr;
}

RasterImage* LoadWicThumbnail(const wchar_t* path) { return LoadPart(path, platform::ImagePart::Thumbnail); }
RasterImage* LoadWicPreview(const wchar_t* path) { return LoadPart(path, platform::ImagePart::Preview); }
RasterImage* LoadWicFrame(const wchar_t* path) { return LoadPart(path, platform::ImagePart::Frame); }

bool KeepIfUsable(RasterImage*& image) {
  if (!image) return false;
  if (image->GetWidth() > 4 && image->GetHeight() > 4) return true;
  Say("Loaded Image too small. Dropping.\n");
  delete_RasterImage(image);
  image = nullptr;
  return false;
}

RasterImage* LoadPreviewChain(const wchar_t* path) {
  RasterImage* image = Attempt("Native load attempt... ", LoadImageWithRetry, path);
  if (KeepIfUsable(image)) return image;

  image = Attempt("WIC Thumb load attempt... ", LoadWicThumbnail, path);
  if (image && image->GetWidth() < 256 && image->GetHeight() < 256) {
    Say("Thumb too small. Dropping it.\n");
    delete_RasterImage(image);
    image = nullptr;
  }
  if (KeepIfUsable(image)) return image;

  image = Attempt("WIC Preview load attempt... ", LoadWicPreview, path);
  if (KeepIfUsable(image)) return image;

  image = Attempt("WIC load attempt... ", LoadWicFrame, path);
  if (KeepIfUsable(image)) return image;
  return nullptr;
}

RasterImage* LoadFullChain(const wchar_t* path) {
  RasterImage* image = Attempt("Native load attempt... ", LoadImageWithRetry, path);
  if (KeepIfUsable(image)) return image;
  image = Attempt("WIC load attempt... ", LoadWicFrame, path);
  if (KeepIfUsable(image)) return image;
  Say("Image could not be loaded.\n");
  return nullptr;
}

bool BakeOrientation(ImagePtr& image) {
  ImagePtr turned(new_RasterImage());
  if (!turned) return false;
  turned->EnableCache(false);
  const uint32_t width = image->GetWidth(), height = image->GetHeight();
  if (turned->Create(width, height, image->GetColormodel()) != RasterImageResult::Ok) return false;
  const int32_t w = int32_t(width) - 1, h = int32_t(height) - 1;
  if (!image->StretchBlt(*turned, 0, w, h, 0, 0, w, h, 0, 0, 0.0)) return false;
  image = std::move(turned);
  return true;
}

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
