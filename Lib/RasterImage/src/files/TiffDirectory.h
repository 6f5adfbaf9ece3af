#pragma once
// Reading of TIFF-style headers and image file directories, shared by the TIFF codec and the
// ORF raw reader. Every offset and count taken from a file is checked against the file's
// size before it is followed or allocated. Internal to the image library.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace rasterimage::tiff {

// Field types of directory entries.
inline constexpr uint16_t kByte = 1;
inline constexpr uint16_t kShort = 3;
inline constexpr uint16_t kLong = 4;
inline constexpr uint16_t kRational = 5;

// An open file read in one byte order, with its size known.
class Input {
 public:
  // Measures the file; false when it cannot seek (a pipe) or tell its size.
  bool Open(FILE* file);
  void SetBigEndian(bool big) { m_Big = big; }
  bool BigEndian() const { return m_Big; }
  uint64_t Size() const { return m_Size; }
  FILE* File() const { return m_File; }

  bool Seek(uint64_t offset);  // false beyond the end of the file
  uint64_t Tell() const;
  bool Bytes(void* data, size_t n);  // exactly n bytes or false
  bool U16(uint16_t& value);
  bool U32(uint32_t& value);
  uint16_t U16(const uint8_t* p) const;
  uint32_t U32(const uint8_t* p) const;
  // Counts bytes of entry values read at offsets; false once a header has read more than a
  // few times the file's size (a directory that repeats large arrays over and over).
  bool Charge(uint64_t bytes);

 private:
  FILE* m_File = nullptr;
  uint64_t m_Size = 0;
  uint64_t m_Budget = 0;
  bool m_Big = false;
};

// Reads the byte-order mark ("II" little-endian, "MM" big-endian) at offset 0 and the
// following u16 in that order. False for any other mark or a file shorter than 4 bytes.
bool ReadByteOrder(Input& in, uint16_t& magic);

// One directory entry. Values of BYTE, SHORT and LONG entries are widened to u32; a
// RATIONAL gives numerator and denominator pairs; any other type gives the four bytes of
// its value field as one u32.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  bool array = false;       // the values came from an offset
  bool loaded = false;      // values were read (only for tags the caller asked for)
  std::vector<uint32_t> values;
  uint32_t Value() const { return values.empty() ? 0 : values[0]; }
};

enum class EntryStatus { Ok, End, Fail };

// Reads the entry at the file's position and leaves the position after it. Values are read
// only when `wanted(tag)` says so; values stored at an offset must lie inside the file.
// End: an entry with tag 0 and type 0. Fail: the file ended or an offset or count was bad.
EntryStatus ReadEntry(Input& in, Entry& entry, bool (*wanted)(uint16_t tag));

// What the common image tags of a directory said (ImageWidth ... PlanarConfiguration).
struct Fields {
  uint32_t width = 0;
  uint32_t height = 0;
  double xResolution = 150.0;
  double yResolution = 150.0;
  uint16_t samplesPerPixel = 0;
  uint16_t bitsPerSample = 0;
  uint32_t rowsPerStrip = 0;  // 0: not given
  std::vector<uint64_t> stripOffsets;
  std::vector<uint64_t> stripByteCounts;
  uint32_t stripCount = 0;
  bool hasOffsets = false;
  bool hasByteCounts = false;
};

// True for the tags that EvaluateCommon understands.
bool IsCommonTag(uint16_t tag);

enum class EvalStatus { Used, Skipped, Fail };

// Applies one entry of the common tags to `fields`: width, height, bits per sample (8 or 16,
// every value alike), compression (1), photometric (ignored), strip offsets and byte counts
// (SHORT or LONG, equal counts), samples per pixel, rows per strip, resolutions, planar
// configuration (1). Skipped for other tags; Fail when a check fails.
EvalStatus EvaluateCommon(const Entry& entry, Fields& fields);

// Bits per pixel (samples x bits per sample) in the table 8, 16, 24, 32, 48, 64, else 0.
uint16_t BitsPerPixel(const Fields& fields);

// Checks the strips of a directory against the file and the image: offsets and byte counts
// present (counts made up from rows per strip when the directory has none), every strip
// inside the file, all strips together no larger than the file (so an image can never be
// allotted more bytes than the file holds) and at least `imageBytes` long.
bool CheckStrips(Fields& fields, uint64_t fileSize, uint64_t imageBytes, uint64_t rowBytes);

// Width x height x bytes per pixel without overflow; false when it does not fit in 64 bits.
bool ImageBytes(uint32_t width, uint32_t height, uint32_t bytesPerPixel, uint64_t& bytes);

}  // namespace rasterimage::tiff
