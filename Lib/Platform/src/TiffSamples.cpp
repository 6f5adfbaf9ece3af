// TIFF frames through libtiff: at the depth of their samples (DecodeTiffSamples) and as 8-bit
// bitmaps (the frame decoder of DecodeImage). The file is libtiff's client, in memory or as an
// open stream; every offset is checked by libtiff against the file's size, and libtiff may
// allocate no more at once than the file can justify.
#include "Platform/ImageCodec.h"

#include "ImageCodecInternal.h"

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <tiffio.h>

namespace platform {
namespace {

using codec::SetError;

// ---- libtiff's client ---------------------------------------------------------------------

// The file in memory (mapped for libtiff, so strips are decoded where they lie) or an open
// stream read at the positions libtiff asks for.
struct TiffSource {
  const uint8_t* data = nullptr;
  std::FILE* file = nullptr;
  uint64_t size = 0;
  uint64_t at = 0;
};

tmsize_t SourceRead(thandle_t handle, void* buffer, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(handle);
  if (n <= 0 || s->at >= s->size) return 0;
  const size_t k = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), s->size - s->at));
  size_t got = k;
  if (s->data) {
    std::memcpy(buffer, s->data + s->at, k);
  } else {
    if (fseeko(s->file, static_cast<off_t>(s->at), SEEK_SET) != 0) return -1;
    got = std::fread(buffer, 1, k, s->file);
  }
  s->at += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t SourceWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t SourceSeek(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<TiffSource*>(handle);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->at : s->size;
  const uint64_t to = base + offset;  // libtiff passes a backward step as its two's complement
  if (to > s->size) return static_cast<toff_t>(-1);
  s->at = to;
  return to;
}

int SourceClose(thandle_t) { return 0; }
toff_t SourceSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->size; }

int SourceMap(thandle_t handle, void** base, toff_t* size) {
  auto* s = static_cast<TiffSource*>(handle);
  if (!s->data) return 0;
  *base = const_cast<uint8_t*>(s->data);
  *size = s->size;
  return 1;
}

void SourceUnmap(thandle_t, void*, toff_t) {}

// The first error libtiff reports on this file (its handlers are the file's own, so threads
// do not share them). Warnings are not printed; two count as errors: libjpeg's premature end
// inside a JPEG-coded strip, as for a JPEG file, and strip byte counts that libtiff finds
// bogus and replaces by its own estimate (it would then read bytes that the file does not
// give to the strip, such as its directory, as pixels).
struct TiffErrors {
  char first[512] = "";
  bool bogusCounts = false;
  void Note(const char* module, const char* format, va_list args) {
    if (first[0] != '\0') return;
    char text[400];
    std::vsnprintf(text, sizeof text, format, args);
    std::snprintf(first, sizeof first, "%s: %s", module ? module : "TIFF", text);
  }
};

int TiffError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  if (user) static_cast<TiffErrors*>(user)->Note(module, format, args);
  return 1;
}

int TiffWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
  if (!module || !user) return 1;
  char text[400];
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  const bool jpegEnded = std::strcmp(module, "JPEGLib") == 0 && std::strstr(text, "remature end");
  auto* errors = static_cast<TiffErrors*>(user);
  if (std::strstr(text, "Bogus") && std::strstr(text, "ByteCounts")) errors->bogusCounts = true;
  if (jpegEnded) errors->Note(module, format, args);
  return 1;
}

// The most libtiff may allocate at once (a strip or tile as decoded, most of all), and the
// most a picture's samples may take before they are converted: 4096 times the file's size, at
// least 64 MiB. libtiff's picture codecs do not expand data that far (LZW gives at most a few
// thousand bytes per code, Deflate about a thousand per byte), so a picture that needs more is
// a claim its data cannot fill (a few hundred bytes claiming 32513 samples per pixel, or a
// picture of gigabytes): it is refused before anything is allocated for it.
constexpr uint64_t kTiffExpansion = 4096;
constexpr uint64_t kTiffLeastAllocation = uint64_t{4} << 20;  // files under 1 KiB

