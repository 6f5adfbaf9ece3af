#pragma once
// Image loading of the converter: the native reader with retries, the three loaders of the
// platform codec layer (the embedded thumbnail, the embedded preview of a TIFF-based raw file,
// the frame of a PNG or JPEG file), the size rule and the two load chains; and writing an
// output picture with the reason of a failure.
//
// Every loader returns a new image that the caller owns (delete with DeleteImage, or hold in
// an ImagePtr), or null. The platform loaders give colour model RGB8 with the bytes in b, g, r
// order (m_OrderBGR set).
//
// A picture is read only from a regular file that this process may open (the platform's one
// opening rule): a missing file, a folder, a pipe or a device is refused at once, with its
// reason, instead of being read (a pipe would block the readers).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// What the file system shows of a file: whether it is there, its size and last-write time.
struct FileStamp {
  bool exists = false;
  int64_t size = -1;
  uint64_t writeTime = 0;  // file-time units
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const wchar_t* path);

// Whether a read that failed may succeed when tried again: the file is still being written.
// It is when its size or last-write time changed since `before` (taken before the read), or
// when it was last written less than two seconds ago (a writer between two writes). A file
// that stays as it was failed on its content, and a missing file has nothing to wait for:
// trying them again only costs time.
bool StillBeingWritten(const wchar_t* path, const FileStamp& before);

// Reads the file with the native readers up to three times, pausing 1000 ms after a failed
// read, while the file is still being written (see above); a read that failed on the file's
// content is not tried again. *changing (when given) tells whether the file was still being
// written after the last failed read.
RasterImage* LoadImageWithRetry(const wchar_t* path, bool* changing = nullptr);
RasterImage* LoadWicThumbnail(const wchar_t* path);
RasterImage* LoadWicPreview(const wchar_t* path);
RasterImage* LoadWicFrame(const wchar_t* path);

// Whether path passes the opening rule (a regular file this process may open); otherwise
// *reason (when given) says why: "it does not exist", "it is a folder", ...
bool InputReadable(const wchar_t* path, std::string* reason = nullptr);

// Size rule: an image is usable when both sides are greater than 4. An unusable image is
// deleted after "Loaded Image too small. Dropping.\n" (verbose) and image becomes null.
// Returns whether an image is left.
bool KeepIfUsable(RasterImage*& image);

// Preview chain: native reader, embedded thumbnail (a side of at least 256), embedded preview,
// frame; every attempt announced in verbose mode. Null when none gives a usable image; *why
// (when given) then says why, for an error line.
RasterImage* LoadPreviewChain(const wchar_t* path, std::string* why = nullptr);
// Full chain: native reader, then the frame; null after "Image could not be loaded.\n".
RasterImage* LoadFullChain(const wchar_t* path, std::string* why = nullptr);
// The reason of a chain that found nothing: the opening rule's, that memory ran out in one of
// its attempts, the size rule's, or that no reader took the content.
std::string DescribeUnreadable(const wchar_t* path, bool tooSmall);

// Copies the image through its orientation flags into a new image of the same model (line
// cache off, kernel 0) and replaces it; false (image unchanged) when the copy cannot be made.
bool BakeOrientation(ImagePtr& image);

// Applies an orientation code as the preview and distortion commands do: codes 1 and 3 only
// to an image at least as wide as high, code 2 always, with their verbose messages.
void ApplyOrientation(ImagePtr& image, int code);

// Writes the image by format key ("jpg", "tif", "exr"). A failure is reported in any case
// ("Could not write <path>: <reason>."), the reason saying what failed: the folder, the
// rights, a picture the format cannot hold (floating-point samples in TIFF), a target that is
// not a regular file (a pipe or device, which TIFF and OpenEXR cannot be written into), the
// writer.
bool WriteImageReported(RasterImage& image, const wchar_t* path, const wchar_t* format);
// The same without the report: false with that reason in `reason` (for a write made on another
// thread, reported later in its turn).
bool WriteImageQuietly(RasterImage& image, const wchar_t* path, const wchar_t* format, std::string& reason);

// Refuses (with an error line, true) an output path that names a file this run reads: the
// run would destroy its own input. Inputs that are null are skipped.
bool OutputIsAnInput(const wchar_t* output, const std::vector<const wchar_t*>& inputs);
