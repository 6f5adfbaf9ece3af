// Image helper threads. A helper that reads a FIFO blocks in the open until the test opens the
// other end, which holds its count on the image for as long as a test needs it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "FileTestSupport.h"
#include "Platform/Bitmap.h"
#include "RasterImage/RasterImageThreads.h"

using namespace filetest;

namespace {

// Polls until the busy count has the value (at most 20 s).
bool WaitForBusy(RasterImage& im, uint32_t value) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (im.m_Busy.load() != value) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Polls until the helper's thread has left the object (at most 20 s).
bool WaitForThreadEnd(Thread& helper) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (helper.m_hThread.load() != nullptr) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Opens and closes the writing end, so that a reader blocked in its open goes on (and reads
// an empty stream, which no format takes). False when no reader came within 20 s.
bool ReleaseFifo(const std::string& fifo) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Starts a read of the FIFO and returns once the helper's thread has passed its check of the
// busy count (it clears the abort flag right before its operation) and so waits in the open.
bool StartBlockedRead(RasterImageReadThread& helper, RasterImage& im, const std::string& fifo) {
  im.m_Abort = true;
  helper.Run(fifo.c_str(), &im);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (im.m_Abort.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Fixture {
  TempDir dir;
  std::string fifo, jpg;
  Fixture() {
    fifo = dir.File("blocked.jpg");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    jpg = dir.File("a.jpg");
    RasterImage im;
    FillRamps(im, 16, 10);
    EXPECT_EQ(im.Write(jpg.c_str(), "jpg"), RasterImageResult::Ok);
  }
};

}  // namespace

TEST(HelperThreads, ReadCountsOnTheImageUntilItEnds) {
  Fixture fx;
  RasterImage im;
  RasterImageReadThread helper;
  ASSERT_TRUE(StartBlockedRead(helper, im, fx.fifo));
  EXPECT_EQ(im.m_Busy.load(), 1u);  // the helper waits in the open
  EXPECT_EQ(helper.m_pImage, &im);
  // A second Run while the thread runs changes nothing.
  RasterImage other;
  helper.Run(fx.jpg.c_str(), &other);
  EXPECT_EQ(helper.m_pImage, &im);
  EXPECT_EQ(helper.m_Path, fx.fifo.c_str());
  EXPECT_EQ(other.m_Busy.load(), 0u);
  ASSERT_TRUE(ReleaseFifo(fx.fifo));
  ASSERT_TRUE(WaitForBusy(im, 0));
  // The count drops a moment before the thread ends, and a Run while it still runs does nothing.
  ASSERT_TRUE(WaitForThreadEnd(helper));
  // Now a real read, on the helper's thread.
  helper.Run(fx.jpg.c_str(), &im);
  ASSERT_TRUE(WaitForBusy(im, 0));
  EXPECT_EQ(im.GetWidth(), 16u);
  EXPECT_GT(im.m_Pixels.m_Size, 0);
}

// A helper whose thread begins while another counted operation holds the image skips its
// operation; both counts are taken back.
TEST(HelperThreads, SecondHelperSkipsWhileTheFirstHoldsTheImage) {
  Fixture fx;
  RasterImage im;
  FillRamps(im, 8, 8);  // the first helper waits in its open, before it empties the image
  RasterImageReadThread first;
  ASSERT_TRUE(StartBlockedRead(first, im, fx.fifo));
  const std::wstring out = fx.dir.WFile("second.exr");
  {
    RasterImageWriteThreadW second;
    second.Run(out.c_str(), L"exr", &im);
    ASSERT_TRUE(WaitForBusy(im, 1));
  }
  EXPECT_FALSE(std::filesystem::exists(fx.dir.File("second.exr")));  // the write did not happen
  ASSERT_TRUE(ReleaseFifo(fx.fifo));
  ASSERT_TRUE(WaitForBusy(im, 0));
  // Any counted operation counts, not only helpers.
  im.m_Busy = 1;
  RasterImageReloadThread reload;
  RasterImage named;
  ASSERT_EQ(named.PreRead(fx.jpg.c_str()), RasterImageResult::Ok);
  named.m_Busy = 1;
  reload.Run(&named);
  ASSERT_TRUE(WaitForBusy(named, 1));
  EXPECT_EQ(named.m_Pixels.m_Size, 0);
  named.m_Busy = 0;
  reload.Run(&named);
  ASSERT_TRUE(WaitForBusy(named, 0));
  EXPECT_GT(named.m_Pixels.m_Size, 0);
}

// Stopping a helper raises the abort flag; the next helper clears it before its operation.
TEST(HelperThreads, StopRaisesAbortAndTheNextRunClearsIt) {
  Fixture fx;
  RasterImage im;
  RasterImageReadThread helper;
  ASSERT_TRUE(StartBlockedRead(helper, im, fx.fifo));
  std::thread stopper([&] { helper.ExitAsyncProceedLoop(false, false); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!im.m_Abort.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(im.m_Abort.load());
  ASSERT_TRUE(ReleaseFifo(fx.fifo));
  stopper.join();
  EXPECT_EQ(im.m_Busy.load(), 0u);
  EXPECT_TRUE(im.m_Abort.load());  // no operation clears it when it ends
  RasterImageReadThread next;
  next.Run(fx.jpg.c_str(), &im);
  ASSERT_TRUE(WaitForBusy(im, 0));
  EXPECT_FALSE(im.m_Abort.load());
  EXPECT_EQ(im.GetWidth(), 16u);
}

TEST(HelperThreads, BitmapHelperStoresItsResult) {
  RasterImage empty;
  platform::Bitmap* bitmap = reinterpret_cast<platform::Bitmap*>(uintptr_t(16));  // never used
  {
    RasterImageGetWindowsBitmapThread helper;
    helper.Run(&bitmap, 8, 8, false, &empty);
  }  // destroying the helper waits for its operation
  EXPECT_EQ(bitmap, nullptr);
  RasterImage im;
  FillRamps(im, 16, 10);
  RasterImageGetWindowsBitmapThread helper;
  helper.Run(&bitmap, 8, 5, true, &im);
  ASSERT_TRUE(WaitForBusy(im, 0));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Width(), 8u);
  EXPECT_EQ(bitmap->Height(), 5u);
  delete bitmap;
}

TEST(HelperThreads, NullImageStartsNothing) {
  RasterImageWriteThread helper;
  helper.Run("x", "jpg", nullptr);
  EXPECT_EQ(helper.m_pImage, nullptr);
  EXPECT_EQ(helper.m_hThread.load(), nullptr);
  RasterImageAutoExposureThread exposure;
  exposure.Run(nullptr);
  EXPECT_EQ(exposure.m_hThread.load(), nullptr);
}

TEST(HelperThreads, WriteReloadAndExposureRunOnTheirThreads) {
  TempDir dir;
  RasterImage im;
  FillRamps(im, 12, 9);
  const std::string narrow = dir.File("n.exr");
  const std::wstring wide = dir.WFile("w.jpg");
  {
    RasterImageWriteThread w1;
    RasterImageWriteThreadW w2;
    w1.Run(narrow.c_str(), "exr", &im);
    ASSERT_TRUE(WaitForBusy(im, 0));
    w2.Run(wide.c_str(), L"jpg", &im);
    ASSERT_TRUE(WaitForBusy(im, 0));
  }
  EXPECT_TRUE(std::filesystem::exists(narrow));
  EXPECT_TRUE(std::filesystem::exists(dir.File("w.jpg")));
  EXPECT_STREQ(im.GetName(), wide.c_str());
  im.Unload();
  {
    RasterImageReloadThread reload;
    reload.Run(&im);
  }
  EXPECT_GT(im.m_Pixels.m_Size, 0);
  EXPECT_EQ(im.m_Busy.load(), 0u);
  RasterImageAutoExposureThread exposure;
  exposure.Run(&im);
  ASSERT_TRUE(WaitForBusy(im, 0));
  // The wide read: the file's pixels and its name as given.
  RasterImage back;
  RasterImageReadThreadW read;
  read.Run(wide.c_str(), &back);
  ASSERT_TRUE(WaitForBusy(back, 0));
  EXPECT_EQ(back.GetWidth(), 12u);
  EXPECT_STREQ(back.GetName(), wide.c_str());
}