uint64_t AllocationLimit(uint64_t fileSize) {
  return std::max(kTiffLeastAllocation, fileSize > UINT64_MAX / kTiffExpansion ? UINT64_MAX : fileSize * kTiffExpansion);
}

// An open TIFF file, closed on every way out.
class OpenTiff {
 public:
  explicit OpenTiff(TiffSource& source) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<uint64_t>(
                                                     AllocationLimit(source.size), std::numeric_limits<tmsize_t>::max())));
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffError, &m_Errors);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, &m_Errors);
    m_Tif = TIFFClientOpenExt("memory", "r", &source, SourceRead, SourceWrite, SourceSeek, SourceClose, SourceSize,
                              SourceMap, SourceUnmap, options);
    TIFFOpenOptionsFree(options);
  }
  ~OpenTiff() {
    if (m_Tif) TIFFClose(m_Tif);
  }
  OpenTiff(const OpenTiff&) = delete;
  OpenTiff& operator=(const OpenTiff&) = delete;

  TIFF* Get() const { return m_Tif; }
  bool BogusCounts() const { return m_Errors.bogusCounts; }
  bool Failed() const { return m_Errors.first[0] != '\0'; }
  void ForgetErrors() { m_Errors.first[0] = '\0'; }
  // "TIFF: " and what libtiff reported, else `reason`.
  std::string Reason(const std::string& reason) const {
    return std::string("TIFF: ") + (Failed() ? m_Errors.first : reason);
  }

 private:
  TiffErrors m_Errors;
  TIFF* m_Tif = nullptr;
};

// ---- what a frame holds -------------------------------------------------------------------

enum class Route { Samples, Rgba };
enum class Palette { Direct8, Scaled8, Direct16 };  // 8-bit entries, multiples of 257, other

struct Kind {
  Route route = Route::Samples;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t bits = 8;
  uint16_t format = SAMPLEFORMAT_UINT;
  uint16_t spp = 1;
  bool separate = false;      // one plane per sample
  uint32_t colours = 1;       // colour samples of a pixel in the file: 1, 3 or 4 (CMYK)
  int alpha = -1;             // the sample that holds alpha, or -1
  bool associated = false;    // colours premultiplied by alpha
  const uint16_t* map[3] = {};  // palette
  double white[3] = {0.95047, 1.0, 1.08883};  // of L*a*b*: XYZ of the white point (D65 unless given)
  Palette palette = Palette::Direct8;
  SampleLayout layout;
};

std::string Count(const char* what, unsigned n) { return std::to_string(n) + what; }

