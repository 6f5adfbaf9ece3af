// The TIFF codec: header and directory, strip data in both directions.
#include "TiffCodec.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

#include "TiffDirectory.h"

using namespace rasterimage::tiff;

namespace {

// Layout of the files we write: header, 13 entries, the two resolutions, then the pixels.
constexpr uint16_t kEntryCount = 13;
constexpr uint32_t kDirectoryOffset = 8;
constexpr uint32_t kXResolutionOffset = 170;
constexpr uint32_t kYResolutionOffset = 178;
constexpr uint32_t kPixelOffset = 186;
constexpr uint16_t kExtraSamples = 338;
constexpr uint16_t kSampleFormat = 339;

class HeaderBuffer {
 public:
  explicit HeaderBuffer(bool little) : m_Little(little) {}
  void U16(uint16_t v) {
    if (m_Little) Put(v & 0xFF, v >> 8);
    else Put(v >> 8, v & 0xFF);
  }
  void U32(uint32_t v) {
    if (m_Little) { U16(v & 0xFFFF); U16(v >> 16); }
    else { U16(v >> 16); U16(v & 0xFFFF); }
  }
  // One entry of count 1; a SHORT value fills the first half of the field.
  void Entry(uint16_t tag, uint16_t type, uint32_t value) {
    U16(tag);
    U16(type);
    U32(1);
    if (type == kShort) { U16(static_cast<uint16_t>(value)); U16(0); }
    else U32(value);
  }
  const std::vector<uint8_t>& Bytes() const { return m_Bytes; }

 private:
  void Put(unsigned a, unsigned b) {
    m_Bytes.push_back(static_cast<uint8_t>(a));
    m_Bytes.push_back(static_cast<uint8_t>(b));
  }
  bool m_Little;
  std::vector<uint8_t> m_Bytes;
};

// A resolution in thousandths, truncated; values a u32 cannot hold give 0.
uint32_t Thousandths(double resolution) {
  const double v = resolution * 1000.0;
  return v >= 0.0 && v < 4294967296.0 ? static_cast<uint32_t>(v) : 0;
}

// The tags the reader looks at: the common ones and those that say what the samples mean.
bool IsReadTag(uint16_t tag) { return IsCommonTag(tag) || tag == kExtraSamples || tag == kSampleFormat; }

// What the samples of a directory mean: photometric interpretation, extra samples and sample
// format. The pixels are copied as they stand, so only the kinds whose stored samples are
// the pixels of a colour model are read: unsigned integers, grey of one sample, RGB, and RGB
// with a fourth sample that is straight alpha (or undeclared, as in the files we write).
// Everything else (palettes, CMYK, white-is-zero, grey with alpha, YCbCr, L*a*b*, associated
// alpha, floating point, signed samples) is refused, for the reader that decodes it.
struct Interpretation {
  bool hasPhotometric = false;
  uint32_t photometric = 0;
  bool associatedAlpha = false;
  bool unsignedSamples = true;

  void Take(const Entry& e) {
    if (!e.loaded) return;
    if (e.tag == 262) {
      hasPhotometric = true;
      photometric = e.Value();
    } else if (e.tag == kExtraSamples) {
      associatedAlpha = !e.values.empty() && e.values[0] == 1;
    } else if (e.tag == kSampleFormat) {
      for (uint32_t v : e.values) unsignedSamples = unsignedSamples && (v == 1 || v == 4);  // unsigned, void
    }
  }
  bool ReadAsStored(uint16_t samples) const {
    if (!unsignedSamples) return false;
    if (!hasPhotometric) return samples != 2;  // by the depth alone, as files without it were
    if (photometric == 1) return samples == 1;                                 // black is zero
    if (photometric == 2) return samples == 3 || (samples == 4 && !associatedAlpha);  // RGB
    return false;
  }
};

}  // namespace

uint64_t CTiff::ImageBytes() const {
  uint64_t bytes = 0;
  return rasterimage::tiff::ImageBytes(m_Width, m_Height, m_BitsPerPixel / 8u, bytes) ? bytes : 0;
}

