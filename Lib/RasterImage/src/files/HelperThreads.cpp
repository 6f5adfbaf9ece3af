// Image helper threads: one long operation of an image on a thread of its own, followed
// through the image's busy count, progress and abort flag.
#include "RasterImage/RasterImageThreads.h"

#include "Platform/Bitmap.h"

RasterImageHelperThread::RasterImageHelperThread() : m_pImage(nullptr) {}

RasterImageHelperThread::~RasterImageHelperThread() { WaitForEnd(); }

bool RasterImageHelperThread::Claim(RasterImage* image) {
  if (m_hThread.load() || m_ThreadId.load()) return false;
  m_pImage = image;
  return image != nullptr;
}

void RasterImageHelperThread::Launch() {
  ++m_pImage->m_Busy;
  m_ProceedArg = false;
  m_PriorityMark = 0;
  if (!StartThreadEntry(this)) --m_pImage->m_Busy;  // nothing runs, so nothing is counted
}

void RasterImageHelperThread::WaitForEnd() {
  // There is no forced termination: the operation runs to its end (its image stays
  // consistent and its count is taken back). A suspended helper could never get there.
  if (m_Suspended.load()) Resume();
  while (m_hThread.load()) Thread::Sleep(1);
}

int64_t RasterImageHelperThread::ProceedLoop(bool) {
  RasterImage* image = m_pImage;
  if (!image) return 0;
  // Only this helper's own count: the image is free for the operation.
  if (image->m_Busy.load() <= 1) {
    image->m_Abort = false;
    Proceed();
  }
  --image->m_Busy;
  return 0;
}

void RasterImageHelperThread::StopProceedLoop() {
  if (m_pImage) m_pImage->m_Abort = true;
}

// ----- The seven operations --------------------------------------------------------------

RasterImageReadThread::RasterImageReadThread() : m_Path(nullptr) {}
RasterImageReadThread::~RasterImageReadThread() { WaitForEnd(); }
void RasterImageReadThread::Run(const char* path, RasterImage* image) {
  if (!Claim(image)) return;
  m_Path = path;
  Launch();
}
void RasterImageReadThread::Proceed() { m_pImage->Read(m_Path); }

RasterImageReadThreadW::RasterImageReadThreadW() : m_Path(nullptr) {}
RasterImageReadThreadW::~RasterImageReadThreadW() { WaitForEnd(); }
void RasterImageReadThreadW::Run(const wchar_t* path, RasterImage* image) {
  if (!Claim(image)) return;
  m_Path = path;
  Launch();
}
void RasterImageReadThreadW::Proceed() { m_pImage->Read(m_Path); }

RasterImageWriteThread::RasterImageWriteThread() : m_Path(nullptr), m_Format(nullptr) {}
RasterImageWriteThread::~RasterImageWriteThread() { WaitForEnd(); }
void RasterImageWriteThread::Run(const char* path, const char* format, RasterImage* image) {
  if (!Claim(image)) return;
  m_Path = path;
  m_Format = format;
  Launch();
}
void RasterImageWriteThread::Proceed() { m_pImage->Write(m_Path, m_Format); }

RasterImageWriteThreadW::RasterImageWriteThreadW() : m_Path(nullptr), m_Format(nullptr) {}
RasterImageWriteThreadW::~RasterImageWriteThreadW() { WaitForEnd(); }
void RasterImageWriteThreadW::Run(const wchar_t* path, const wchar_t* format, RasterImage* image) {
  if (!Claim(image)) return;
  m_Path = path;
  m_Format = format;
  Launch();
}
void RasterImageWriteThreadW::Proceed() { m_pImage->Write(m_Path, m_Format); }

RasterImageReloadThread::RasterImageReloadThread() = default;
RasterImageReloadThread::~RasterImageReloadThread() { WaitForEnd(); }
void RasterImageReloadThread::Run(RasterImage* image) {
  if (!Claim(image)) return;
  Launch();
}
void RasterImageReloadThread::Proceed() { m_pImage->Reload(); }

RasterImageGetWindowsBitmapThread::RasterImageGetWindowsBitmapThread()
    : m_pBitmap(nullptr), m_BitmapWidth(0), m_BitmapHeight(0), m_Smooth(false) {}
RasterImageGetWindowsBitmapThread::~RasterImageGetWindowsBitmapThread() { WaitForEnd(); }
void RasterImageGetWindowsBitmapThread::Run(platform::Bitmap** bitmap, uint32_t width,
                                            uint32_t height, bool smooth, RasterImage* image) {
  if (!Claim(image)) return;
  m_pBitmap = bitmap;
  m_BitmapWidth = width;
  m_BitmapHeight = height;
  m_Smooth = smooth;
  Launch();
}
void RasterImageGetWindowsBitmapThread::Proceed() {
  platform::Bitmap* bitmap = m_pImage->GetWindowsBitmap(m_BitmapWidth, m_BitmapHeight, m_Smooth);
  if (m_pBitmap) *m_pBitmap = bitmap;
  else delete bitmap;  // nobody to hand it to
}

RasterImageAutoExposureThread::RasterImageAutoExposureThread() = default;
RasterImageAutoExposureThread::~RasterImageAutoExposureThread() { WaitForEnd(); }
void RasterImageAutoExposureThread::Run(RasterImage* image) {
  if (!Claim(image)) return;
  Launch();
}
void RasterImageAutoExposureThread::Proceed() { m_pImage->AutoExposure(); }
