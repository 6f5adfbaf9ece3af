#pragma once
// Image loading of the converter: the native reader with retries, the three loaders of the
// platform codec layer (the embedded thumbnail, the embedded preview of a TIFF-based raw file,
// the frame of a PNG or JPEG file), the size rule and the two load chains.
//
// Every loader returns a new image that the caller owns (delete with DeleteImage, or hold in
// an ImagePtr), or null. The platform loaders give colour model RGB8 with the bytes in b, g, r
// order (m_OrderBGR set).
#include <cstdint>
#include <memory>

#include "RasterImage/RasterImage.h"

struct ImageDeleter {
  void operator()(RasterImage* image) const { delete_RasterImage(image); }
};
using ImagePtr = std::unique_ptr<RasterImage, ImageDeleter>;

// The pause between read attempts (1000 ms each). Tests put a function of their own in its
// place so that nothing sleeps; null restores the real pause.
using PauseFunction = void (*)(uint32_t milliseconds);
void SetPauseFunction(PauseFunction pause);
void Pause(uint32_t milliseconds);

// Reads the file with the native readers up to three times, pausing 1000 ms after the first
// and the second failure.
RasterImage* LoadImageWithRetry(const wchar_t* path);
RasterImage* LoadWicThumbnail(const wchar_t* path);
RasterImage* LoadWicPreview(const wchar_t* path);
RasterImage* LoadWicFrame(const wchar_t* path);

// Size rule: an image is usable when both sides are greater than 4. An unusable image is
// deleted after "Loaded Image too small. Dropping.\n" (verbose) and image becomes null.
// Returns whether an image is left.
bool KeepIfUsable(RasterImage*& image);

// Preview chain: native reader, embedded thumbnail (a side of at least 256), embedded preview,
// frame; every attempt announced in verbose mode. Null when none gives a usable image.
RasterImage* LoadPreviewChain(const wchar_t* path);
// Full chain: native reader, then the frame; null after "Image could not be loaded.\n".
RasterImage* LoadFullChain(const wchar_t* path);

// Copies the image through its orientation flags into a new image of the same model (line
// cache off, kernel 0) and replaces it; false (image unchanged) when the copy cannot be made.
bool BakeOrientation(ImagePtr& image);

// Applies an orientation code as the preview and distortion commands do: codes 1 and 3 only
// to an image at least as wide as high, code 2 always, with their verbose messages.
void ApplyOrientation(ImagePtr& image, int code);
