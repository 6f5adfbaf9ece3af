#pragma once
// Test fixtures for the TIFF and ORF readers: a builder of TIFF-style files with any entries
// (including wrong ones), and an encoder of the ORF raw bitstream. Both are written from the
// format rules alone, independently of the readers under test.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tifffixture {

// One directory entry. Values are numbers (RATIONAL: numerator, denominator pairs), ASCII
// text, or a reference to a blob or a directory of the same file (its offset + `add`).
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 4;
  std::vector<uint32_t> nums;
  std::string ascii;
  int64_t count = -1;    // -1: from the values
  int blob = -1;         // value = offset of blob #blob + add
  int ifd = -1;          // value = offset of directory #ifd + add
  uint32_t add = 0;
  int64_t field = -1;    // >= 0: write this u32 into the value field verbatim
};

inline Entry Short(uint16_t tag, std::vector<uint32_t> v) { Entry e; e.tag = tag; e.type = 3; e.nums = std::move(v); return e; }
inline Entry Long(uint16_t tag, std::vector<uint32_t> v) { Entry e; e.tag = tag; e.type = 4; e.nums = std::move(v); return e; }
inline Entry Rational(uint16_t tag, uint32_t num, uint32_t den) { Entry e; e.tag = tag; e.type = 5; e.nums = {num, den}; return e; }
inline Entry Ascii(uint16_t tag, const std::string& s) { Entry e; e.tag = tag; e.type = 2; e.ascii = s + '\0'; return e; }
inline Entry BlobRef(uint16_t tag, int blob, uint32_t add = 0) { Entry e; e.tag = tag; e.type = 4; e.blob = blob; e.add = add; return e; }
inline Entry IfdRef(uint16_t tag, int ifd) { Entry e; e.tag = tag; e.type = 4; e.ifd = ifd; return e; }

struct Builder {
  bool big = false;
  uint16_t magic = 42;
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<std::vector<Entry>> ifds;
  int64_t firstIfd = -1;  // >= 0: header points here verbatim (default: directory 0)
  bool blobsLast = false;  // blobs after the directories (a cut file loses data first)

  int AddBlob(std::vector<uint8_t> b) { blobs.push_back(std::move(b)); return int(blobs.size()) - 1; }
  int AddIfd(std::vector<Entry> e) { ifds.push_back(std::move(e)); return int(ifds.size()) - 1; }

  static uint32_t TypeSize(uint16_t type) {
    switch (type) { case 1: case 2: case 6: case 7: return 1; case 3: case 8: return 2;
                    case 4: case 9: case 11: case 13: return 4; case 5: case 10: case 12: return 8;
                    default: return 4; }
  }
  static uint64_t Count(const Entry& e) {
    if (e.count >= 0) return uint64_t(e.count);
    if (e.type == 2) return e.ascii.size();
    if (e.type == 5) return e.nums.size() / 2;
    return e.blob >= 0 || e.ifd >= 0 ? 1 : e.nums.size();
  }
  static uint64_t OutOfLine(const Entry& e) {
    const uint64_t n = Count(e) * TypeSize(e.type);
    return e.field >= 0 || n <= 4 ? 0 : (n + 1) & ~uint64_t(1);
  }

  void Put16(std::vector<uint8_t>& o, uint32_t v) const {
    if (big) { o.push_back(uint8_t(v >> 8)); o.push_back(uint8_t(v)); }
    else { o.push_back(uint8_t(v)); o.push_back(uint8_t(v >> 8)); }
  }
  void Put32(std::vector<uint8_t>& o, uint32_t v) const {
    if (big) { Put16(o, v >> 16); Put16(o, v & 0xFFFF); }
    else { Put16(o, v & 0xFFFF); Put16(o, v >> 16); }
  }
  // The values of an entry in the file's order, `Count` of them.
  std::vector<uint8_t> ValueBytes(const Entry& e, const std::vector<uint32_t>& nums) const {
    std::vector<uint8_t> o;
    const uint64_t n = Count(e);
    if (e.type == 2) { o.assign(e.ascii.begin(), e.ascii.end()); o.resize(n); return o; }
    const uint64_t values = e.type == 5 ? 2 * n : n;
    for (uint64_t i = 0; i < values; ++i) {
      const uint32_t v = i < nums.size() ? nums[i] : 0;
      switch (TypeSize(e.type)) {
        case 1: o.push_back(uint8_t(v)); break;
        case 2: Put16(o, v); break;
        default: Put32(o, v); break;
      }
    }
    return o;
  }

