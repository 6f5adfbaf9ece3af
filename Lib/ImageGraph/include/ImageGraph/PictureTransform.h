#pragma once
// Plane-to-sphere projection: planar camera images rendered into an equirectangular image
// (columns azimuth, rows elevation). Three operations: one image into a whole sphere image;
// a set of images (PlaneToSphere_Batch, each with a lens model) into an azimuth / elevation
// window, optionally sub-sampled and blended; and the error measurement, which evaluates the
// same geometry on a grid of cells and sums how much overlapping images disagree.
//
// Plane coordinates are columns and rows from the image centre, rows counted upwards, as the
// image's real-coordinate sampler counts them. Fields of view must lie in (0, pi) and a lens
// model's limit pairs must not be empty intervals; otherwise the projection refuses the job.
//
// The busy count lets one projection run on a transform at a time; abort, busy and progress
// may be used from other threads.
#include <atomic>
#include <cstdint>

#include "Duduvur/Vector.h"
#include "ImageGraph/ImageGraphExport.h"
#include "ImageGraph/PictureMatrixTransform.h"
#include "Platform/Thread.h"

class RasterImage;

class IMAGEGRAPH_EXPORT PictureTransform {
 public:
  PictureTransform();
  PictureTransform(const PictureTransform& other);
  PictureTransform& operator=(const PictureTransform& other);
  virtual ~PictureTransform();

  // Error measurement over cells of `step` radians: m_ErrorSum, m_ErrorCount and the overlap
  // extents. False for no entries (after resetting the members), a step that is not positive,
  // or an entry the projection refuses.
  virtual bool PlaneToSphere(double azimuthFrom, double azimuthTo, double elevationFrom, double elevationTo,
                             double step, PlaneToSphere_Batch* batch, uint32_t count);
  // Renders the window into `out` (which keeps its size). False for no entries or an entry the
  // projection refuses.
  virtual bool PlaneToSphere(RasterImage* out, double azimuthFrom, double azimuthTo, double elevationFrom,
                             double elevationTo, PlaneToSphere_Batch* batch, uint32_t count, bool blend);
  // Paints one image into the whole sphere image; pixels it does not cover become opaque
  // black. Nothing happens for fields of view outside (0, pi) or missing images.
  virtual void PlaneToSphere(RasterImage* sphere, RasterImage* plane, duduvur::polarvector3d& direction, double hfov,
                             double vfov);

  double m_MinAzimuth;
  double m_MaxAzimuth;
  double m_MaxElevation;
  double m_MinElevation;
  int64_t m_ErrorSum;
  int64_t m_ErrorCount;
  int32_t m_Supersampling;  // sub-samples per axis, 1
  std::atomic<bool> m_Abort;
  std::atomic<uint32_t> m_Busy;
  std::atomic<uint32_t> m_Progress;  // per mille
};

class IMAGEGRAPH_EXPORT PictureTransformHelperThread : public Thread {
 public:
  PictureTransformHelperThread();
  ~PictureTransformHelperThread() override;
  // Runs Proceed when no other projection holds the transform; always counts the
  // reservation off.
  int64_t ProceedLoop(bool arg) override;
  void StopProceedLoop() override;  // sets the transform's abort flag
  virtual void Proceed() = 0;

  PictureTransform* m_Transform;
};

class IMAGEGRAPH_EXPORT PictureTransformPlaneToSphereThread : public PictureTransformHelperThread {
 public:
  PictureTransformPlaneToSphereThread();
  ~PictureTransformPlaneToSphereThread() override;
  // Starts the batch projection on the helper's thread (a window whose start lies beyond its
  // end crosses azimuth 0). Nothing changes while the thread runs or without a transform.
  void Run(RasterImage* out, double azimuthFrom, double azimuthTo, double elevationFrom, double elevationTo,
           PlaneToSphere_Batch* batch, uint32_t count, PictureTransform* transform, bool blend);
  void Proceed() override;

  RasterImage* m_Out;
  double m_AzimuthFrom, m_AzimuthTo, m_ElevationFrom, m_ElevationTo;
  PlaneToSphere_Batch* m_Batch;
  uint32_t m_Count;
  bool m_Blend;
  bool m_Result;
};

class IMAGEGRAPH_EXPORT PictureTransformPlaneToSphereErrorThread : public PictureTransformHelperThread {
 public:
  PictureTransformPlaneToSphereErrorThread();
  ~PictureTransformPlaneToSphereErrorThread() override;
  void Run(double azimuthFrom, double azimuthTo, double elevationFrom, double elevationTo, double step,
           PlaneToSphere_Batch* batch, uint32_t count, PictureTransform* transform);
  void Proceed() override;

  double m_AzimuthFrom, m_AzimuthTo, m_ElevationFrom, m_ElevationTo, m_Step;
  PlaneToSphere_Batch* m_Batch;
  uint32_t m_Count;
  bool m_Result;
};
