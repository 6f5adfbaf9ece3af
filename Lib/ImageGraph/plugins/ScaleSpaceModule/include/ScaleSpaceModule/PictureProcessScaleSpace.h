#pragma once
// PictureProcessScaleSpace, node kind 0xFFFFF000 "ScaleSpace (SIFT)" of ScaleSpaceModule. Given
// an image and a number of octave divisions d it builds a stack of band-pass images over 8
// octaves (d + 2 bands each), searches every inner band for extrema against its neighbours,
// fits each with an elliptic paraboloid, rates it by the contrast under its ellipse, writes the
// strong ones to "samples.txt" in the current folder, marks them with crosses in the input
// image itself and prints how many it found. Both list outputs are empty when it finishes.
//
// Pins: inputs 0 "Image (img)" and 1 "Octave Divisions (dword)" (the parameter until something
// else is connected); outputs 0 "ScaleSpace (lst{img})" and 1 "DoG (lst{img})" (lists of image
// items, kind 0x2040008) and 2 "Octave Divisions (dword)", which holds the divisions as an
// IFDouble although the pin is declared DWord (read it with a converting Copy). Parameter 0:
// the divisions (DWord, default 3).
//
// Files of the current folder: "sinc3d.precalc" (the kernel table, see KernelTable.h), one
// "Lanczos2_Bandpass_<lower>_<upper>.txt" per band-pass kernel (computed once, then read), and
// "samples.txt", replaced at every run.
//
// Threads: Proceed runs on the calling thread or the node's own thread; its filters spread
// their rows over one thread per processor. The lists make their items through the registry:
// the image and feature kinds must be registered. Nodes are not copyable.
#include <cstdint>

#include "ImageGraph/IFData.h"
#include "ImageGraph/IFList.h"
#include "ImageGraph/PictureProcess.h"

class RasterImage;

class PictureProcessScaleSpace : public PictureProcess {
 public:
  static constexpr uint32_t kID = 0xFFFFF000u;
  static constexpr int32_t kOctaves = 8;

  PictureProcessScaleSpace();
  PictureProcessScaleSpace(const PictureProcessScaleSpace&) = delete;
  PictureProcessScaleSpace& operator=(const PictureProcessScaleSpace&) = delete;

  // --- Overrides, in the base's order ------------------------------------------------------
  ~PictureProcessScaleSpace() override;
  // Output 2 takes a converting copy of input 1's value (kept without data). 0.
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;  // DWord for 0, else 0
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  // The run described above; always 0.
  uint64_t Proceed() override;
  const wchar_t* GetName() override;  // "ScaleSpace (SIFT)"
  const wchar_t* GetAuthor() override;
  const wchar_t* GetVersion() override;  // "1.00.00.00"
  const wchar_t* GetCopyright() override;
  uint32_t GetID() override;  // 0xFFFFF000
  // Empties the DoG and the ScaleSpace list (their images are not touched).
  void Reset() override;

  // --- Values -------------------------------------------------------------------------------
  IFList m_ScaleSpace;   // output 0
  IFList m_DoG;          // output 1
  IFDouble m_Divisions;  // output 2
  IFDWord m_Parameter;   // parameter 0

 protected:
  // --- Filters (grey doubles; a null image does nothing; dst made by the caller) ----------
  // Separable Gaussian with taps -3 ceil(sigma) .. 3 ceil(sigma), normalised (dst of src's
  // size). A sigma that is not positive copies src.
  void Gauss(RasterImage* dst, RasterImage* src, double sigma);
  // The windowed circular low-pass of cut-off about 0.3 / scale (dst of src's size).
  void VorlakLowpass(RasterImage* dst, RasterImage* src, double scale);
  // Band-pass between the cut-offs 0.5 / scaleA and 0.5 / scaleB: out = 0.5 + 0.5 v (dst of
  // src's size). The kernel comes from its cache file or is computed and saved there.
  void VorlakBandpass(RasterImage* dst, RasterImage* src, double scaleA, double scaleB);
  // Every second pixel of every second row (dst floor(w / 2) x floor(h / 2)).
  void HalfRes(RasterImage* dst, RasterImage* src);
  // Halving with the 14 x 14 anti-aliasing kernel (dst floor(w / 2) x floor(h / 2)).
  void HalfResInterpol(RasterImage* dst, RasterImage* src);
  // Difference image of a and b (all three of one size) and a line of its statistics.
  void Diff(RasterImage* dst, RasterImage* a, RasterImage* b);
  // Fill the two lists: the classic Gaussian pyramid with difference images, and the
  // band-pass stack the node uses (octave after octave, d + 2 bands each).
  bool GenerateLowe(RasterImage* src, int32_t octaves, int32_t divisions);
  bool GenerateVorlak(RasterImage* src, int32_t octaves, int32_t divisions);

  // --- Extrema -------------------------------------------------------------------------------
  // Extrema of cur among its 26 neighbours in prev, cur and next, fitted and appended to
  // maxima or minima as features with a key of 9 doubles. False for a null image.
  bool SearchCandidates(RasterImage* prev, RasterImage* cur, RasterImage* next, IFList& maxima, IFList& minima,
                        double scale, double factor);
  bool ElPa_wLSI_App(int32_t x, int32_t y, RasterImage* image, double& dx, double& dy, double& theta, double& r1,
                     double& r2);
  // Largest and smallest value of src over a disc of the radius around every pixel.
  void ExtremaMaps(RasterImage* maxMap, RasterImage* minMap, RasterImage* src, double radius);
  // Strict extrema of cur refined on their 3 x 3 block; stores none of them. False for a
  // null image.
  bool SearchExtremas(RasterImage* prev, RasterImage* cur, RasterImage* next, IFList& features);

  // --- Drawing and the elliptic patch (centre, angle theta, half-axes a along and b across) --
  uint64_t DrawLine(RasterImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t red,
                    uint8_t green, uint8_t blue);
  uint64_t DrawCross(RasterImage* image, int32_t x, int32_t y, double theta, double len1, double len2,
                     double strength);
  // Adds the darkness of src, faded by the patch weight, to the darkness of dst.
  uint64_t DrawWeight(RasterImage* src, RasterImage* dst, double cx, double cy, double theta, double a, double b);
  // Weighted mean grey (0 .. 1) under the patch; -1 for a null image or an empty patch.
  double AvgCol(RasterImage* image, double cx, double cy, double theta, double a, double b);
  // Weighted variance under the patch in bits of a Gaussian model; 0 for an empty patch.
  double Information(RasterImage* image, double cx, double cy, double theta, double a, double b);
  // Normalised weighted histogram of the grey levels under the patch into hist[256].
  bool Histo(RasterImage* image, double cx, double cy, double theta, double a, double b, double* hist);
};

// The module's factory (its Constructor entry): a new node, null without memory.
PictureProcess* NewScaleSpaceNode();
