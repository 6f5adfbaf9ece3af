#pragma once
// CRaw_ORF: reader of Olympus ORF raw files. The TIFF-like header and directories (with the
// Exif, GPS and interoperability sub-directories, walked to a bounded depth), the camera's
// compressed 12-bit sensor data of the first strip, a tone curve, and a demosaicing of the
// RGGB pattern into 16-bit r, g, b pixels.
//
// One CRaw_ORF lives for one read. Sizes from the file are bounded by the strip that holds
// the compressed data, so a small file cannot make it allot a large frame. Internal to the
// image library; failures are false.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace rasterimage::tiff {
class Input;
struct Fields;
}  // namespace rasterimage::tiff

class CRaw_ORF {
 public:
  // Bit reader state of one decoding. The compressed bytes of the strip are read into
  // memory first; past their end the reader delivers zero bits.
  struct BitReader {
    uint32_t buffer = 0;
    int32_t zeroAfterFF = 0;  // a zero byte follows every 0xFF (never so in ORF data)
    int32_t valid = 0;        // valid bits in the buffer; negative once the data ran out
    int32_t stop = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t next = 0;
    uint16_t* output = nullptr;
    uint64_t offset = 0;  // file offset of the data
    uint32_t width = 0;
    uint32_t height = 0;
  };

  explicit CRaw_ORF(std::atomic<uint32_t>* progress = nullptr) : m_Progress(progress) {}
  virtual ~CRaw_ORF() = default;
  CRaw_ORF(const CRaw_ORF&) = delete;
  CRaw_ORF& operator=(const CRaw_ORF&) = delete;

  // Checks the header ("II"/"MM" and 0x4F52), walks the directories and accepts 16 bits per
  // pixel in exactly one strip whose bytes lie in the file and can hold the frame.
  bool ReadHeader(FILE* file);
  // Decompresses the first strip, tone-maps and demosaics into `output` (width x height
  // pixels of r, g, b u16), then prints "| R:%d | G:%d | B:%d |" with the largest 12-bit
  // value of each colour. False when the header was not accepted or `outputBytes` is short.
  bool Decode(FILE* file, uint16_t* output, uint64_t outputBytes);

  // The pieces of Decode, open for the tests.
  // n bits of the stream (n <= 25); with a table, its entry for the next n bits: value in
  // the low byte, code length in the high byte. Negative n resets the reader.
  uint32_t GetBits(int n, const uint16_t* table = nullptr);
  // Decompresses the first strip into width x height samples.
  bool Decompress(FILE* file, uint16_t* samples);
  // Tone-maps samples in place (low 12 bits through the curve); largest 12-bit value of
  // red, green and blue sites into `largest`.
  static void ToneMap(uint16_t* samples, uint32_t width, uint32_t height, int largest[3]);
  static void ToneCurve(uint16_t curve[4096]);
  // Interpolates the RGGB samples into width x height r, g, b pixels.
  static void Demosaic(const uint16_t* samples, uint32_t width, uint32_t height, uint16_t* rgb);

  uint16_t m_BitsPerPixel = 0;
  uint32_t m_Width = 0;
  uint32_t m_Height = 0;
  double m_XResolution = 150.0;
  double m_YResolution = 150.0;
  uint16_t m_Magic = 0;
  uint32_t m_ExposureNum = 0;
  uint32_t m_ExposureDen = 0;
  uint32_t m_FNumberNum = 0;
  uint32_t m_FNumberDen = 0;
  uint16_t m_Iso = 0;
  std::vector<uint64_t> m_StripOffsets;
  std::vector<uint64_t> m_StripByteCounts;
  uint32_t m_StripCount = 0;
  std::atomic<uint32_t>* m_Progress = nullptr;  // not advanced by the ORF reader

  // Deepest nesting of sub-directories walked (the first directory is level 0), and the
  // most directories one header walks.
  static constexpr int kMaxDepth = 4;
  static constexpr size_t kMaxDirectories = 16;

 private:
  bool WalkDirectory(rasterimage::tiff::Input& in, rasterimage::tiff::Fields& common,
                     uint64_t offset, int depth, std::vector<uint64_t>& visited);
  BitReader m_Bits;
};
