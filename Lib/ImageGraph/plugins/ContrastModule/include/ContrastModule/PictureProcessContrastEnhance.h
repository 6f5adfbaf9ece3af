#pragma once
// PictureProcessContrastEnhance, node kind 0x80000001 "ContrastEnhance" of ContrastModule: a
// local adaptive gain control of one image, in place. Every pixel is stretched between a
// smoothed local minimum and maximum of its neighbourhood (radius parameter), each local range
// being at least 255 / max amp grey levels wide, so flat regions are not blown up into noise.
//
// Pins: input and output 0 "Image (img)" (the image, changed in place and passed on), 1
// "radius (dbl)" and 2 "max amp (dbl)". Parameters 0 radius (default 0: nothing to do) and 1
// max amp (default 1e6), both doubles that take over any number (a DWord 15 becomes 15.0) and
// are mirrored onto input pins 1 and 2 when the caller's kind is Double.
//
// Proceed runs on the calling thread or the node's own thread; nothing else may use the image
// meanwhile. Nodes are not copyable (a copy would share its pin arrays).
#include <cstdint>

#include "ImageGraph/IFData.h"
#include "ImageGraph/PictureProcess.h"

class RasterImage;

class PictureProcessContrastEnhance : public PictureProcess {
 public:
  static constexpr uint32_t kID = 0x80000001u;

  PictureProcessContrastEnhance();
  PictureProcessContrastEnhance(const PictureProcessContrastEnhance&) = delete;
  PictureProcessContrastEnhance& operator=(const PictureProcessContrastEnhance&) = delete;

  // --- Overrides, in the base's order ------------------------------------------------------
  ~PictureProcessContrastEnhance() override;
  // Output 0 takes input 0's image (none without data); outputs 1 and 2 copy inputs 1 and 2
  // when they hold data. 0.
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;  // Double for 0 and 1, else 0
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  // Enhances the image of input 0 with the radius and max amp of inputs 1 and 2 (their
  // absolute values, stored back into the parameters; max amp 0 acts as 1e11). Colour and
  // 8-bit grey images go through LAGC_8_FAST, deeper grey images through a disc-window path
  // that polls the abort flag. A cleared input pin counts as no image. Always 0.
  uint64_t Proceed() override;
  const wchar_t* GetName() override;       // "ContrastEnhance"
  const wchar_t* GetAuthor() override;
  const wchar_t* GetVersion() override;    // "1.00.00.00"
  const wchar_t* GetCopyright() override;
  uint32_t GetID() override;               // 0x80000001

  // --- Added operations (0 always; a null image does nothing) ------------------------------
  // Disc window of the radius over all grey values; gmin, gmax the image's extremes; colour
  // channels stretched by the grey bounds.
  virtual uint64_t LAGC_8(RasterImage* image, double radius, double maxAmp);
  // Square window computed separably over the grey values other than 0 and 255; colour
  // channels moved by the change of the grey value. The path Proceed uses.
  virtual uint64_t LAGC_8_FAST(RasterImage* image, double radius, double maxAmp);
  // As LAGC_8_FAST with all values counting, the result thresholded at 128 (colour pixels
  // turn grey: 0, 85, 170 or 255).
  virtual uint64_t LAGC_8_THRESHOLD(RasterImage* image, double radius, double maxAmp);
  // Red against the grey mean, scaled: s = (r - m)(255 - m) / 25 in every colour channel.
  virtual uint64_t Seperate(RasterImage* image);

  // --- Values, in construction order ------------------------------------------------------
  IFImage m_OutImage;
  IFDouble m_OutRadius;
  IFDouble m_OutMaxAmp;
  IFDouble m_Radius;   // parameter 0
  IFDouble m_MaxAmp;   // parameter 1

 protected:
  // The deep grey path (16-bit, float, double and bilevel grey images).
  void EnhanceDeep(RasterImage* image, double radius, double maxAmp);
};

// The module's factory (its Constructor entry): a new node, null without memory.
PictureProcess* NewContrastEnhanceNode();
