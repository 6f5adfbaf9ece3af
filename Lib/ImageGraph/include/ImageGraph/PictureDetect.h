#pragma once
// Area detection: the middle point of a coloured area grown from a seed pixel over
// neighbours whose colour stays within a tolerance of the area's running colour, and helper
// threads that run the search in the background.
#include <atomic>
#include <cstdint>

#include "Duduvur/Vector.h"
#include "ImageGraph/ImageGraphExport.h"
#include "Platform/Thread.h"

class RasterImage;

class IMAGEGRAPH_EXPORT PictureDetect {
 public:
  PictureDetect();
  PictureDetect(const PictureDetect& other);
  PictureDetect& operator=(const PictureDetect& other);
  virtual ~PictureDetect();
  // The mean position of the area's pixels, or (-1, -1) for a null image or a seed outside
  // it (a seed that is not a number counts as outside). `tolerance` is a fraction of the
  // 8-bit range per channel.
  virtual duduvur::vector FindAreaMiddlepoint(RasterImage* image, duduvur::vector seed, double tolerance);

  std::atomic<bool> m_Abort;    // polled after every pass
  std::atomic<uint32_t> m_Busy; // searches requested through helper threads, not yet finished
};

// Runs one search of its owner on a thread of its own.
class IMAGEGRAPH_EXPORT PictureDetectHelperThread : public Thread {
 public:
  PictureDetectHelperThread();
  ~PictureDetectHelperThread() override;
  // Skips the search when another one of the owner is counted; else clears the owner's abort
  // flag, runs Proceed and counts the search off.
  int64_t ProceedLoop(bool arg) override;
  void StopProceedLoop() override;  // sets the owner's abort flag
  virtual void Proceed() = 0;

  PictureDetect* m_Owner;
};

class IMAGEGRAPH_EXPORT PictureDetectFindAreaMiddlepointThread : public PictureDetectHelperThread {
 public:
  PictureDetectFindAreaMiddlepointThread();
  ~PictureDetectFindAreaMiddlepointThread() override;
  // Starts a search of `owner` for the seed in *point, which receives the middle point.
  // Nothing changes while the helper's thread runs, or without owner. Keep the image and the
  // vector until the owner's m_Busy is back at 0.
  void Run(RasterImage* image, duduvur::vector* point, double tolerance, PictureDetect* owner);
  void Proceed() override;

  RasterImage* m_Image;
  double m_Tolerance;
  duduvur::vector* m_Point;
};