// Decides how a frame is read and what it gives; false with the reason for a kind that is
// not read.
bool Classify(TIFF* tif, uint32_t width, uint32_t height, Kind& k, std::string& reason) {
  uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &k.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &k.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &k.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &k.photometric))
    k.photometric = k.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;  // as libtiff guesses
  k.separate = planar == PLANARCONFIG_SEPARATE && k.spp > 1;
  k.layout.width = width;
  k.layout.height = height;
  if (k.format == SAMPLEFORMAT_VOID) k.format = SAMPLEFORMAT_UINT;

  const bool floating = k.format == SAMPLEFORMAT_IEEEFP;
  switch (k.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_PALETTE:
      k.colours = 1;
      break;
    case PHOTOMETRIC_RGB:
      k.colours = 3;
      break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inks = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
      if (inks != INKSET_CMYK || k.spp < 4) {
        reason = "separated colours other than CMYK";
        return false;
      }
      k.colours = 4;
      break;
    }
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
      k.colours = 3;
      if (k.bits == 8 || k.bits == 16) {
        float* white = nullptr;
        if (TIFFGetField(tif, TIFFTAG_WHITEPOINT, &white) && white && white[1] > 0.01f && white[0] > 0 &&
            white[0] + white[1] < 1) {
          k.white[0] = white[0] / white[1];
          k.white[2] = (1 - white[0] - white[1]) / white[1];
        }
      } else {
        k.route = Route::Rgba;
      }
      break;
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_ITULAB:
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
      k.route = Route::Rgba;
      break;
    default:
      reason = "photometric interpretation " + std::to_string(k.photometric) + " is not a picture it reads";
      return false;
  }
  if (compression == COMPRESSION_OJPEG) k.route = Route::Rgba;
  if (k.route == Route::Samples && k.spp < k.colours) {
    reason = Count(" samples per pixel are too few", k.spp);
    return false;
  }
  if (k.format == SAMPLEFORMAT_INT) {
    reason = "signed integer samples";
    return false;
  }
  if (k.format != SAMPLEFORMAT_UINT && !floating) {
    reason = "complex samples";
    return false;
  }
  if (floating) {
    if (k.bits != 16 && k.bits != 32 && k.bits != 64) {
      reason = Count("-bit floating-point samples", k.bits);
      return false;
    }
    if (k.route == Route::Rgba || (k.photometric != PHOTOMETRIC_MINISBLACK && k.photometric != PHOTOMETRIC_RGB)) {
      reason = "floating-point samples of photometric interpretation " + std::to_string(k.photometric);
      return false;
    }
  } else if (k.bits != 8 && k.bits != 16) {
    const bool small = k.bits == 1 || k.bits == 2 || k.bits == 4;
    if (small && (k.colours == 3 || k.colours == 4)) k.route = Route::Rgba;  // packed colours
    else if (!small && k.route == Route::Samples) {
      reason = Count("-bit integer samples", k.bits);
      return false;
    }
  }

  if (k.route == Route::Rgba) {
    char message[1024] = "";
    TIFFRGBAImage image;
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&image, tif, 1, message)) {
      reason = message[0] ? message : "a kind of picture it does not read";
      return false;
    }
    k.layout.channels = image.alpha ? 4 : 3;
    k.layout.type = SampleType::U8;
    TIFFRGBAImageEnd(&image);
    return true;
  }

  // Extra samples: the first is alpha (associated or not; unspecified counts as straight).
  if (k.spp > k.colours) {
    uint16_t count = 0;
    uint16_t* info = nullptr;
    k.alpha = static_cast<int>(k.colours);
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &info) && count > 0 && info)
      k.associated = info[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  if (k.photometric == PHOTOMETRIC_PALETTE) {
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &k.map[0], &k.map[1], &k.map[2]) || !k.map[0]) {
      reason = "a palette picture without its palette";
      return false;
    }
    const size_t entries = size_t{1} << k.bits;
    bool small = true, scaled = true;
    for (const uint16_t* m : k.map)
      for (size_t i = 0; i < entries; ++i) {
        small = small && m[i] < 256;
        scaled = scaled && m[i] % 257 == 0;
      }
    k.palette = small ? Palette::Direct8 : scaled ? Palette::Scaled8 : Palette::Direct16;
  }
  const uint32_t colourChannels = k.colours == 1 && k.photometric != PHOTOMETRIC_PALETTE ? 1 : 3;
  k.layout.channels = colourChannels + (k.alpha >= 0 ? 1 : 0);
  if (floating) k.layout.type = k.bits == 64 ? SampleType::F64 : SampleType::F32;
  else if (k.photometric == PHOTOMETRIC_PALETTE) k.layout.type = k.palette == Palette::Direct16 ? SampleType::U16 : SampleType::U8;
  else k.layout.type = k.bits == 16 ? SampleType::U16 : SampleType::U8;
  return true;
}

// ---- samples ------------------------------------------------------------------------------

