#pragma once
// PictureProcessFAST, node kind 0xFFFFF001 "FAST" of KeypointModule: corner points of an 8-bit
// grey view of an image by a segment test on a circle of 16 pixels, the strongest corner of
// every small neighbourhood kept, each with a 41 x 41 patch cut from a second image (or the
// same one), delivered as a list of IFFeature values whose key is one _key record.
//
// Pins: inputs 0 "Detect (img)", 1 "Keys (img)", 2 "Arc (dword)", 3 "Sensitivity (dword)";
// outputs 0 to 3 the node's copies of them and 4 "features (list)" (an IFList of IFFeature,
// kind 0x1080010, owned by the node until its next run or its end). Parameters 0 Arc (the
// shortest arc of the circle that makes a corner) and 1 Sensitivity (the grey-level threshold),
// both DWord, default 10, mirrored onto inputs 2 and 3 when given as DWord.
//
// The class also carries a band-pass detector (SearchDoGVorlak and the operations below it)
// that Proceed does not use.
//
// Proceed runs on the calling thread or the node's own thread and only reads the images. The
// feature list makes its items through the registry: the feature kind must be registered.
// Nodes are not copyable.
#include <cstddef>
#include <cstdint>

#include "ImageGraph/IFData.h"
#include "ImageGraph/IFList.h"
#include "ImageGraph/PictureProcess.h"

class RasterImage;

class PictureProcessFAST : public PictureProcess {
 public:
  static constexpr uint32_t kID = 0xFFFFF001u;
  static constexpr int32_t kSide = 41;  // patch side

  // The key of a feature, exchanged between modules by these offsets (little-endian).
  struct _key {
    uint8_t type;       // 0 segment-test corner, 1 band-pass extremum
    uint8_t mean;       // the centre's grey value; the patch mean once the patch is cut
    int8_t sign;        // +1 the arc is brighter than the centre, -1 darker
    uint8_t direction;  // circle position 0 .. 15 of the arc's middle
    uint8_t arc;        // arc length in the last threshold pass
    uint8_t reserved0[3];
    int32_t score;      // corner strength
    uint8_t valid;      // 1 valid, 0 suppressed by a stronger neighbour
    uint8_t reserved1[3];
    int32_t side;       // 41
    uint8_t patch[kSide * kSide];  // row-major: byte 41 l + m is pixel (x - 20 + m, y - 20 + l)
    uint8_t reserved2[3];
  };

  PictureProcessFAST();
  PictureProcessFAST(const PictureProcessFAST&) = delete;
  PictureProcessFAST& operator=(const PictureProcessFAST&) = delete;

  // --- Overrides, in the base's order ------------------------------------------------------
  ~PictureProcessFAST() override;
  // Outputs 0 to 3 copy inputs 0 to 3 (an image pin without data empties its output; a DWord
  // pin without data leaves its output). 0.
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;  // DWord for 0 and 1, else 0
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  // Rebuilds the feature list: corners of Detect (or of Keys when Detect is not connected)
  // with Arc and Sensitivity from inputs 2 and 3 (10 for a cleared pin), suppression radius 4,
  // patches cut from Keys (or Detect). Always 0.
  uint64_t Proceed() override;
  const wchar_t* GetName() override;  // "FAST"
  const wchar_t* GetAuthor() override;
  const wchar_t* GetVersion() override;  // "1.00.00.00"
  const wchar_t* GetCopyright() override;
  uint32_t GetID() override;  // 0xFFFFF001
  void Reset() override;      // does nothing