bool CTiff::ReadHeader(FILE* file) {
  m_OtherKind = false;
  m_BitsPerPixel = 0;
  m_Magic = 0;
  m_StripOffsets.clear();
  m_StripByteCounts.clear();
  m_StripCount = 0;

  m_FilePosition = kUnknownPosition;
  Input in;
  uint16_t magic = 0;
  if (!in.Open(file) || !ReadByteOrder(in, magic) || magic != 42) {
    m_OtherKind = magic == 43;  // BigTIFF
    return false;
  }
  m_Magic = 42;
  m_BigEndian = in.BigEndian();

  uint32_t directory = 0;
  uint16_t entries = 0;
  if (!in.U32(directory) || !in.Seek(directory) || !in.U16(entries)) return false;

  Fields fields;
  Interpretation kind;
  for (uint32_t i = 0; i < entries; ++i) {
    Entry entry;
    const EntryStatus status = ReadEntry(in, entry, IsReadTag);
    if (status == EntryStatus::Fail) return false;
    if (status == EntryStatus::End) break;
    if (EvaluateCommon(entry, fields) == EvalStatus::Fail) {
      // A depth, compression or plane layout of its own is a kind for libtiff; bad strip
      // arrays are damage.
      m_OtherKind = entry.tag == 258 || entry.tag == 259 || entry.tag == 284;
      return false;
    }
    kind.Take(entry);
  }

  const uint16_t bits = BitsPerPixel(fields);
  if (fields.width == 0 || fields.height == 0) return false;
  if (bits == 0 || !kind.ReadAsStored(fields.samplesPerPixel)) {
    m_OtherKind = fields.bitsPerSample != 0 && fields.samplesPerPixel != 0;
    return false;
  }
  uint64_t bytes = 0;
  if (!rasterimage::tiff::ImageBytes(fields.width, fields.height, bits / 8u, bytes)) return false;
  if (!CheckStrips(fields, in.Size(), bytes, uint64_t(fields.width) * (bits / 8u))) return false;

  m_Width = fields.width;
  m_Height = fields.height;
  m_XResolution = fields.xResolution;
  m_YResolution = fields.yResolution;
  m_BitsPerSample = fields.bitsPerSample;
  m_StripOffsets = std::move(fields.stripOffsets);
  m_StripByteCounts = std::move(fields.stripByteCounts);
  m_StripCount = fields.stripCount;
  m_BitsPerPixel = bits;
  return true;
}

bool CTiff::Transfer(FILE* file, uint8_t* data, uint64_t position, uint32_t length, bool write) {
  if (m_StripCount == 0 || m_StripOffsets.size() < m_StripCount ||
      m_StripByteCounts.size() < m_StripCount)
    return false;
  const uint64_t total = ImageBytes();
  if (position >= total) return false;
  uint64_t remaining = std::min<uint64_t>(length, total - position);
  if (remaining == 0) return true;

  uint32_t strip = 0;
  while (position >= m_StripByteCounts[strip]) {
    position -= m_StripByteCounts[strip];
    if (++strip == m_StripCount) return false;
  }
  for (;;) {
    const uint64_t take = std::min(remaining, m_StripByteCounts[strip] - position);
    if (take > 0) {
      const uint64_t at = m_StripOffsets[strip] + position;
      // Sequential rows and chunks need no seek (a seek would flush a write buffer).
      if (at != m_FilePosition && fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0) {
        m_FilePosition = kUnknownPosition;
        return false;
      }
      const size_t done = write ? fwrite(data, 1, take, file) : fread(data, 1, take, file);
      m_FilePosition = done == take ? at + take : kUnknownPosition;
      if (done != take) return false;
      data += take;
      remaining -= take;
    }
    if (remaining == 0) return true;
    position = 0;
    if (++strip == m_StripCount) return false;
  }
}

bool CTiff::ReadData(FILE* file, void* buffer, uint64_t position, uint32_t length) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (Transfer(file, out, position, length, false)) return true;
  // Whatever could not be delivered reads as zero, never as an earlier chunk.
  if (length > 0) std::memset(out, 0, length);
  return false;
}

bool CTiff::WriteData(FILE* file, const void* data, uint64_t position, uint32_t length) {
  return Transfer(file, static_cast<uint8_t*>(const_cast<void*>(data)), position, length, true);
}