// Reads sample `index` (counted in samples from the row's start) of a row of `bits`-bit
// samples, as stored in the machine's order by libtiff.
inline uint32_t IntegerSample(const uint8_t* row, size_t index, uint16_t bits) {
  switch (bits) {
    case 8: return row[index];
    case 16: {
      uint16_t v;
      std::memcpy(&v, row + 2 * index, 2);
      return v;
    }
    default: {  // 1, 2 or 4 bits, most significant first
      const size_t bit = index * bits;
      return (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
    }
  }
}

double FloatSample(const uint8_t* row, size_t index, uint16_t bits) {
  if (bits == 64) {
    double v;
    std::memcpy(&v, row + 8 * index, 8);
    return v;
  }
  if (bits == 32) {
    float v;
    std::memcpy(&v, row + 4 * index, 4);
    return v;
  }
  uint16_t h;  // IEEE half
  std::memcpy(&h, row + 2 * index, 2);
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double v;
  if (exponent == 0) v = std::ldexp(mantissa, -24);
  else if (exponent == 31) v = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else v = std::ldexp(mantissa | 0x400, exponent - 25);
  return (h & 0x8000) ? -v : v;
}

// L*a*b* samples to sRGB of the same depth: L from 0 to full scale is 0 to 100; a* and b* are
// signed (CIE L*a*b*) or offset by half the scale (ICC L*a*b*), in units of 1 at 8 bits and
// 1/256 at 16; then XYZ under the white point, and sRGB (D65 primaries, its transfer curve).
void LabToRgb(const Kind& k, const uint32_t raw[4], uint32_t max, uint32_t out[3]) {
  const double scale = k.bits == 16 ? 256.0 : 1.0;
  const auto signedSample = [&](uint32_t v) {
    if (k.photometric == PHOTOMETRIC_ICCLAB) return double(v) / scale - 128.0;
    const int32_t s = k.bits == 16 ? int16_t(uint16_t(v)) : int8_t(uint8_t(v));
    return s / scale;
  };
  const double L = raw[0] * 100.0 / max, a = signedSample(raw[1]), b = signedSample(raw[2]);
  const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const auto inverse = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  const double X = k.white[0] * inverse(fx), Y = k.white[1] * inverse(fy), Z = k.white[2] * inverse(fz);
  const double linear[3] = {3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z,
                            -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z,
                            0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z};
  for (int c = 0; c < 3; ++c) {
    const double l = std::clamp(linear[c], 0.0, 1.0);
    const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
    out[c] = static_cast<uint32_t>(std::lround(std::clamp(e, 0.0, 1.0) * max));
  }
}

template <class T>
inline void Put(uint8_t* to, size_t index, T value) {
  std::memcpy(to + index * sizeof(T), &value, sizeof(T));
}

// Converts `cols` pixels of one row of a strip or tile (`planes`: one row per plane) into
// the layout's samples at `out`.
void ConvertRow(const Kind& k, const uint8_t* const* planes, uint32_t cols, uint8_t* out) {
  const auto at = [&](uint32_t x, uint32_t s) -> std::pair<const uint8_t*, size_t> {
    return k.separate ? std::pair<const uint8_t*, size_t>{planes[s], x} : std::pair<const uint8_t*, size_t>{planes[0], size_t{x} * k.spp + s};
  };
  const uint32_t channels = k.layout.channels;
  if (k.format == SAMPLEFORMAT_IEEEFP) {
    for (uint32_t x = 0; x < cols; ++x) {
      double v[4] = {0, 0, 0, 1};
      for (uint32_t s = 0; s < k.colours; ++s) {
        const auto [row, index] = at(x, s);
        v[s] = FloatSample(row, index, k.bits);
      }
      double a = 1;
      if (k.alpha >= 0) {
        const auto [row, index] = at(x, static_cast<uint32_t>(k.alpha));
        a = FloatSample(row, index, k.bits);
        if (k.associated)
          for (uint32_t s = 0; s < k.colours; ++s) v[s] = a != 0 ? v[s] / a : 0;
        v[k.colours] = a;
      }
      for (uint32_t c = 0; c < channels; ++c) {
        if (k.layout.type == SampleType::F64) Put<double>(out, size_t{x} * channels + c, v[c]);
        else Put<float>(out, size_t{x} * channels + c, static_cast<float>(v[c]));
      }
    }
    return;
  }
  const uint32_t max = (1u << k.bits) - 1;
  const uint32_t outMax = k.layout.type == SampleType::U16 ? 65535 : 255;
  const auto scale = [&](uint32_t v) { return k.bits == 16 || k.bits == 8 ? v : v * 255 / max; };  // small to 8
  for (uint32_t x = 0; x < cols; ++x) {
    uint32_t raw[4] = {0, 0, 0, 0};
    for (uint32_t s = 0; s < k.colours; ++s) {
      const auto [row, index] = at(x, s);
      raw[s] = IntegerSample(row, index, k.bits);
    }
    uint32_t v[4] = {0, 0, 0, 0};
    uint32_t n = 3;
    switch (k.photometric) {
      case PHOTOMETRIC_MINISBLACK:
        v[0] = scale(raw[0]);
        n = 1;
        break;
      case PHOTOMETRIC_MINISWHITE:
        v[0] = scale(max - raw[0]);
        n = 1;
        break;
      case PHOTOMETRIC_PALETTE:
        for (int c = 0; c < 3; ++c) {
          const uint32_t e = k.map[c][raw[0]];
          v[c] = k.palette == Palette::Scaled8 ? e / 257 : e;
        }
        break;
      case PHOTOMETRIC_SEPARATED:  // each colour times the white that black leaves
        for (int c = 0; c < 3; ++c) v[c] = ((max - raw[c]) * (max - raw[3]) + max / 2) / max;
        break;
      case PHOTOMETRIC_CIELAB:
      case PHOTOMETRIC_ICCLAB:
        LabToRgb(k, raw, max, v);
        break;
      default:  // RGB
        for (int c = 0; c < 3; ++c) v[c] = raw[c];
        break;
    }
    if (k.alpha >= 0) {
      const auto [row, index] = at(x, static_cast<uint32_t>(k.alpha));
      uint32_t a = IntegerSample(row, index, k.bits);
      a = (a * outMax + max / 2) / max;  // to the depth of the colours
      if (k.associated)
        for (uint32_t c = 0; c < n; ++c) v[c] = a ? std::min(outMax, (v[c] * outMax + a / 2) / a) : 0;
      v[n] = a;
    }
    for (uint32_t c = 0; c < channels; ++c) {
      if (k.layout.type == SampleType::U16) Put<uint16_t>(out, size_t{x} * channels + c, static_cast<uint16_t>(v[c]));
      else out[size_t{x} * channels + c] = static_cast<uint8_t>(v[c]);
    }
  }
}

bool Fits(uint64_t bytes, uint64_t limit) { return bytes <= limit && bytes <= std::numeric_limits<size_t>::max() / 2; }

// The frame by strips or tiles, converted a band (a strip, or a row of tiles) at a time.
bool DecodeBySamples(OpenTiff& open, const Kind& k, uint64_t limit, SampleSink& sink, std::string& reason) {
  TIFF* tif = open.Get();
  const uint32_t w = k.layout.width, h = k.layout.height;
  const bool tiled = TIFFIsTiled(tif) != 0;
  uint32_t blockWidth = w, blockHeight = 1;
  uint64_t blockRowBytes = 0, blockBytes = 0;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &blockWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &blockHeight);
    blockRowBytes = TIFFTileRowSize64(tif);
    blockBytes = TIFFTileSize64(tif);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &blockHeight);
    blockHeight = std::clamp<uint32_t>(blockHeight, 1, h);
    blockRowBytes = TIFFScanlineSize64(tif);
    blockBytes = TIFFStripSize64(tif);
  }
  if (blockWidth == 0 || blockHeight == 0 || blockRowBytes == 0 || blockBytes < blockRowBytes * std::min(blockHeight, h)) {
    reason = open.Reason("strips or tiles of no size");
    return false;
  }
  // The samples of the whole picture, as its strips or tiles decode, must be what the file can
  // hold; and so must one block and one band of converted rows.
  const uint32_t planes = k.separate ? k.colours + (k.alpha >= 0 ? 1 : 0) : 1;
  const uint64_t blocksDown = (uint64_t{h} + blockHeight - 1) / blockHeight;
  const uint64_t blocksAcross = (uint64_t{w} + blockWidth - 1) / blockWidth;
  const uint64_t bandRows = std::min<uint64_t>(blockHeight, h);
  const uint64_t bandBytes = bandRows * k.layout.RowBytes();
  const double total = double(blocksDown) * double(blocksAcross) * double(blockBytes) * planes;
  if (total > double(limit) || !Fits(blockBytes * planes, limit) || !Fits(bandBytes, limit)) {
    reason = "the data cannot hold a picture of " + std::to_string(w) + " x " + std::to_string(h);
    return false;
  }
  // Pages are taken as libtiff and the conversion fill them (a claim that the data does not
  // fill costs address space only).
  std::vector<std::vector<uint8_t, ZeroedAllocator<uint8_t>>> blocks(planes);
  std::vector<uint8_t, ZeroedAllocator<uint8_t>> band;
  try {
    for (auto& b : blocks) b.resize(static_cast<size_t>(blockBytes));
    band.resize(static_cast<size_t>(bandBytes));
  } catch (const std::bad_alloc&) {
    reason = std::string("TIFF: ") + codec::kNoMemory;
    return false;
  }
  if (!sink.Begin(k.layout)) {
    reason = "TIFF: the picture was not taken";
    return false;
  }
  const size_t outRowBytes = k.layout.RowBytes();
  const size_t outPixelBytes = size_t{k.layout.channels} * k.layout.SampleBytes();
  const uint8_t* rows[5] = {};
  for (uint32_t y0 = 0; y0 < h; y0 += blockHeight) {
    const uint32_t n = std::min(blockHeight, h - y0);
    for (uint32_t x0 = 0; x0 < w; x0 += blockWidth) {
      const uint32_t cols = std::min(blockWidth, w - x0);
      for (uint32_t p = 0; p < planes; ++p) {
        // The samples of a separate plane: colours first, then alpha.
        const uint32_t sample = k.separate ? (p < k.colours ? p : static_cast<uint32_t>(k.alpha)) : 0;
        const tmsize_t got =
            tiled ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, static_cast<uint16_t>(sample)),
                                        blocks[p].data(), static_cast<tmsize_t>(blockBytes))
                  : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y0, static_cast<uint16_t>(sample)),
                                         blocks[p].data(), static_cast<tmsize_t>(blockBytes));
        if (got < 0 || open.Failed() || uint64_t(got) < uint64_t{tiled ? blockHeight : n} * blockRowBytes) {
          reason = open.Reason("damaged picture data");
          return false;
        }
      }
      for (uint32_t r = 0; r < n; ++r) {
        for (uint32_t p = 0; p < planes; ++p) rows[p] = blocks[p].data() + r * blockRowBytes;
        ConvertRow(k, rows, cols, band.data() + r * outRowBytes + x0 * outPixelBytes);
      }
    }
    if (!sink.Rows(y0, n, band.data())) {
      reason = std::string("TIFF: ") + codec::kNoMemory;
      return false;
    }
  }
  return true;
}

