#pragma once
// Image helper threads: each runs one long operation of a RasterImage on a thread of its own
// (read, write, reload, display bitmap, automatic exposure).
//
// Use: keep a helper object, call its Run with the arguments and the image, then follow the
// operation through the image's public members: m_Busy is one higher from Run until the
// operation has ended, m_Progress tells how far it has come (per mille), and setting m_Abort
// (or ExitAsyncProceedLoop(false, false), which sets it and waits) stops it. There is no
// result code: the outcome is the state of the image (for the bitmap helper, the caller's
// variable) once m_Busy has dropped.
//
// Contracts:
//  - Strings are not copied: the caller keeps them alive and unchanged until the operation
//    has ended. The image is not owned.
//  - Run while the helper's own thread still runs, and Run with a null image, do nothing.
//  - The operation is skipped when, as the helper's thread begins, another counted operation
//    holds the image (m_Busy above 1); its count is taken back all the same.
//  - The caller does not use the image otherwise while the operation runs, apart from reading
//    m_Busy and m_Progress and setting m_Abort.
//  - Destroying a helper whose operation still runs waits until the operation has ended (stop
//    it first with ExitAsyncProceedLoop(false, false) to make that quick).
#include "Platform/Thread.h"
#include "RasterImage/RasterImage.h"
#include "RasterImage/RasterImageExport.h"

namespace platform {
class Bitmap;
}

class RASTERIMAGE_EXPORT RasterImageHelperThread : public Thread {
 public:
  RasterImageHelperThread();
  ~RasterImageHelperThread() override;

 protected:
  // Runs Proceed when no other counted operation holds the image, then takes back the count
  // that Run raised. Returns 0.
  int64_t ProceedLoop(bool arg) override;
  // Raises the image's abort flag.
  void StopProceedLoop() override;
  // The image operation itself, on the helper's thread.
  virtual void Proceed() = 0;

  // The two halves of every Run. Claim: false while the helper's thread runs (nothing
  // changes); otherwise stores the image and is true when it is not null. Launch (after the
  // arguments are stored): counts the operation on the image and starts the thread; a thread
  // that cannot be started takes the count back.
  bool Claim(RasterImage* image);
  void Launch();
  // Waits until the helper's thread has ended. Every concrete helper calls it first in its
  // destructor, while its Proceed can still run.
  void WaitForEnd();

 public:
  RasterImage* m_pImage;
};

class RASTERIMAGE_EXPORT RasterImageReadThread : public RasterImageHelperThread {
 public:
  RasterImageReadThread();
  ~RasterImageReadThread() override;
  void Run(const char* path, RasterImage* image);

 protected:
  void Proceed() override;

 public:
  const char* m_Path;
};

class RASTERIMAGE_EXPORT RasterImageReadThreadW : public RasterImageHelperThread {
 public:
  RasterImageReadThreadW();
  ~RasterImageReadThreadW() override;
  void Run(const wchar_t* path, RasterImage* image);

 protected:
  void Proceed() override;

 public:
  const wchar_t* m_Path;
};

class RASTERIMAGE_EXPORT RasterImageWriteThread : public RasterImageHelperThread {
 public:
  RasterImageWriteThread();
  ~RasterImageWriteThread() override;
  void Run(const char* path, const char* format, RasterImage* image);

 protected:
  void Proceed() override;

 public:
  const char* m_Path;
  const char* m_Format;
};

class RASTERIMAGE_EXPORT RasterImageWriteThreadW : public RasterImageHelperThread {
 public:
  RasterImageWriteThreadW();
  ~RasterImageWriteThreadW() override;
  void Run(const wchar_t* path, const wchar_t* format, RasterImage* image);

 protected:
  void Proceed() override;

 public:
  const wchar_t* m_Path;
  const wchar_t* m_Format;
};

class RASTERIMAGE_EXPORT RasterImageReloadThread : public RasterImageHelperThread {
 public:
  RasterImageReloadThread();
  ~RasterImageReloadThread() override;
  void Run(RasterImage* image);

 protected:
  void Proceed() override;
};

// Stores the bitmap of GetWindowsBitmap(width, height, smooth) into the caller's variable
// (null on failure); the caller owns that bitmap and deletes it. The variable is not written
// when the operation is skipped.
class RASTERIMAGE_EXPORT RasterImageGetWindowsBitmapThread : public RasterImageHelperThread {
 public:
  RasterImageGetWindowsBitmapThread();
  ~RasterImageGetWindowsBitmapThread() override;
  void Run(platform::Bitmap** bitmap, uint32_t width, uint32_t height, bool smooth,
           RasterImage* image);

 protected:
  void Proceed() override;

 public:
  platform::Bitmap** m_pBitmap;
  uint32_t m_BitmapWidth;
  uint32_t m_BitmapHeight;
  bool m_Smooth;
};

class RASTERIMAGE_EXPORT RasterImageAutoExposureThread : public RasterImageHelperThread {
 public:
  RasterImageAutoExposureThread();
  ~RasterImageAutoExposureThread() override;
  void Run(RasterImage* image);

 protected:
  void Proceed() override;
};
