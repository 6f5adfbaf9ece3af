// Placeholder until the file front end lands: readers refuse every file, writers fail, so callers
// get the ordinary failure codes.
#include <cstdio>
#include <cwchar>

#include "ImageInternals.h"

// Reads, pre-reads and writes return a fixed failure code without looking at their arguments or
// touching the image. The format keys do work: both character widths share one template that maps
// a key to an id, and the descriptions switch on that id.
uint64_t RasterImage::Read(const wchar_t*, uint32_t, uint32_t, uint32_t, uint32_t) { return RasterImageResult::NoFormat; }
uint64_t RasterImage::Read(const char*, uint32_t, uint32_t, uint32_t, uint32_t) { return RasterImageResult::NoFormat; }
uint64_t RasterImage::Read(FILE*, uint32_t, uint32_t, uint32_t, uint32_t) { return RasterImageResult::NoFormat; }
uint64_t RasterImage::Read(const wchar_t*) { return RasterImageResult::NoFormat; }
uint64_t RasterImage::Read(const char*) { return RasterImageResult::NoFormat; }
uint64_t RasterImage::Read(FILE*) { return RasterImageResult::NoFormat; }
uint64_t RasterImage::PreRead(const wchar_t*) { return RasterImageResult::NoFormat; }
uint64_t RasterImage::PreRead(const char*) { return RasterImageResult::NoFormat; }
uint64_t RasterImage::Write(const wchar_t*, const wchar_t*) { return RasterImageResult::WriterFailed; }
uint64_t RasterImage::Write(const char*, const char*) { return RasterImageResult::WriterFailed; }

// Each name ends in a null and the literal's own terminator adds the empty entry that closes the
// list, so a plain string length stops after "tif".
const wchar_t* RasterImage::GetFileFormats() { return L"tif\0jpg\0tga\0"; }

namespace {

template <class C>
uint8_t FormatId(const C* f) {
  auto is = [f](const char* key) {
    // Stops at the first mismatch, so a short key is not read past its terminator: "jp" fails at
    // index 2. Case counts, and characters after the third are ignored.
    for (int i = 0; i < 3; ++i)
      if (!f || f[i] != static_cast<C>(key[i])) return false;
    return true;
  };
  if (is("jpg")) return 32;
  if (is("tga")) return 48;
  if (is("exr")) return 64;
  // Null, empty and unknown keys land here along with "tif".
  return 16;
}

}  // namespace

uint8_t RasterImage::FormatStringToID(const char* format) { return FormatId(format); }
uint8_t RasterImage::FormatStringToID(const wchar_t* format) { return FormatId(format); }

const char* RasterImage::GetFileFormatDesc(const char* format) {
  switch (FormatStringToID(format)) {
    case 16: return "TIFF 5.0";
    case 32: return "JPEG";
    case 48: return "Targa Image";
    // Reached by id 64 ("exr"); an unknown key such as "png" has id 16 and gets the TIFF text.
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