// Un-premultiplies one channel (libtiff's RGBA interface hands colours with alpha premultiplied).
uint8_t Straight(uint32_t value, uint32_t alpha) {
  if (alpha == 0) return 0;
  return static_cast<uint8_t>(std::min<uint32_t>(255, (value * 255 + alpha / 2) / alpha));
}

constexpr uint64_t kTiffBandPixels = uint64_t{1} << 22;  // 16 MiB of RGBA per band at most

// The kinds that libtiff converts to 8-bit RGBA itself (YCbCr, L*a*b*, LogLuv, old JPEG, packed
// colours), in bands of whole strips or rows of tiles so that each is decoded once; very wide
// pictures go in columns too.
bool DecodeByRgba(OpenTiff& open, const Kind& k, SampleSink& sink, std::string& reason) {
  TIFF* tif = open.Get();
  const uint32_t w = k.layout.width, h = k.layout.height;
  char message[1024] = "";
  TIFFRGBAImage image;
  if (!TIFFRGBAImageBegin(&image, tif, 1, message)) {  // stop at the first error
    reason = open.Reason(message);
    return false;
  }
  image.req_orientation = image.orientation;  // rows as stored
  open.ForgetErrors();  // what libtiff reported and got over while reading the directory
  const bool alpha = k.layout.channels == 4;
  uint32_t unit = 1;
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
  else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  unit = std::clamp<uint32_t>(unit, 1, h);
  const uint32_t columns = static_cast<uint32_t>(std::min<uint64_t>(w, kTiffBandPixels));
  uint32_t rows = unit;
  if (uint64_t{rows} * columns < kTiffBandPixels) {
    const uint64_t units = std::max<uint64_t>(1, kTiffBandPixels / (uint64_t{unit} * columns));
    rows = static_cast<uint32_t>(std::min<uint64_t>(h, units * unit));
  }
  std::vector<uint32_t, ZeroedAllocator<uint32_t>> band;  // pages taken as libtiff fills them
  std::vector<uint8_t, ZeroedAllocator<uint8_t>> out;
  try {
    band.resize(size_t{rows} * columns);
    out.resize(size_t{rows} * k.layout.RowBytes());
  } catch (...) {
    TIFFRGBAImageEnd(&image);
    reason = std::string("TIFF: ") + codec::kNoMemory;
    return false;
  }
  if (!sink.Begin(k.layout)) {
    TIFFRGBAImageEnd(&image);
    reason = "TIFF: the picture was not taken";
    return false;
  }
  bool ok = true;
  for (uint32_t y = 0; ok && y < h; y += rows) {
    const uint32_t n = std::min(rows, h - y);
    for (uint32_t x = 0; ok && x < w; x += columns) {
      const uint32_t m = std::min(columns, w - x);
      image.row_offset = static_cast<int>(y);
      image.col_offset = static_cast<int>(x);
      ok = TIFFRGBAImageGet(&image, band.data(), m, n) != 0 && !open.Failed();
      for (uint32_t r = 0; ok && r < n; ++r) {
        uint8_t* to = out.data() + r * k.layout.RowBytes() + size_t{x} * k.layout.channels;
        const uint32_t* from = band.data() + size_t{r} * m;
        for (uint32_t i = 0; i < m; ++i) {
          const uint32_t p = from[i], a = TIFFGetA(p);
          if (alpha) {
            *to++ = Straight(TIFFGetR(p), a);
            *to++ = Straight(TIFFGetG(p), a);
            *to++ = Straight(TIFFGetB(p), a);
            *to++ = static_cast<uint8_t>(a);
          } else {
            *to++ = static_cast<uint8_t>(TIFFGetR(p));
            *to++ = static_cast<uint8_t>(TIFFGetG(p));
            *to++ = static_cast<uint8_t>(TIFFGetB(p));
          }
        }
      }
    }
    if (ok && !sink.Rows(y, n, out.data())) {
      TIFFRGBAImageEnd(&image);
      reason = std::string("TIFF: ") + codec::kNoMemory;
      return false;
    }
  }
  TIFFRGBAImageEnd(&image);
  if (!ok) reason = open.Reason("damaged picture data");
  return ok;
}

