// ORF raw files: directories, decompression of the 12-bit sensor data, tone curve and
// demosaicing of the RGGB pattern.
#include "OrfDecoder.h"

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "TiffDirectory.h"

using namespace rasterimage::tiff;

namespace {

constexpr uint16_t kOrfMagic = 0x4F52;
constexpr uint32_t kDataSkip = 7;  // bytes of the strip before the compressed stream

// These tags hold file offsets of further directories (Exif, GPS and interoperability) instead of
// plain values.
bool IsSubDirectoryTag(uint16_t tag) { return tag == 34665 || tag == 34853 || tag == 40965; }

bool WantedOrfTag(uint16_t tag) {
  return IsCommonTag(tag) || IsSubDirectoryTag(tag) || tag == 33434 || tag == 33437 ||
         tag == 34855;
}

// Coordinate c folded into 0 .. n-1 by reflection about the first and the last pixel
// (period 2n - 2); a frame of one pixel maps everything to it.
int64_t Mirror(int64_t c, int64_t n) {
  // With n = 4 the period is 6: c = -1 becomes 5 and then 1, and c = 4 becomes 2. The period is
  // even, so for n above 1 a folded coordinate keeps its parity and lands on a site of the same
  // colour.
  if (n <= 1) return 0;
  const int64_t period = 2 * n - 2;
  c %= period;
  if (c < 0) c += period;
  return c >= n ? period - c : c;
}

uint16_t Clamp16(double v) {
  // The negated test also sends NaN to 0. The cast below truncates, so callers add 0.5 to round.
  if (!(v > 0.0)) return 0;
  if (v >= 65535.0) return 65535;
  return static_cast<uint16_t>(v);
}

}  // namespace

// Collects one directory and, by recursion, its sub-directories into the shared fields. A parent
// finishes after its sub-directories, so after a successful walk m_BitsPerPixel is that of the
// first directory.
bool CRaw_ORF::WalkDirectory(Input& in, Fields& f, uint64_t offset, int depth,
                             std::vector<uint64_t>& visited) {
  // Recorded before anything is read, so a directory that fails still counts towards
  // kMaxDirectories and is not tried again.
  visited.push_back(offset);
  uint16_t entries = 0;
  if (!in.Seek(offset) || !in.U16(entries)) return false;
  // Samples and bits per sample belong to each directory on its own.
  f.samplesPerPixel = 0;
  f.bitsPerSample = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    Entry e;
    const EntryStatus status = ReadEntry(in, e, WantedOrfTag);
    if (status == EntryStatus::Fail) return false;
    if (status == EntryStatus::End) break;
    if (!e.loaded) continue;
    if (IsSubDirectoryTag(e.tag)) {
      if (e.array && e.type != kLong) return false;
      // The recursive walk moves the read position and clears both sample fields, so they are
      // saved here and put back before the next entry is read.
      const uint64_t back = in.Tell();
      const uint16_t spp = f.samplesPerPixel, bps = f.bitsPerSample;
      for (uint32_t sub : e.values) {
        // Each directory is walked once, to a bounded depth and number, so pointers that
        // lead back or fan out cannot make the walk endless; a sub-directory that fails
        // does not fail this one.
        if (depth + 1 > kMaxDepth || visited.size() >= kMaxDirectories ||
            std::find(visited.begin(), visited.end(), sub) != visited.end())
          continue;
        WalkDirectory(in, f, sub, depth + 1, visited);
      }
      f.samplesPerPixel = spp;
      f.bitsPerSample = bps;
      if (!in.Seek(back)) return false;
      continue;
    }
    switch (e.tag) {
      case 33434:
      case 33437:
        if (e.type != kRational || e.values.size() < 2) return false;
        (e.tag == 33434 ? m_ExposureNum : m_FNumberNum) = e.values[0];
        (e.tag == 33434 ? m_ExposureDen : m_FNumberDen) = e.values[1];
        break;
      case 34855:
        if (e.count == 1) m_Iso = static_cast<uint16_t>(e.Value());
        break;
      default:
        if (EvaluateCommon(e, f) == EvalStatus::Fail) return false;
        break;
    }
  }
  m_BitsPerPixel = BitsPerPixel(f);
  return true;
}