  std::vector<uint8_t> Build() const {
    // Layout: header, blobs, then each directory followed by its values (or the blobs
    // after the directories).
    std::vector<uint64_t> blobAt, ifdAt;
    uint64_t at = 8;
    auto placeBlobs = [&] {
      for (const auto& b : blobs) { blobAt.push_back(at); at += (b.size() + 1) & ~size_t(1); }
    };
    if (!blobsLast) placeBlobs();
    for (const auto& d : ifds) {
      ifdAt.push_back(at);
      at += 2 + 12 * d.size() + 4;
      for (const auto& e : d) at += OutOfLine(e);
    }
    if (blobsLast) placeBlobs();
    std::vector<uint8_t> o;
    o.push_back(big ? 'M' : 'I');
    o.push_back(big ? 'M' : 'I');
    Put16(o, magic);
    Put32(o, uint32_t(firstIfd >= 0 ? uint64_t(firstIfd) : ifdAt.empty() ? 0 : ifdAt[0]));
    auto putBlobs = [&] {
      for (const auto& b : blobs) { o.insert(o.end(), b.begin(), b.end()); if (b.size() & 1) o.push_back(0); }
    };
    if (!blobsLast) putBlobs();
    for (size_t k = 0; k < ifds.size(); ++k) {
      const auto& d = ifds[k];
      uint64_t extra = ifdAt[k] + 2 + 12 * d.size() + 4;
      std::vector<uint8_t> tail;
      Put16(o, uint32_t(d.size()));
      for (const auto& e : d) {
        std::vector<uint32_t> nums = e.nums;
        if (e.blob >= 0) nums = {uint32_t(blobAt[size_t(e.blob)] + e.add)};
        if (e.ifd >= 0) nums = {uint32_t(ifdAt[size_t(e.ifd)] + e.add)};
        Put16(o, e.tag);
        Put16(o, e.type);
        Put32(o, uint32_t(Count(e)));
        if (e.field >= 0) {
          Put32(o, uint32_t(e.field));
        } else if (OutOfLine(e) == 0) {
          std::vector<uint8_t> v = ValueBytes(e, nums);
          v.resize(4, 0);
          o.insert(o.end(), v.begin(), v.end());
        } else {
          Put32(o, uint32_t(extra));
          std::vector<uint8_t> v = ValueBytes(e, nums);
          v.resize(OutOfLine(e), 0);
          tail.insert(tail.end(), v.begin(), v.end());
          extra += OutOfLine(e);
        }
      }
      Put32(o, 0);
      o.insert(o.end(), tail.begin(), tail.end());
    }
    if (blobsLast) putBlobs();
    return o;
  }
};