// Opens the source, checks the picture's size and decides its kind; then decodes it into the
// sink when one is given.
bool Samples(TiffSource& source, SampleSink* sink, SampleLayout* layout, uint64_t maxPixels, std::string* error) {
  OpenTiff open(source);
  TIFF* tif = open.Get();
  if (!tif) {
    SetError(error, open.Reason("not readable"));
    return false;
  }
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0) {
    SetError(error, open.Reason("picture without pixels"));
    return false;
  }
  if (open.BogusCounts()) {
    SetError(error, "TIFF: the strips' byte counts do not cover the picture");
    return false;
  }
  std::string reason;
  if (!codec::SizeAllowed(w, h, maxPixels, &reason)) {
    SetError(error, "TIFF: " + reason);
    return false;
  }
  Kind kind;
  if (!Classify(tif, w, h, kind, reason)) {
    SetError(error, "TIFF: " + reason);
    return false;
  }
  if (layout) *layout = kind.layout;
  if (!sink) return true;
  const bool ok = kind.route == Route::Rgba ? DecodeByRgba(open, kind, *sink, reason)
                                            : DecodeBySamples(open, kind, AllocationLimit(source.size), *sink, reason);
  if (!ok) SetError(error, reason.rfind("TIFF: ", 0) == 0 ? reason : "TIFF: " + reason);
  return ok;
}

