#pragma once
// The measured lens model of one camera image: two polynomials that give the pixel position
// along the horizontal and the vertical axis (from the image centre) as a function of the
// viewing angle, a focal length in pixels and the angle limits within which the model holds.
// Fitted from samples (Create), saved and restored (Dump, Restore), used to map points (Get).
// Angles are radians. Not thread-safe: Get records the last angle.
#include <cstdint>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Duduvur/Polynomial.h"
#include "Duduvur/Vector.h"
#include "ImageGraph/ImageGraphExport.h"

class RasterImage;
class PictureMatrixTransform;

// One image of a plane-to-sphere projection (PictureTransform).
struct IMAGEGRAPH_EXPORT PlaneToSphere_Batch {
  PlaneToSphere_Batch();
  RasterImage* image;               // the planar image; an entry without one is left out
  duduvur::polarvector3d direction; // direction of the image's optical axis
  double rotate1;                   // the three angles the image plane is turned by, in order
  double rotate2;
  double rotate3;
  double hfov;                      // horizontal field of view
  double vfov;                      // vertical field of view
  PictureMatrixTransform* lens;     // the image's lens model (not owned)
};

class IMAGEGRAPH_EXPORT PictureMatrixTransform {
 public:
  PictureMatrixTransform();
  PictureMatrixTransform(const PictureMatrixTransform& other);
  // Reset, then the focal length, the four limits and both polynomials (the last angles stay).
  PictureMatrixTransform& operator=(const PictureMatrixTransform& other);

  virtual ~PictureMatrixTransform();
  // Maps a point given from the image centre radially: angle = atan(|point| / focal length),
  // result = point resized to the polynomial at that angle. True when the angle lies within the
  // horizontal limits. An empty model copies the point (true). point and result may be one.
  virtual bool Get(duduvur::vector& point, duduvur::vector& result);
  // The angle that `pixels` pixels centred on the axis span; -1 without a focal length.
  virtual double GetHAngle(uint32_t pixels);
  virtual double GetVAngle(uint32_t pixels);
  // The four limits for an image of that size: where the mapping turns back, or else where it
  // reaches the image edge. True.
  virtual bool FindBorders(int32_t width, int32_t height);
  // Empties both polynomials, focal length 0; limits and last angles stay.
  virtual void Reset();

  // Fits the model from samples: image points (from the centre) with their horizontal
  // angles, and with their vertical angles, for an image `width` pixels wide.
  void Create(duduvur::vectormat& hSamples, double* hAngles, duduvur::vectormat& vSamples, double* vAngles,
              uint32_t width);
  // Focal length, the four limits, then each polynomial as a count and its coefficients.
  MemBlockDesc Dump();
  // Reads a dump from the start of the block; false (nothing changed) for a block shorter
  // than its counts require.
  bool Restore(MemBlockDesc& block);

  double m_LastHAngle;
  double m_LastVAngle;
  double m_HMin;
  double m_HMax;
  double m_VMin;
  double m_VMax;
  double m_Focal;
  duduvur::binom m_HPoly;
  duduvur::binom m_VPoly;
};