  // --- Added operations of the band-pass detector -----------------------------------------
  // Halves src into dst (floor(w / 2) x floor(h / 2), made by the caller) with a 14 x 14
  // anti-aliasing kernel of cut-off 0.15 cycles per source pixel.
  virtual void HalfResInterpol(RasterImage* dst, RasterImage* src);
  // Low-pass of cut-off about 0.3 / scale with the windowed circular kernel (dst of src's size).
  virtual void VorlakLowpass(RasterImage* dst, RasterImage* src, double scale);
  // dst (src's size) = src convolved with the band-pass kernel of `level` (0 .. 9; others do
  // nothing), as grey doubles.
  virtual void VorlakBandpass_fast(RasterImage* dst, RasterImage* src, int32_t level);
  // The same on 8-bit grey values, each sum s stored as the byte s * 10000 + 127 rounded and
  // clamped (127 is no response).
  virtual void VorlakBandpass8_fast(RasterImage* dst, RasterImage* src, int32_t level);
  // Extrema of the middle of three band images (double values, 0.5 no response) among their 26
  // neighbours, fitted and appended as features with type-1 keys. False for a null image.
  virtual bool SearchSIFTCandidates(RasterImage* lower, RasterImage* middle, RasterImage* upper, IFList& features,
                                    double scale, double step);
  // The same on 8-bit band images (127 no response).
  virtual bool SearchSIFTCandidates8(RasterImage* lower, RasterImage* middle, RasterImage* upper,
                                     IFList& features, double scale, double step);

  // --- Segment test ------------------------------------------------------------------------
  // Corners of the image (at least 41 x 41; false otherwise), appended to `features` as valid
  // keys without patches.
  bool SearchCandidates(RasterImage* image, IFList& features, int32_t arc, int32_t sensitivity, int32_t radius);
  // Cuts the 41 x 41 patch of every feature of the list whose patch lies inside the keys
  // image, sets its side 41, valid 1 and mean the patch mean. Features near the edge of a
  // smaller keys image keep the patch they had (zeros from SearchCandidates). False for an
  // image below 41 x 41.
  bool ExtractKeys(RasterImage* keys, IFList& features);
  // Whether two patches match (best normalised correlation over shifts of one pixel).
  bool AutoCorrelate(_key* a, _key* b);
  // The band-pass detector over `octaves` halvings of the image with `levels` bands each.
  bool SearchDoGVorlak(RasterImage* image, IFList& features, int32_t octaves, int32_t levels);
  // The weighted quadratic fit of the 7 x 7 patch around (x, y) of a band image.
  bool ElPa_wLSI_App(int32_t x, int32_t y, RasterImage* image, double& dx, double& dy, double& theta, double& r1,
                     double& r2);
  uint64_t DrawLine(RasterImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t red,
                    uint8_t green, uint8_t blue);
  uint64_t DrawCross(RasterImage* image, int32_t x, int32_t y, double theta, double len1, double len2,
                     double strength);

  // --- Values ------------------------------------------------------------------------------
  IFImage m_OutDetect;
  IFImage m_OutKeys;
  IFDWord m_OutArc;
  IFDWord m_OutSensitivity;
  IFList m_Features;     // output 4
  IFDWord m_Arc;         // parameter 0
  IFDWord m_Sensitivity; // parameter 1
};

static_assert(sizeof(PictureProcessFAST::_key) == 1704);
static_assert(offsetof(PictureProcessFAST::_key, type) == 0);
static_assert(offsetof(PictureProcessFAST::_key, mean) == 1);
static_assert(offsetof(PictureProcessFAST::_key, sign) == 2);
static_assert(offsetof(PictureProcessFAST::_key, direction) == 3);
static_assert(offsetof(PictureProcessFAST::_key, arc) == 4);
static_assert(offsetof(PictureProcessFAST::_key, score) == 8);
static_assert(offsetof(PictureProcessFAST::_key, valid) == 12);
static_assert(offsetof(PictureProcessFAST::_key, side) == 16);
static_assert(offsetof(PictureProcessFAST::_key, patch) == 20);

// The module's factory (its Constructor entry): a new node, null without memory.
PictureProcess* NewKeypointNode();

// T(|a c|) by linear interpolation in the module's built-in table of T (step 1e-5, range 10,
// six decimals); a itself when |a c| lies beyond the range.
double KeypointTableValue(double a, double c);