bool FileSource(std::FILE* file, TiffSource& source, std::string* error) {
  if (!file || fseeko(file, 0, SEEK_END) != 0) {
    SetError(error, "TIFF: the file cannot be read at random places");
    return false;
  }
  const off_t end = ftello(file);
  if (end <= 0) {
    SetError(error, "TIFF: empty file");
    return false;
  }
  source.file = file;
  source.size = static_cast<uint64_t>(end);
  return true;
}

// ---- 8-bit bitmaps ------------------------------------------------------------------------

uint8_t To8(uint16_t v) { return static_cast<uint8_t>((v + 128u) / 257u); }
uint8_t To8(double v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 255;
  return static_cast<uint8_t>(std::lround(v * 255));
}

// Rows into a bitmap of 24 bits (32 with alpha), b, g, r (a); grey spread over the three
// colours, 16 bits rounded to 8, floating point 0..1 to 0..255 (clamped).
class BitmapSink : public SampleSink {
 public:
  explicit BitmapSink(Bitmap& out) : m_Out(out) {}
  bool Begin(const SampleLayout& layout) override {
    m_Layout = layout;
    return m_Out.Begin(layout.width, layout.height, layout.channels % 2 == 0 ? 32 : 24);
  }
  bool Rows(uint32_t first, uint32_t count, const uint8_t* rows) override {
    if (!m_Out.ReachRows(first + count)) return false;
    const uint32_t channels = m_Layout.channels, colours = channels >= 3 ? 3 : 1;
    const bool alpha = channels % 2 == 0;
    const size_t sampleBytes = m_Layout.SampleBytes();
    for (uint32_t r = 0; r < count; ++r) {
      const uint8_t* from = rows + r * m_Layout.RowBytes();
      uint8_t* to = m_Out.Row(first + r);
      for (uint32_t x = 0; x < m_Layout.width; ++x) {
        uint8_t v[4];
        for (uint32_t c = 0; c < channels; ++c) v[c] = Sample(from, (size_t{x} * channels + c) * sampleBytes);
        const uint8_t red = v[0], green = colours == 3 ? v[1] : v[0], blue = colours == 3 ? v[2] : v[0];
        *to++ = blue;
        *to++ = green;
        *to++ = red;
        if (alpha) *to++ = v[colours];
      }
    }
    return true;
  }