bool CRaw_ORF::ReadHeader(FILE* file) {
  m_BitsPerPixel = 0;
  m_Magic = 0;
  m_StripOffsets.clear();
  m_StripByteCounts.clear();
  m_StripCount = 0;

  Input in;
  uint16_t magic = 0;
  if (!in.Open(file) || !ReadByteOrder(in, magic) || magic != kOrfMagic) return false;
  m_Magic = magic;
  uint32_t directory = 0;
  if (!in.U32(directory)) return false;

  Fields f;
  std::vector<uint64_t> visited;
  if (!WalkDirectory(in, f, directory, 0, visited)) return false;
  m_Width = f.width;
  m_Height = f.height;
  m_XResolution = f.xResolution;
  m_YResolution = f.yResolution;
  // Until here the member holds the file's own depth. From now on it marks acceptance: 0 while
  // checks remain, then 48 for three 16-bit output channels, which is what Decode tests.
  if (m_BitsPerPixel != 16 || !f.hasOffsets || !f.hasByteCounts) {
    m_BitsPerPixel = 0;
    return false;
  }
  m_BitsPerPixel = 0;
  // Only a frame in exactly one strip is decoded. The strip must start inside the file and
  // may claim no more bytes than the file has; every sample takes at least 6 bits of it, so
  // the frame's size is bounded by the strip and a small file cannot ask for a large image.
  if (f.stripCount != 1 || m_Width == 0 || m_Height == 0) return false;
  const uint64_t offset = f.stripOffsets[0], count = f.stripByteCounts[0];
  if (offset >= in.Size() || count > in.Size()) return false;
  // The shortest sample takes 3 bits of sign and low part, a 1-bit code and 2 plain bits. A strip
  // of 6000 bytes therefore allows at most 8000 pixels.
  if (uint64_t(m_Width) * m_Height > count * 8 / 6) return false;

  m_StripOffsets = std::move(f.stripOffsets);
  m_StripByteCounts = std::move(f.stripByteCounts);
  m_StripCount = 1;
  m_BitsPerPixel = 48;
  return true;
}

uint32_t CRaw_ORF::GetBits(int n, const uint16_t* table) {
  BitReader& b = m_Bits;
  // Whole bytes are added while fewer than n bits are valid, so n = 25 can fill the buffer from 24
  // bits to 32, its full width. A larger n could push out unread bits.
  if (n > 25) return 0;
  // The reset drops buffered bits but leaves next alone, so reading goes on from the same byte.
  if (n < 0) {
    b.buffer = 0;
    b.valid = 0;
    b.stop = 0;
    return 0;
  }
  // A negative count means an earlier call took more bits than were left; every later request then
  // gives 0, even with a table. n = 0 must leave here because the shift by 32 - n below would be
  // as wide as the type.
  if (n == 0 || b.valid < 0) return 0;
  while (!b.stop && b.valid < n && b.next < b.size) {
    uint32_t c = b.data[b.next++];
    if (b.zeroAfterFF && c == 0xFF) {
      const uint32_t follower = b.next < b.size ? b.data[b.next++] : 0;
      if (follower != 0) {
        b.stop = 1;
        break;
      }
    }
    b.buffer = (b.buffer << 8) | c;
    b.valid += 8;
  }
  // The top n valid bits; when the data ran out, the missing low bits read as zero.
  const uint32_t top = static_cast<uint32_t>(uint64_t(b.buffer) << (32 - b.valid));
  const uint32_t c = top >> (32 - n);
  // With a table the n bits are only looked at, and just the length of the code is consumed.
  // Twelve bits that begin 001 find the entry 3 << 8 | 2, so 3 bits go and 2 is returned.
  if (table) {
    b.valid -= table[c] >> 8;
    return table[c] & 0xFF;
  }
  b.valid -= n;
  return c;
}