bool CTiff::WriteHeader(FILE* file, bool littleEndian) {
  const uint16_t bits = m_BitsPerPixel;
  uint16_t samples = 0, photometric = 2, sampleBits = 8;
  switch (bits) {
    case 8: samples = 1; photometric = 1; break;
    case 16: samples = 1; photometric = 1; sampleBits = 16; break;
    case 24: samples = 3; break;
    case 32: samples = 4; break;
    case 48: samples = 3; sampleBits = 16; break;
    case 64: samples = 4; sampleBits = 16; break;
    default: return false;
  }
  // Offsets and byte counts of a TIFF file are 32-bit: the whole file must stay below 4 GiB.
  const uint64_t bytes = ImageBytes();
  if (m_Width == 0 || m_Height == 0 || bytes == 0 || bytes > 0xFFFFFFFFull - kPixelOffset)
    return false;

  HeaderBuffer h(littleEndian);
  h.U16(littleEndian ? 0x4949 : 0x4D4D);
  h.U16(42);
  h.U32(kDirectoryOffset);
  h.U16(kEntryCount);
  h.Entry(256, kLong, m_Width);
  h.Entry(257, kLong, m_Height);
  h.Entry(258, kShort, sampleBits);
  h.Entry(259, kShort, 1);
  h.Entry(262, kShort, photometric);
  h.Entry(273, kLong, kPixelOffset);
  h.Entry(277, kShort, samples);
  // RowsPerStrip is a SHORT while the height fits, a LONG for taller images.
  h.Entry(278, m_Height > 0xFFFF ? kLong : kShort, m_Height);
  h.Entry(279, kLong, static_cast<uint32_t>(bytes));
  h.Entry(282, kRational, kXResolutionOffset);
  h.Entry(283, kRational, kYResolutionOffset);
  h.Entry(284, kShort, 1);
  h.Entry(296, kShort, 2);
  h.U32(0);
  h.U32(Thousandths(m_XResolution));
  h.U32(1000);
  h.U32(Thousandths(m_YResolution));
  h.U32(1000);

  const std::vector<uint8_t>& out = h.Bytes();
  m_FilePosition = kUnknownPosition;
  if (fseeko(file, 0, SEEK_SET) != 0 || fwrite(out.data(), 1, out.size(), file) != out.size())
    return false;
  m_FilePosition = out.size();

  m_StripOffsets.assign(1, kPixelOffset);
  m_StripByteCounts.assign(1, bytes);
  m_StripCount = 1;
  if (m_Progress) *m_Progress = 0;
  return true;
}

namespace rasterimage::tiff {

uint8_t ModelForBits(uint16_t bits) {
  switch (bits) {
    case 8: return 0x31;
    case 16: return 0x32;
    case 24: return 0x51;
    case 32: return 0x71;
    case 48: return 0x52;
    case 64: return 0x72;
    default: return 0;
  }
}

uint16_t BitsForModel(uint8_t model) {
  switch (model) {
    case 0x31: return 8;
    case 0x32: return 16;
    case 0x51: return 24;
    case 0x61: case 0x71: return 32;
    case 0x52: return 48;
    case 0x62: case 0x72: return 64;
    default: return 0;
  }
}

void RowToFileOrder(uint8_t* row, uint32_t width, uint8_t model, bool orderBGR) {
  const uint32_t channelBytes = model & 0x0F;
  const uint32_t pixelBytes = BitsForModel(model) / 8u;
  if (channelBytes == 0 || pixelBytes == 0) return;
  const uint32_t channels = pixelBytes / channelBytes;
  if (channels == 1) return;
  // source channel of each file channel (r, g, b, a)
  uint32_t from[4] = {0, 1, 2, 3};
  const bool argb = (model & 0xF0) == 0x60;
  if (argb) {
    if (orderBGR) { from[0] = 2; from[1] = 1; from[2] = 0; from[3] = 3; }  // b g r a
    else { from[0] = 1; from[1] = 2; from[2] = 3; from[3] = 0; }          // a r g b
  } else if (orderBGR) {
    for (uint32_t c = 0; c < channels; ++c) from[c] = channels - 1 - c;  // b g r / a b g r
  } else {
    return;  // stored r, g, b (a) already
  }
  uint8_t pixel[8];
  for (uint32_t x = 0; x < width; ++x, row += pixelBytes) {
    std::memcpy(pixel, row, pixelBytes);
    for (uint32_t c = 0; c < channels; ++c)
      std::memcpy(row + c * channelBytes, pixel + from[c] * channelBytes, channelBytes);
  }
}

void SwapSamples16(uint8_t* data, size_t bytes) {
  for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(data[i], data[i + 1]);
}

}  // namespace rasterimage::tiff