 private:
  uint8_t Sample(const uint8_t* p, size_t at) const {
    switch (m_Layout.type) {
      case SampleType::U8: return p[at];
      case SampleType::U16: {
        uint16_t v;
        std::memcpy(&v, p + at, 2);
        return To8(v);
      }
      case SampleType::F32: {
        float v;
        std::memcpy(&v, p + at, 4);
        return To8(double(v));
      }
      default: {
        double v;
        std::memcpy(&v, p + at, 8);
        return To8(v);
      }
    }
  }
  Bitmap& m_Out;
  SampleLayout m_Layout;
};

}  // namespace

namespace codec {

bool Tiff(const uint8_t* data, size_t size, bool decode, Bitmap* out, uint32_t* width, uint32_t* height,
          uint64_t maxPixels, std::string* error) {
  TiffSource source;
  source.data = data;
  source.size = size;
  if (!decode) {
    OpenTiff open(source);
    uint32_t w = 0, h = 0;
    if (!open.Get() || !TIFFGetField(open.Get(), TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(open.Get(), TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
      return false;
    *width = w;
    *height = h;
    return true;
  }
  BitmapSink sink(*out);
  if (Samples(source, &sink, nullptr, maxPixels, error)) return true;
  out->Clear();
  return false;
}

}  // namespace codec

bool DecodeTiffSamples(const void* data, size_t size, SampleSink& sink, std::string* error, uint64_t maxPixels) {
  if (!data || !codec::IsPlainTiff(static_cast<const uint8_t*>(data), size)) {
    SetError(error, "not a TIFF file");
    return false;
  }
  TiffSource source;
  source.data = static_cast<const uint8_t*>(data);
  source.size = size;
  return Samples(source, &sink, nullptr, maxPixels, error);
}

bool DecodeTiffSamples(std::FILE* file, SampleSink& sink, std::string* error, uint64_t maxPixels) {
  TiffSource source;
  if (!FileSource(file, source, error)) return false;
  return Samples(source, &sink, nullptr, maxPixels, error);
}

bool ReadTiffSampleLayout(std::FILE* file, SampleLayout& layout, std::string* error) {
  TiffSource source;
  if (!FileSource(file, source, error)) return false;
  return Samples(source, nullptr, &layout, UINT64_MAX, error);
}

}  // namespace platform
