#pragma once
// CTiff: the TIFF codec of the image layer. Uncompressed, chunky 8- or 16-bit samples in
// strips, 8 to 64 bits per pixel. Reads files of either byte order with any number of
// strips; writes little-endian (or big-endian on request) files with one strip. Only the kinds
// whose stored samples are the pixels of a colour model are read (unsigned grey of one sample,
// RGB, RGB with straight alpha); the image's TIFF reader hands every other kind to libtiff.
//
// One CTiff lives for one call of a RasterImage file operation. Every size the header gives
// is checked: the image's bytes are computed without overflow, the strips lie inside the
// file and cover the image, and no count can make it allot more than the file holds.
// Internal to the image library; failures are false.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

class CTiff {
 public:
  explicit CTiff(std::atomic<uint32_t>* progress = nullptr) : m_Progress(progress) {}
  virtual ~CTiff() = default;
  CTiff(const CTiff&) = delete;
  CTiff& operator=(const CTiff&) = delete;

  // Checks the header and reads the first directory into the members. False also for a
  // kind whose samples are not the pixels themselves (see above; m_OtherKind tells).
  bool ReadHeader(FILE* file);
  // Reads `length` bytes of the pixel data, counted from the start of the first strip as
  // if all strips were one run. The request is cut at the image's end. False (and the rest
  // of the buffer zeroed) when the position lies beyond the image or the file ends early.
  bool ReadData(FILE* file, void* buffer, uint64_t position, uint32_t length);
  // Writes header and directory for the members' width, height and bits per pixel and
  // prepares one strip behind them. False, with nothing written, for a size or depth that a
  // TIFF file cannot hold (no pixels, depth outside the table, 4 GiB or more).
  bool WriteHeader(FILE* file, bool littleEndian);
  // The mirror of ReadData.
  bool WriteData(FILE* file, const void* data, uint64_t position, uint32_t length);

  // Bytes of the image (width x height x bytes per pixel); 0 when it does not fit 64 bits.
  uint64_t ImageBytes() const;

  uint16_t m_BitsPerPixel = 0;  // samples per pixel x bits per sample; 0 until a header is read
  uint32_t m_Width = 0;
  uint32_t m_Height = 0;
  double m_XResolution = 150.0;  // pixels per inch
  double m_YResolution = 150.0;
  uint16_t m_Magic = 0;          // 42 once a header was accepted
  std::vector<uint64_t> m_StripOffsets;
  std::vector<uint64_t> m_StripByteCounts;
  uint32_t m_StripCount = 0;
  std::atomic<uint32_t>* m_Progress = nullptr;  // the image's progress, or null

  bool m_BigEndian = false;      // the file read last is "MM"
  // The header read last was refused for its kind (a compression, depth, plane layout or
  // meaning of its samples that this codec does not read), not for damage.
  bool m_OtherKind = false;
  uint16_t m_BitsPerSample = 0;  // of the file read last

 private:
  static constexpr uint64_t kUnknownPosition = ~uint64_t(0);
  bool Transfer(FILE* file, uint8_t* data, uint64_t position, uint32_t length, bool write);
  uint64_t m_FilePosition = kUnknownPosition;  // where the stream stands after our last transfer
};

namespace rasterimage::tiff {

// Colour model read for a depth (8 -> 0x31, 16 -> 0x32, 24 -> 0x51, 32 -> 0x71, 48 -> 0x52,
// 64 -> 0x72); 0 for other depths.
uint8_t ModelForBits(uint16_t bitsPerPixel);
// Depth written for a colour model (0x31, 0x32, 0x51, 0x61, 0x71, 0x52, 0x62, 0x72); 0 for
// models a TIFF file of ours cannot hold.
uint16_t BitsForModel(uint8_t model);
// Rearranges a row of `width` stored pixels of `model` into the channel order of the file:
// r, g, b and then alpha, whatever the stored order (a first for the ARGB models, reversed
// channels with the order flag); the bytes inside a 16-bit sample keep their places.
void RowToFileOrder(uint8_t* row, uint32_t width, uint8_t model, bool orderBGR);
// Swaps the two bytes of each 16-bit sample (big-endian file data into machine order).
void SwapSamples16(uint8_t* data, size_t bytes);

}  // namespace rasterimage::tiff