// An uncompressed TIFF of `pixels` (file order) in strips of `rowsPerStrip` rows.
inline std::vector<uint8_t> SimpleTiff(uint32_t w, uint32_t h, uint32_t samples, uint32_t bits,
                                       const std::vector<uint8_t>& pixels, uint32_t rowsPerStrip,
                                       bool big = false) {
  Builder b;
  b.big = big;
  const size_t row = size_t(w) * samples * bits / 8;
  std::vector<uint32_t> counts;
  Entry offsets;
  offsets.tag = 273;
  offsets.type = 4;
  std::vector<int> ids;
  for (uint32_t y = 0; y < h; y += rowsPerStrip) {
    const uint32_t rows = std::min(rowsPerStrip, h - y);
    std::vector<uint8_t> strip(pixels.begin() + long(y * row), pixels.begin() + long((y + rows) * row));
    ids.push_back(b.AddBlob(strip));
    counts.push_back(uint32_t(strip.size()));
  }
  std::vector<Entry> d = {Long(256, {w}), Long(257, {h}), Short(258, std::vector<uint32_t>(samples, bits)),
                          Short(259, {1}), Short(262, {samples >= 3 ? 2u : 1u})};
  if (ids.size() == 1) {
    d.push_back(BlobRef(273, ids[0]));
  } else {
    // Offsets of all strips: blobs follow each other from offset 8, each padded to even.
    std::vector<uint32_t> at;
    uint32_t o = 8;
    for (size_t i = 0; i < ids.size(); ++i) { at.push_back(o); o += (counts[i] + 1) & ~1u; }
    d.push_back(Long(273, at));
  }
  d.push_back(Short(277, {samples}));
  d.push_back(Long(278, {rowsPerStrip}));
  d.push_back(Long(279, counts));
  d.push_back(Short(284, {1}));
  b.AddIfd(d);
  return b.Build();
}

// ---- ORF raw bitstream ----------------------------------------------------------------

class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      m_Acc = uint8_t(m_Acc << 1 | ((value >> i) & 1));
      if (++m_Fill == 8) { m_Bytes.push_back(m_Acc); m_Acc = 0; m_Fill = 0; }
    }
  }
  std::vector<uint8_t> Finish(size_t padding) {
    if (m_Fill) Put(0, 8 - m_Fill);
    m_Bytes.insert(m_Bytes.end(), padding, 0);
    return m_Bytes;
  }

 private:
  std::vector<uint8_t> m_Bytes;
  uint8_t m_Acc = 0;
  int m_Fill = 0;
};

// Prediction of a sample from its decoded neighbours of the same colour.
inline int Predict(const std::vector<uint16_t>& s, uint32_t w, uint32_t row, uint32_t col) {
  auto raw = [&](uint32_t r, uint32_t c) { return int(s[size_t(r) * w + c]); };
  if (row < 2 && col < 2) return 0;
  if (row < 2) return raw(row, col - 2);
  if (col < 2) return raw(row - 2, col);
  const int west = raw(row, col - 2), north = raw(row - 2, col), nw = raw(row - 2, col - 2);
  const bool between = (west < nw && nw < north) || (north < nw && nw < west);
  if (between) {
    if (std::abs(west - nw) > 32 || std::abs(north - nw) > 32) return west + north - nw;
    return (west + north) >> 1;
  }
  return std::abs(west - nw) > std::abs(north - nw) ? west : north;
}

// Encodes 12-bit samples (row by row) into the compressed stream that follows the 7 lead
// bytes of the strip. Each sample: 3 bits (sign, low two bits of the residual), the high
// part of the carried magnitude as that many zero bits and a one (twelve zeros and an
// escape for 12 and more), then nbits low bits.
inline std::vector<uint8_t> EncodeOrf(const std::vector<uint16_t>& samples, uint32_t w, uint32_t h) {
  BitWriter out;
  for (uint32_t row = 0; row < h; ++row) {
    int carries[2][3] = {{0, 0, 0}, {0, 0, 0}};
    for (uint32_t col = 0; col < w; ++col) {
      int* carry = carries[col & 1];
      const int i = carry[2] < 3 ? 2 : 0;
      int nbits = 2 + i;
      while (uint16_t(carry[0]) >> (nbits + i)) ++nbits;
      const int residual = int(samples[size_t(row) * w + col]) - Predict(samples, w, row, col);
      const int low = residual & 3;
      const int diff = residual >> 2;
      const int d = diff - carry[1];
      const int sign = d < 0 ? 1 : 0;
      const int c0 = d < 0 ? ~d : d;
      const int high = c0 >> nbits;
      out.Put(uint32_t(sign << 2 | low), 3);
      if (high < 12) {
        out.Put(1, high + 1);  // high zeros, then a one
      } else {
        out.Put(0, 12);
        out.Put(uint32_t(high << 1), 16 - nbits);
      }
      out.Put(uint32_t(c0 & ((1 << nbits) - 1)), nbits);
      carry[0] = c0;
      carry[1] = (diff * 3 + carry[1]) >> 5;
      carry[2] = carry[0] > 16 ? 0 : carry[2] + 1;
    }
  }
  return out.Finish(16);
}

