// TIFF-style headers and directories, read with every offset and count checked.
#include "TiffDirectory.h"

#include <sys/types.h>

#include <algorithm>

namespace rasterimage::tiff {

// Sizes the file by seeking to its end, then rewinds. The size stays 0 until it is known, so after
// a failed open Seek refuses every offset but 0.
bool Input::Open(FILE* file) {
  m_File = file;
  m_Size = 0;
  if (!file || fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(file);
  if (end < 0) return false;
  m_Size = static_cast<uint64_t>(end);
  // Allowance that Charge draws on for the whole life of this open. A 1000-byte file may load 4 *
  // 1000 + 65536 = 69536 bytes of entry values; the constant leaves room for tiny files.
  m_Budget = 4 * m_Size + 65536;
  return fseeko(file, 0, SEEK_SET) == 0;
}

bool Input::Seek(uint64_t offset) {
  // The end itself is a valid position; a read from there then fails in Bytes.
  if (offset > m_Size) return false;
  return fseeko(m_File, static_cast<off_t>(offset), SEEK_SET) == 0;
}

uint64_t Input::Tell() const {
  const off_t at = ftello(m_File);
  // An error reports the end of the file, so a later Seek back to this position makes the next
  // read fail instead of rereading earlier data.
  return at < 0 ? m_Size : static_cast<uint64_t>(at);
}

// A refused charge leaves the budget unchanged.
bool Input::Charge(uint64_t bytes) {
  if (bytes > m_Budget) return false;
  m_Budget -= bytes;
  return true;
}

bool Input::Bytes(void* data, size_t n) { return n == 0 || fread(data, 1, n, m_File) == n; }

uint16_t Input::U16(const uint8_t* p) const {
  return m_Big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

uint32_t Input::U32(const uint8_t* p) const {
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return m_Big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool Input::U16(uint16_t& value) {
  uint8_t b[2];
  if (!Bytes(b, 2)) return false;
  value = U16(b);
  return true;
}

bool Input::U32(uint32_t& value) {
  uint8_t b[4];
  if (!Bytes(b, 4)) return false;
  value = U32(b);
  return true;
}

// The order must be set before the magic is read, since U16 depends on it: 2A 00 after "II" and 00
// 2A after "MM" both give 42. The magic's value is left to the caller to judge.
bool ReadByteOrder(Input& in, uint16_t& magic) {
  uint8_t mark[2];
  if (!in.Seek(0) || !in.Bytes(mark, 2)) return false;
  if (mark[0] == 'I' && mark[1] == 'I') in.SetBigEndian(false);
  else if (mark[0] == 'M' && mark[1] == 'M') in.SetBigEndian(true);
  else return false;
  return in.U16(magic);
}

namespace {

uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case kByte: return 1;
    case kShort: return 2;
    case kLong: return 4;
    case kRational: return 8;
    // Size 0 marks a type whose values are not interpreted; ReadEntry then keeps the raw field.
    default: return 0;
  }
}

// Decodes `count` values of `type` from raw bytes in the file's order.
void Decode(const Input& in, uint16_t type, const uint8_t* p, uint32_t count,
            std::vector<uint32_t>& out) {
  switch (type) {
    case kByte:
      out.assign(p, p + count);
      break;
    case kShort:
      out.resize(count);
      for (uint32_t i = 0; i < count; ++i) out[i] = in.U16(p + 2 * i);
      break;
    case kLong:
      out.resize(count);
      for (uint32_t i = 0; i < count; ++i) out[i] = in.U32(p + 4 * i);
      break;
    case kRational:
      // Each rational takes two slots, numerator first. The doubling is done in size_t so that it
      // cannot wrap in 32 bits.
      out.resize(2 * static_cast<size_t>(count));
      for (size_t i = 0; i < 2 * static_cast<size_t>(count); ++i) out[i] = in.U32(p + 4 * i);
      break;
    default:
      out.assign(1, in.U32(p));
      break;
  }
}

}  // namespace

EntryStatus ReadEntry(Input& in, Entry& entry, bool (*wanted)(uint16_t)) {
  // Clears the values of the entry before, as callers may reuse one object.
  entry = Entry{};
  if (!in.U16(entry.tag) || !in.U16(entry.type)) return EntryStatus::Fail;
  // The end mark is recognised after four bytes, so the stream stands right behind them and not
  // behind a full 12-byte entry.
  if (entry.tag == 0 && entry.type == 0) return EntryStatus::End;
  uint8_t field[4];
  if (!in.U32(entry.count) || !in.Bytes(field, 4)) return EntryStatus::Fail;

  const uint32_t size = TypeSize(entry.type);
  // Two SHORTs (4 bytes) sit in the field itself, three (6 bytes) lie at an offset. The product is
  // taken in 64 bits, since a large count would wrap.
  const bool inPlace = size == 0 || uint64_t(entry.count) * size <= 4;
  entry.array = !inPlace;
  // The entry's 12 bytes are already consumed, so a skipped entry still leaves the stream at the
  // next one.
  if (wanted && !wanted(entry.tag)) return EntryStatus::Ok;

  if (inPlace) {
    Decode(in, entry.type, field, size == 0 ? 1 : entry.count, entry.values);
  } else {
    // The values lie at an offset: they must lie inside the file, which also bounds the
    // memory that a count can ask for.
    const uint64_t offset = in.U32(field);
    const uint64_t bytes = uint64_t(entry.count) * size;
    // Subtracting after the first test avoids an overflowing sum. In a 1000-byte file, three LONGs
    // at offset 990 need 12 bytes where 10 remain, and fail. The buffer is allocated only after
    // all three tests.
    if (offset > in.Size() || bytes > in.Size() - offset || !in.Charge(bytes))
      return EntryStatus::Fail;
    const uint64_t back = in.Tell();
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    if (!in.Seek(offset) || !in.Bytes(raw.data(), raw.size())) return EntryStatus::Fail;
    Decode(in, entry.type, raw.data(), entry.count, entry.values);
    // Reading the values moved the stream; the next entry is found only from the saved position.
    if (!in.Seek(back)) return EntryStatus::Fail;
  }
  entry.loaded = true;
  return EntryStatus::Ok;
}

// Keep this list in step with the switch in EvaluateCommon: a tag listed only here would be
// reported as Used without any effect.
bool IsCommonTag(uint16_t tag) {
  switch (tag) {
    case 256: case 257: case 258: case 259: case 262: case 273: case 277: case 278:
    case 279: case 282: case 283: case 284:
      return true;
    default:
      return false;
  }
}

namespace {

bool TakeStrips(const Entry& e, std::vector<uint64_t>& target, bool& has, Fields& f) {
  // TIFF stores strip offsets and byte counts as SHORT or LONG.
  if (e.array && e.type != kShort && e.type != kLong) return false;
  if (e.values.empty()) return false;
  const uint32_t n = static_cast<uint32_t>(e.values.size());
  // Whichever of the two arrays comes first fixes the strip count; the other must match it, in
  // either order.
  if (!f.hasOffsets && !f.hasByteCounts) f.stripCount = n;
  else if (n != f.stripCount) return false;
  target.assign(e.values.begin(), e.values.end());
  has = true;
  return true;
}

}  // namespace

EvalStatus EvaluateCommon(const Entry& e, Fields& f) {
  if (!IsCommonTag(e.tag)) return EvalStatus::Skipped;
  switch (e.tag) {
    case 256: f.width = e.Value(); break;
    case 257: f.height = e.Value(); break;
    case 258: {
      // Several samples share one depth; a file whose samples differ is not ours to read.
      const uint32_t bits = e.Value();
      if (bits != 8 && bits != 16) return EvalStatus::Fail;
      for (uint32_t v : e.values)
        if (v != bits) return EvalStatus::Fail;
      f.bitsPerSample = static_cast<uint16_t>(bits);
      break;
    }
    case 259:
    case 284:
      // An entry without values reads as 0 and is refused too.
      if (e.Value() != 1) return EvalStatus::Fail;
      break;
    case 262: break;  // the colour model follows from the bits per pixel alone
    case 273:
      if (!TakeStrips(e, f.stripOffsets, f.hasOffsets, f)) return EvalStatus::Fail;
      break;
    case 279:
      if (!TakeStrips(e, f.stripByteCounts, f.hasByteCounts, f)) return EvalStatus::Fail;
      break;
    case 277: f.samplesPerPixel = static_cast<uint16_t>(e.Value()); break;
    case 278: f.rowsPerStrip = e.Value(); break;
    case 282:
    case 283:
      // A zero denominator or another type leaves the earlier resolution, 150 by default. 300/1
      // gives 300.0.
      if (e.type == kRational && e.values.size() >= 2 && e.values[1] != 0) {
        const double r = double(e.values[0]) / double(e.values[1]);
        (e.tag == 282 ? f.xResolution : f.yResolution) = r;
      }
      break;
  }
  return EvalStatus::Used;
}

// Only the product counts: 3 samples of 16 bits give 48, while 5 of 8 give 40 and so 0. Missing
// tags also end in 0.
uint16_t BitsPerPixel(const Fields& f) {
  const uint32_t bits = uint32_t(f.samplesPerPixel) * f.bitsPerSample;
  switch (bits) {
    case 8: case 16: case 24: case 32: case 48: case 64: return static_cast<uint16_t>(bits);
    default: return 0;
  }
}

bool ImageBytes(uint32_t width, uint32_t height, uint32_t bytesPerPixel, uint64_t& bytes) {
  uint64_t n = 0;
  if (__builtin_mul_overflow(uint64_t(width), uint64_t(height), &n)) return false;
  // Two 32-bit factors always fit 64 bits, so only this third factor can overflow. The result is
  // meaningless when false is returned.
  return !__builtin_mul_overflow(n, uint64_t(bytesPerPixel), &bytes);
}

bool CheckStrips(Fields& f, uint64_t fileSize, uint64_t imageBytes, uint64_t rowBytes) {
  if (!f.hasOffsets || f.stripCount == 0 || f.stripOffsets.size() != f.stripCount) return false;
  if (!f.hasByteCounts) {
    // No byte counts: each strip holds rows per strip rows (when the directory does not
    // say, the rows shared evenly), the last one what remains.
    uint64_t rps = f.rowsPerStrip;
    // Rounded up so that the strips cover every row: 10 rows in 3 strips give 4, and the loop
    // below hands out 4, 4 and 2.
    if (rps == 0 || rps > f.height) rps = (uint64_t(f.height) + f.stripCount - 1) / f.stripCount;
    f.stripByteCounts.assign(f.stripCount, 0);
    uint64_t row = 0;
    // Strips left over once the rows run out keep a count of 0.
    for (uint32_t i = 0; i < f.stripCount && row < f.height; ++i) {
      const uint64_t rows = std::min<uint64_t>(rps, f.height - row);
      f.stripByteCounts[i] = rows * rowBytes;
      row += rows;
    }
    f.hasByteCounts = true;
  }
  if (f.stripByteCounts.size() != f.stripCount) return false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < f.stripCount; ++i) {
    const uint64_t offset = f.stripOffsets[i], count = f.stripByteCounts[i];
    if (offset > fileSize || count > fileSize - offset) return false;
    total += count;
    // Testing after each addition keeps the sum from wrapping, and refuses strips that share file
    // bytes to claim more than the file holds.
    if (total > fileSize) return false;
  }
  return total >= imageBytes;
}

}  // namespace rasterimage::tiff