bool CRaw_ORF::Decompress(FILE* file, uint16_t* samples) {
  if (m_StripCount < 1 || m_Width == 0 || m_Height == 0) return false;
  // The compressed bytes of the strip, as far as the file holds them.
  std::vector<uint8_t> data;
  const uint64_t start = m_StripOffsets[0] + kDataSkip;
  if (m_StripByteCounts[0] > kDataSkip && fseeko(file, static_cast<off_t>(start), SEEK_SET) == 0) {
    data.resize(static_cast<size_t>(m_StripByteCounts[0] - kDataSkip));
    // Trimmed to what was really read. A short or empty strip is no failure here, since GetBits
    // supplies zero bits past the end.
    data.resize(fread(data.data(), 1, data.size(), file));
  }

  uint16_t huff[4096];
  int n = 0;
  // The table maps 12 bits to their number of leading zeros, with the closing 1 bit counted in the
  // length. Index 0, twelve zeros, has value 12 and length 12; indices 2048 to 4095 have value 0
  // and length 1.
  huff[n] = 12 << 8 | 12;
  for (int i = 12; i--;)
    for (int k = 0; k < (2048 >> i); ++k) huff[++n] = static_cast<uint16_t>((i + 1) << 8 | i);

  m_Bits = BitReader{};
  // The reader only borrows this buffer, which ends with the call.
  m_Bits.data = data.data();
  m_Bits.size = data.size();
  m_Bits.output = samples;
  m_Bits.offset = start;
  m_Bits.width = m_Width;
  m_Bits.height = m_Height;
  GetBits(-1);

  const uint64_t w = m_Width;
  auto raw = [&](uint64_t row, uint64_t col) -> int { return samples[row * w + col]; };
  for (uint64_t row = 0; row < m_Height; ++row) {
    // State starts afresh in each row, with one set for even and one for odd columns because they
    // hold different colours. The three numbers are the last magnitude, a running bias and the
    // count of successive magnitudes up to 16.
    int carries[2][3] = {{0, 0, 0}, {0, 0, 0}};
    for (uint64_t col = 0; col < w; ++col) {
      int* carry = carries[col & 1];
      // The plain bit count follows the last magnitude. For 100 it grows to 5 while i is 2, and to
      // 7 once three small magnitudes have made i 0. The 16-bit cast keeps it at 16 or less, so 16
      // - nbits below is never negative, which would reset the reader.
      const int i = carry[2] < 3 ? 2 : 0;
      int nbits = 2 + i;
      while (static_cast<uint16_t>(carry[0]) >> (nbits + i)) ++nbits;
      const int s = static_cast<int>(GetBits(3));
      const int low = s & 3;
      const int sign = (s & 4) ? -1 : 0;
      int high = static_cast<int>(GetBits(12, huff));
      // Value 12 is an escape: the high part follows as plain bits, the last of which is dropped.
      if (high == 12) high = static_cast<int>(GetBits(16 - nbits) >> 1);
      carry[0] = (high << nbits) | static_cast<int>(GetBits(nbits));
      // XOR with -1 gives -x - 1, so magnitude 5 with the sign set becomes -6 before the bias is
      // added.
      const int diff = (carry[0] ^ sign) + carry[1];
      carry[1] = (diff * 3 + carry[1]) >> 5;
      carry[2] = carry[0] > 16 ? 0 : carry[2] + 1;

      int pred;
      if (row < 2 && col < 2) {
        pred = 0;
      } else if (row < 2) {
        pred = raw(row, col - 2);
      } else if (col < 2) {
        pred = raw(row - 2, col);
      } else {
        // The Bayer pattern repeats every two sites, so neighbours of the same colour are two
        // columns or rows away.
        const int west = raw(row, col - 2), north = raw(row - 2, col), nw = raw(row - 2, col - 2);
        // When nw lies strictly between the others, the values slope through it. West 100, nw 140
        // and north 200 give 160; the small steps of 100, 110 and 120 give the mean, 110.
        if ((west < nw && nw < north) || (north < nw && nw < west)) {
          if (std::abs(west - nw) > 32 || std::abs(north - nw) > 32) pred = west + north - nw;
          else pred = (west + north) >> 1;
        } else {
          // A larger step from nw to west means that the row above changed little, so west
          // predicts better; otherwise north does.
          pred = std::abs(west - nw) > std::abs(north - nw) ? west : north;
        }
      }
      // The two low bits are stored unpredicted. With prediction 100, diff 5 and low 2 the sample
      // is 122; with diff -6 it is 78.
      samples[row * w + col] = static_cast<uint16_t>(pred + ((diff << 2) | low));
    }
  }
  return true;
}

void CRaw_ORF::ToneCurve(uint16_t curve[4096]) {
  for (int k = 0; k < 4096; ++k) {
    // Values up to k = 2 become 0, k = 3 gives 16, and 4094 and 4095 are held at 65535.
    const double v = (16.0 * k - 32.0) * 1.001;
    curve[k] = v <= 0.0 ? 0 : v >= 65535.0 ? 65535 : static_cast<uint16_t>(v);
  }
}