// The strip of a raw file: 7 lead bytes, then the compressed samples.
inline std::vector<uint8_t> OrfStrip(const std::vector<uint16_t>& samples, uint32_t w, uint32_t h) {
  std::vector<uint8_t> strip(7, 0);
  const std::vector<uint8_t> stream = EncodeOrf(samples, w, h);
  strip.insert(strip.end(), stream.begin(), stream.end());
  return strip;
}

struct OrfOptions {
  bool big = false;
  bool dataLast = false;  // the compressed strip after the directories
  bool exif = true;
  uint32_t samplesPerPixel = 1;
  uint32_t bitsPerSample = 16;
  bool byteCounts = true;
  int strips = 1;
};

// A small ORF raw file of `samples` (12-bit, RGGB) with an Exif directory holding an
// exposure of 1/250 s, f/5.6 and ISO 200.
inline std::vector<uint8_t> BuildOrf(const std::vector<uint16_t>& samples, uint32_t w, uint32_t h,
                                     const OrfOptions& opt = {}) {
  Builder b;
  b.big = opt.big;
  b.blobsLast = opt.dataLast;
  b.magic = 0x4F52;
  const std::vector<uint8_t> strip = OrfStrip(samples, w, h);
  const int data = b.AddBlob(strip);
  std::vector<Entry> d = {Long(256, {w}), Long(257, {h}),
                          Short(258, std::vector<uint32_t>(opt.samplesPerPixel, opt.bitsPerSample)),
                          Short(259, {1}), Short(262, {32803}), Ascii(271, "OLYMPUS IMAGING CORP."),
                          Ascii(272, "E-M5"), BlobRef(273, data)};
  if (opt.strips > 1) {
    std::vector<uint32_t> v(size_t(opt.strips), 8);
    d.back() = Long(273, v);
  }
  d.push_back(Short(274, {1}));
  d.push_back(Short(277, {opt.samplesPerPixel}));
  d.push_back(Long(278, {h}));
  if (opt.byteCounts)
    d.push_back(Long(279, std::vector<uint32_t>(size_t(opt.strips), uint32_t(strip.size()))));
  d.push_back(Rational(282, 72, 1));
  d.push_back(Rational(283, 72, 1));
  d.push_back(Short(284, {1}));
  d.push_back(Short(296, {2}));
  if (opt.exif) d.push_back(IfdRef(34665, 1));
  b.AddIfd(d);
  if (opt.exif)
    b.AddIfd({Rational(33434, 1, 250), Rational(33437, 56, 10), Short(34855, {200})});
  return b.Build();
}

// Random 12-bit samples of a smooth picture with some sharp edges and noise.
inline std::vector<uint16_t> TestSamples(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-40, 40);
  std::vector<uint16_t> s(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      int v = 300 + int(x * 37 + y * 21) % 2000 + noise(rng);
      if ((x / 5 + y / 3) % 4 == 0) v += 1500;  // edges that need the escape code
      if ((x & 1) && (y & 1)) v /= 2;            // blue sites darker
      s[size_t(y) * w + x] = uint16_t(std::clamp(v, 0, 4095));
    }
  return s;
}

}  // namespace tifffixture