void CRaw_ORF::ToneMap(uint16_t* samples, uint32_t width, uint32_t height, int largest[3]) {
  uint16_t curve[4096];
  ToneCurve(curve);
  largest[0] = largest[1] = largest[2] = 0;
  for (uint64_t row = 0; row < height; ++row) {
    uint16_t* line = samples + row * width;
    for (uint64_t col = 0; col < width; ++col) {
      const int colour = (row & 1) == (col & 1) ? ((row & 1) ? 2 : 0) : 1;
      // The mask keeps the index inside the curve, whatever the prediction summed to. The maximum
      // is taken before the curve replaces the sample.
      const int v = line[col] & 0xFFF;
      largest[colour] = std::max(largest[colour], v);
      line[col] = curve[v];
    }
  }
}

// Works in two passes: the first completes green at every pixel, the second derives red and blue
// from green differences. The second reads green ahead of its own position, so the loops cannot be
// merged.
void CRaw_ORF::Demosaic(const uint16_t* src, uint32_t width, uint32_t height, uint16_t* rgb) {
  constexpr int64_t kReach = 6;  // farthest neighbour any pass looks at
  const int64_t w = width, h = height;
  // Mirrored column indices and row offsets for every coordinate a pass can ask for.
  std::vector<int64_t> cols(static_cast<size_t>(w + 2 * kReach)), rows(static_cast<size_t>(h + 2 * kReach));
  for (int64_t c = -kReach; c < w + kReach; ++c) cols[c + kReach] = Mirror(c, w);
  // Row entries are already multiplied by the width, so a lookup is one sum of a row and a column
  // entry.
  for (int64_t r = -kReach; r < h + kReach; ++r) rows[r + kReach] = Mirror(r, h) * w;

  for (int64_t r = 0; r < h; ++r) {
    const int64_t* rowAt = rows.data() + kReach + r;
    for (int64_t c = 0; c < w; ++c) {
      const int64_t* colAt = cols.data() + kReach + c;
      auto S = [&](int dr, int dc) -> double { return src[rowAt[dr] + colAt[dc]]; };
      uint16_t* px = rgb + (r * w + c) * 3;
      const double s = S(0, 0);
      if ((r & 1) != (c & 1)) {
        px[1] = src[r * w + c];
        continue;
      }
      px[(r & 1) ? 2 : 0] = src[r * w + c];
      // Each difference is a green sample minus the mean of two samples of the centre's colour
      // equally far on either side of it. With s = 100, 120 two to the right and green 150 between
      // them, dR is 40.
      const double dR = S(0, 1) - (S(0, 2) + s) / 2, dL = S(0, -1) - (S(0, -2) + s) / 2;
      const double dD = S(1, 0) - (S(2, 0) + s) / 2, dU = S(-1, 0) - (S(-2, 0) + s) / 2;
      const double fR = S(0, 3) - (S(0, 6) + s) / 2, fL = S(0, -3) - (S(0, -6) + s) / 2;
      const double fD = S(3, 0) - (S(6, 0) + s) / 2, fU = S(-3, 0) - (S(-6, 0) + s) / 2;
      // The added 1 keeps the divisors below above zero in flat areas. Directions whose
      // differences disagree get a larger divisor and so less weight.
      const double gH = std::fabs(dL - dR) / 2 + 1, gV = std::fabs(dU - dD) / 2 + 1;
      const double wR = 1 / (gH + std::fabs(dL - fR) / 4), wL = 1 / (gH + std::fabs(dR - fL) / 4);
      const double wD = 1 / (gV + std::fabs(dU - fD) / 4), wU = 1 / (gV + std::fabs(dD - fU) / 4);
      px[1] = Clamp16(s + (wR * dR + wL * dL + wD * dD + wU * dU) / (wR + wL + wD + wU) + 0.5);
    }
  }

  for (int64_t r = 0; r < h; ++r) {
    const int64_t* rowAt = rows.data() + kReach + r;
    for (int64_t c = 0; c < w; ++c) {
      const int64_t* colAt = cols.data() + kReach + c;
      auto S = [&](int dr, int dc) -> double { return src[rowAt[dr] + colAt[dc]]; };
      auto G = [&](int dr, int dc) -> double { return rgb[(rowAt[dr] + colAt[dc]) * 3 + 1]; };
      uint16_t* px = rgb + (r * w + c) * 3;
      const double g = G(0, 0);
      if ((r & 1) != (c & 1)) {
        // Green site: the horizontal neighbours' colour and the vertical neighbours' one.
        {
          // e0 measures how green departs from the colour beside it; eR and eL are the same
          // measure two columns away. A side whose measure differs from e0 weighs less.
          const double e0 = g - (S(0, 1) + S(0, -1)) / 2;
          const double dL = G(0, -1) - S(0, -1), dR = G(0, 1) - S(0, 1);
          const double gg = std::fabs(dL - dR) / 2 + 1;
          const double eR = G(0, 2) - (S(0, 3) + S(0, 1)) / 2;
          const double eL = G(0, -2) - (S(0, -1) + S(0, -3)) / 2;
          const double wR = 1 / (gg + std::fabs(e0 - eR) / 2), wL = 1 / (gg + std::fabs(e0 - eL) / 2);
          // Even rows have red beside a green site, odd rows blue. With g = 200, differences 40
          // and 60 and equal weights, the result is 150.
          px[(r & 1) ? 2 : 0] = Clamp16(g - (wL * dL + wR * dR) / (wL + wR) + 0.5);
        }
        {
          const double e0 = g - (S(1, 0) + S(-1, 0)) / 2;
          const double dU = G(-1, 0) - S(-1, 0), dD = G(1, 0) - S(1, 0);
          const double gg = std::fabs(dU - dD) / 2 + 1;
          const double eD = G(2, 0) - (S(3, 0) + S(1, 0)) / 2;
          const double eU = G(-2, 0) - (S(-1, 0) + S(-3, 0)) / 2;
          const double wD = 1 / (gg + std::fabs(e0 - eD) / 2), wU = 1 / (gg + std::fabs(e0 - eU) / 2);
          px[(r & 1) ? 0 : 2] = Clamp16(g - (wU * dU + wD * dD) / (wU + wD) + 0.5);
        }
      } else {
        // Red or blue site: the other of the two from the diagonal neighbours.
        const double dUL = G(-1, -1) - S(-1, -1), dUR = G(-1, 1) - S(-1, 1);
        const double dDL = G(1, -1) - S(1, -1), dDR = G(1, 1) - S(1, 1);
        // M stands for the diagonal from upper left to lower right, A for the other one. Each has
        // its own gradient, so an edge along one diagonal does not weaken both alike.
        const double eM = g - (S(-1, -1) + S(1, 1)) / 2, eA = g - (S(-1, 1) + S(1, -1)) / 2;
        const double gM = std::fabs(dUL - dDR) / 2 + 1, gA = std::fabs(dUR - dDL) / 2 + 1;
        const double eUL = G(-2, -2) - (S(-3, -3) + S(-1, -1)) / 2;
        const double eDR = G(2, 2) - (S(3, 3) + S(1, 1)) / 2;
        const double eUR = G(-2, 2) - (S(-3, 3) + S(-1, 1)) / 2;
        const double eDL = G(2, -2) - (S(3, -3) + S(1, -1)) / 2;
        const double wUL = 1 / (gM + std::fabs(eM - eUL) / 2), wDR = 1 / (gM + std::fabs(eM - eDR) / 2);
        const double wUR = 1 / (gA + std::fabs(eA - eUR) / 2), wDL = 1 / (gA + std::fabs(eA - eDL) / 2);
        const double v = g - (wUL * dUL + wUR * dUR + wDL * dDL + wDR * dDR) / (wUL + wUR + wDL + wDR) + 0.5;
        px[(r & 1) ? 0 : 2] = Clamp16(v);
      }
    }
  }
}

bool CRaw_ORF::Decode(FILE* file, uint16_t* output, uint64_t outputBytes) {
  // Only a successful ReadHeader sets 48, so it must come first.
  if (m_BitsPerPixel != 48 || !output) return false;
  const uint64_t pixels = uint64_t(m_Width) * m_Height;
  // Dividing the buffer size, rather than multiplying the pixels by 6 bytes, cannot overflow.
  if (outputBytes / 6 < pixels) return false;
  std::vector<uint16_t> samples;
  try {
    samples.resize(static_cast<size_t>(pixels));
  } catch (...) {
    return false;
  }
  if (!Decompress(file, samples.data())) return false;
  int largest[3];
  // The curve is applied in place before the interpolation, which therefore works on 16-bit toned
  // values.
  ToneMap(samples.data(), m_Width, m_Height, largest);
  Demosaic(samples.data(), m_Width, m_Height, output);
  printf("| R:%d | G:%d | B:%d |", largest[0], largest[1], largest[2]);
  fflush(stdout);
  return true;
}
