// The panorama image: results of GetImage, thumbnail sizes, choice and making (on the pool,
// with the stand-in converter beside this program), the use count, the raster and its swap
// file, comparison, copy and corners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>
#include <string>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Folders.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"
#include "TestSupport.h"

namespace {

using panotest::TempDir;

// Keeps the last message and wParam it was given and counts the posts; the third argument is
// dropped. The fields are atomic because a thumbnail job posts from a pool thread while the test
// reads them.
class CountingNotify : public TARVENPanoramaNotify {
 public:
  std::atomic<int> posts{0};
  std::atomic<uint32_t> message{0};
  std::atomic<uint64_t> wParam{0};
  void Post(uint32_t m, uint64_t w, int64_t) override {
    message = m;
    wParam = w;
    // Counted last, so a reader that sees the new count also sees the message and wParam that
    // belong to it.
    ++posts;
  }
};

// Lines the stand-in converter logged in `folder`.
int ConverterCalls(const TempDir& dir) {
  const std::string log = panotest::ReadFile(dir.File("converter.log"));
  int lines = 0;
  for (char c : log) lines += c == '\n';
  return lines;
}

// Runs the thread pool for the length of one test. Images that are locals of the test body are
// destroyed before TearDown, so no image outlives the pool that works for it.
class PanoImagePool : public ::testing::Test {
 protected:
  void SetUp() override { InitGlobalThreadPool(); }
  void TearDown() override { DeinitGlobalThreadPool(); }
  // Jobs are waited for by the image's address, so the image must stay where it is until the wait
  // is over.
  static void Wait(TARVENPanoramaImage& image) { WaitOnWorker(reinterpret_cast<uintptr_t>(&image)); }
};

TEST(PanoImage, NewImage) {
  TARVENPanoramaImage image;
  EXPECT_EQ(image.GetType(), TARVENPanoramaImage::camera_image);
  EXPECT_EQ(image.GetFilename(), nullptr);
  EXPECT_EQ(image.GetWidth(), 0u);
  EXPECT_EQ(image.GetHeight(), 0u);
  EXPECT_EQ(image.ev, 0);
  EXPECT_EQ(image.orientation, 0);
  EXPECT_EQ(image.size_flag, 0u);
  EXPECT_EQ(image.GetThumbnailCount(), 0u);
  EXPECT_EQ(image.GetCorners(), nullptr);
  TARVENPanoramaSphericalImage sphere;
  EXPECT_EQ(sphere.GetType(), TARVENPanoramaImage::spherical_image);
}

TEST(PanoImage, GetImageResults) {
  TARVENPanoramaImage image;
  EXPECT_EQ(image.GetImage(nullptr, 0, 0, false, false), kPanoramaImageNoArgument);
  // Starts as a pointer that is not null, so the check below shows that GetImage writes null
  // itself when it fails.
  platform::Bitmap* out = reinterpret_cast<platform::Bitmap*>(1);
  image.SetFilename(L"/no/such/picture.jpg");
  EXPECT_EQ(image.size_flag, 0u);
  EXPECT_EQ(image.GetImage(&out, 0, 0, false, false), kPanoramaImageUnavailable);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(image.GetImage(&out, 64, 48, false, false), kPanoramaImageUnavailable);

  // A size known from the project file: the thumbnail is on its way (a job waits in the
  // pool, which this test never starts; destroying the image drops it).
  TARVENPanoramaProject p;
  MemBlockDesc block;
  const std::string doc = "<TARVEN_PANORAMA_PROJECT><TILE><BRACKETING images=\"1\"><IMAGE filename=\"/no/such.jpg\" "
                          "width=\"4000\" height=\"3000\"/></BRACKETING></TILE></TARVEN_PANORAMA_PROJECT>";
  // The size comes from the document alone: the named file does not exist, so 4000 x 3000 cannot
  // have been read from it.
  block.Create(doc.data(), int64_t(doc.size()));
  ASSERT_TRUE(p.Load(&block));
  auto* tile = dynamic_cast<TARVENPanoramaTile*>(p.GetItem(0));
  TARVENPanoramaImage* stored = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(0))->GetImage(0);
  EXPECT_EQ(stored->GetWidth(), 4000u);
  out = reinterpret_cast<platform::Bitmap*>(1);
  // OK together with a null bitmap means that the request was accepted but there is nothing to
  // draw yet. A caller has to test both.
  EXPECT_EQ(stored->GetImage(&out, 100, 0, false, false), kPanoramaImageOk);
  EXPECT_EQ(out, nullptr);
}

TEST_F(PanoImagePool, ThumbnailSizeFollowsTheAspectAndTheImage) {
  TempDir dir;
  ASSERT_TRUE(panotest::WritePicture(dir.File("p.png"), panotest::Pattern(400, 300)));
  // A side given as 0 follows from the picture's 4:3 aspect: 100 x 0 gives 100 * 300 / 400 = 75,
  // and 0 x 30 gives 40. A width of 8000 is cut to the picture's 400. With both sides given the
  // aspect is ignored, as for 50 x 50. A width of 1 gives a height of 0.75, which becomes 0, and
  // no thumbnail is made.
  struct Case {
    uint32_t w, h, wantW, wantH;
  } cases[] = {{100, 0, 100, 75}, {8000, 0, 400, 300}, {0, 30, 40, 30}, {50, 50, 50, 50}, {1, 0, 1, 0}};
  for (const Case& c : cases) {
    TARVENPanoramaImage image;
    CountingNotify notify;
    // Set before GetImage, because the job posts this message and wParam when the thumbnail is
    // done.
    image.notify_window = {&notify, 0x8123, 77, 0};
    image.SetFilename(dir.WFile("p.png").c_str());
    platform::Bitmap* out = nullptr;
    EXPECT_EQ(image.GetImage(&out, c.w, c.h, false, false), kPanoramaImageOk);
    EXPECT_EQ(out, nullptr);
    // The job must be over before the thumbnails are read. The wait also protects notify, which is
    // destroyed before image at the end of each round.
    Wait(image);
    if (c.wantH == 0) {  // nothing to make
      EXPECT_EQ(image.GetThumbnailCount(), 0u);
      continue;
    }
    const TARVENPanoramaImage::THUMB t = image.GetThumb(c.wantW, c.wantH);
    EXPECT_EQ(t.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.wantH) << c.w << "x" << c.h;
    EXPECT_EQ(notify.posts, 1);
    EXPECT_EQ(notify.message, 0x8123u);
    EXPECT_EQ(notify.wParam, 77u);
    // Asked again, the thumbnail is there at once.
    EXPECT_EQ(image.GetImage(&out, c.w, c.h, false, false), kPanoramaImageOk);
    EXPECT_EQ(out, t.bitmap);
  }
}

TEST_F(PanoImagePool, OtherSizeIsAcceptedAndAJobQueuedWhenItIsFarOff) {
  TempDir dir;
  ASSERT_TRUE(panotest::WritePicture(dir.File("p.png"), panotest::Pattern(400, 300)));
  // The thumbnail present is 200 x 150. It is good enough while it covers the size asked for and
  // is at most twice as large: 100 x 75 is exactly half and queues nothing. For 90 x 60 it is more
  // than twice as wide, and for 250 x 180 it is too small, so both queue a job.
  struct Case {
    uint32_t w, h;
    bool queued;
  } cases[] = {{90, 60, true}, {100, 75, false}, {150, 112, false}, {250, 180, true}, {200, 150, false}};
  for (const Case& c : cases) {
    TARVENPanoramaImage image;
    image.SetFilename(dir.WFile("p.png").c_str());
    auto* present = new platform::Bitmap(panotest::Pattern(200, 150));
    // The image takes the bitmap over; the test keeps the pointer only to compare it and never
    // deletes it.
    image.AddThumb(present);
    platform::Bitmap* out = nullptr;
    EXPECT_EQ(image.GetImage(&out, c.w, c.h, true, false), kPanoramaImageOk);
    // With true as the fourth argument the thumbnail of another size is handed out at once, even
    // when a better one is queued.
    EXPECT_EQ(out, present) << c.w;
    Wait(image);
    EXPECT_EQ(image.GetThumbnailCount(), c.queued ? 2u : 1u) << c.w;
    if (c.queued) {
      EXPECT_EQ(image.GetThumb(c.w, c.h).width, c.w);
    }
  }
}

TEST(PanoImage, ThumbnailChoice) {
  TARVENPanoramaImage image;
  image.AddThumb(new platform::Bitmap(panotest::Pattern(200, 150)));
  image.AddThumb(new platform::Bitmap(panotest::Pattern(80, 60)));
  // The smallest thumbnail that covers both sides wins, so 81 x 60 already needs the one of 200.
  // If none covers both, the largest is taken: 10 x 300 gets 200 because neither is 300 high.
  struct Case {
    uint32_t w, h, pick;
  } cases[] = {{64, 48, 80}, {80, 60, 80}, {81, 60, 200}, {100, 40, 200}, {300, 10, 200}, {10, 300, 200}, {0, 0, 80}};
  for (const Case& c : cases) EXPECT_EQ(image.GetThumb(c.w, c.h).width, c.pick) << c.w << "x" << c.h;

  // The newest two are kept; a size that is there already is not added again.
  image.AddThumb(new platform::Bitmap(panotest::Pattern(40, 30)));
  EXPECT_EQ(image.GetThumbnailCount(), 2u);
  EXPECT_EQ(image.GetThumb(1, 1).width, 40u);
  EXPECT_EQ(image.GetThumb(100, 1).width, 80u);  // 200 x 150 is gone
  image.AddThumb(new platform::Bitmap(panotest::Pattern(80, 60)));
  EXPECT_EQ(image.GetThumbnailCount(), 2u);
  image.DeleteThumb(81, 60);  // only an exact size is deleted
  EXPECT_EQ(image.GetThumbnailCount(), 2u);
  image.DeleteThumb(80, 60);
  EXPECT_EQ(image.GetThumbnailCount(), 1u);
  image.warped_image.picture = new platform::Bitmap(panotest::Pattern(4, 4));
  // This overload deletes by bitmap; the only thumbnail left is the one of 40 x 30, so any size
  // finds it.
  image.DeleteThumb(image.GetThumb(1, 1).bitmap);
  EXPECT_EQ(image.GetThumbnailCount(), 0u);
  EXPECT_EQ(image.warped_image.picture, nullptr);  // a change of the thumbnails clears it
  image.AddThumb(new platform::Bitmap(panotest::Pattern(8, 8)));
  image.DeleteAllThumbs();
  EXPECT_EQ(image.GetThumb(1, 1).bitmap, nullptr);
}

TEST(PanoImage, ThumbnailMakingTakesTheCheapestSource) {
  TempDir dir;
  ASSERT_TRUE(panotest::WritePicture(dir.File("p.png"), panotest::Pattern(400, 300)));
  // A thumbnail can serve as source when it is at least twice the asked size less 2 pixels.
  // Otherwise the converter has to make a preview, which costs one line in its log. GenerateThumb
  // works on the calling thread, so no pool is needed here.
  struct Case {
    uint32_t presentW, presentH, askW, askH;
    bool added, converter;
  } cases[] = {
      {197, 149, 100, 75, true, true},    // 197 < 2 x 100 - 2: from the preview
      {198, 148, 100, 75, true, false},   // from that thumbnail
      {100, 75, 100, 75, false, false},   // there already
      {100, 75, 101, 76, false, false},   // one pixel short counts as there
      {100, 75, 99, 74, true, true},
  };
  for (const Case& c : cases) {
    TARVENPanoramaImage image;
    image.SetFilename(dir.WFile("p.png").c_str());
    image.AddThumb(new platform::Bitmap(panotest::Pattern(c.presentW, c.presentH)));
    // A preview left by the case before would spare the converter its run and spoil the count.
    std::remove(dir.File("p_lowres.jpg").c_str());
    // The log grows over all cases, so only the difference counts.
    const int before = ConverterCalls(dir);
    image.GenerateThumb(nullptr, c.askW, c.askH);
    EXPECT_EQ(image.GetThumbnailCount(), c.added ? 2u : 1u) << c.presentW << " for " << c.askW;
    EXPECT_EQ(ConverterCalls(dir) - before, c.converter ? 1 : 0) << c.presentW << " for " << c.askW;
    if (c.added) {
      const TARVENPanoramaImage::THUMB t = image.GetThumb(c.askW, c.askH);
      EXPECT_EQ(t.width, c.askW);
      EXPECT_EQ(t.height, c.askH);
      EXPECT_EQ(t.bitmap->BitsPerPixel(), 24u);
    }
    // A preview loaded for the thumbnail is let go again.
    platform::Bitmap* out = nullptr;
    // With both the preview and the picture deleted, only a preview still held in memory could
    // answer the next call.
    std::remove(dir.File("p_lowres.jpg").c_str());
    std::remove(dir.File("p.png").c_str());
    EXPECT_EQ(image.GetImage(&out, 0, 0, false, false), kPanoramaImageUnavailable);
    // Puts the picture back for the next case.
    ASSERT_TRUE(panotest::WritePicture(dir.File("p.png"), panotest::Pattern(400, 300)));
  }
}

TEST(PanoImage, SaveThumbAsWritesAJpeg) {
  if (!panotest::HaveTool("/usr/bin/identify")) GTEST_SKIP() << "ImageMagick missing";
  TempDir dir;
  ASSERT_TRUE(panotest::WritePicture(dir.File("p.png"), panotest::Pattern(400, 300)));
  TARVENPanoramaImage image;
  image.SetFilename(dir.WFile("p.png").c_str());
  ASSERT_TRUE(image.SaveThumbAs(dir.WFile("thumb.jpg").c_str(), 80, 60));
  // An outside program reads the file, so format and size are checked without the library's own
  // reader.
  EXPECT_EQ(panotest::Run("/usr/bin/identify -format '%m %w %h' '" + dir.File("thumb.jpg") + "'"), "JPEG 80 60");
  TARVENPanoramaImage failing;  // the converter fails for this name
  ASSERT_TRUE(panotest::WritePicture(dir.File("exit1.png"), panotest::Pattern(40, 30)));
  failing.SetFilename(dir.WFile("exit1.png").c_str());
  EXPECT_FALSE(failing.SaveThumbAs(dir.WFile("none.jpg").c_str(), 20, 15));
  // A failed save must not leave an output file behind.
  EXPECT_FALSE(panotest::Exists(dir.File("none.jpg")));
}

TEST(PanoImage, UseCountPinsTheDecodedForms) {
  TempDir dir;
  const std::string file = dir.File("p.png");
  ASSERT_TRUE(panotest::WritePicture(file, panotest::Pattern(40, 30)));
  TARVENPanoramaImage image;
  image.SetFilename(dir.WFile("p.png").c_str());
  EXPECT_EQ(image.size_flag, 1u);
  ASSERT_TRUE(image.LoadImageW(false));
  std::remove(file.c_str());  // from now on only the loaded form can answer
  platform::Bitmap* out = nullptr;
  // If the count went to -1 here, the LockImage below would only bring it back to 0 and the unload
  // would drop the picture.
  image.UnlockImage();  // at 0 it stays 0
  image.LockImage();
  // Does nothing while the count is 1; the same call after UnlockImage really drops the picture.
  image.UnloadImage();
  EXPECT_EQ(image.GetImage(&out, 0, 0, false, false), kPanoramaImageOk);
  EXPECT_EQ(out->Width(), 40u);
  image.UnlockImage();
  image.UnloadImage();
  EXPECT_EQ(image.GetImage(&out, 0, 0, false, false), kPanoramaImageUnavailable);
}

TEST(PanoImage, RasterAndItsSwapFile) {
  TempDir dir;
  // 2050 x 2050 ARGB pixels take more than 16 MiB: the raster goes to its swap file.
  ASSERT_TRUE(panotest::WritePicture(dir.File("big.png"), panotest::Pattern(2050, 2050)));
  ASSERT_TRUE(panotest::WritePicture(dir.File("small.png"), panotest::Pattern(40, 30)));
  for (const char* name : {"big.png", "small.png"}) {
    TARVENPanoramaImage image;
    image.SetFilename(dir.WFile(name).c_str());
    RasterImage* raster = nullptr;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(image.GetRAWImage(&raster, &w, &h, true), kPanoramaImageOk) << name;
    image.lock.LeaveReadAccess();  // kept by the call
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->m_SwapThreshold, 0x1000000u);
    const bool big = std::strcmp(name, "big.png") == 0;
    EXPECT_EQ(w, big ? 2050u : 40u);
    EXPECT_EQ(raster->m_Pixels.IsSwapped(), big) << name;
    // The last column of row 1 is wrong if rows are stored with a wrong length. Two rows of the
    // pattern are enough to compare with, which relies on its pixels not depending on the height.
    EXPECT_EQ(raster->GetPixelARGB8(int32_t(w) - 1, 1).r, panotest::Pattern(w, 2).GetPixel(w - 1, 1) >> 16 & 255);

    uint64_t free = 0;
    platform::FreeDiskSpace(platform::TempFolder(), free);
    // A swapped raster survives an unload only if it takes at most a tenth of the free space in
    // the temp folder, so about 16.8 million bytes need ten times that free. The size is read
    // before the unload, while the raster is certainly there.
    const bool kept = big && uint64_t(raster->m_Pixels.m_Size) <= free / 10;
    image.UnloadImage();
    std::remove(dir.File(name).c_str());
    RasterImage* again = nullptr;
    const uint32_t result = image.GetRAWImage(&again, nullptr, nullptr, false);
    EXPECT_EQ(result, kept ? kPanoramaImageOk : kPanoramaImageUnavailable) << name;
    if (kept) {
      EXPECT_EQ(again, raster);
    }
  }
  TARVENPanoramaImage none;
  EXPECT_EQ(none.GetRAWImage(nullptr, nullptr, nullptr, false), kPanoramaImageNoArgument);
}

TEST(PanoImage, ComparisonCopyAndCorners) {
  TARVENPanoramaImage a, b, c;
  EXPECT_FALSE(a == b);  // unnamed images equal nothing
  a.SetFilename(L"/Photos/IMG_0001.JPG");
  b.SetFilename(L"/photos/img_0001.jpg");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);

  a.ev = -6;
  a.orientation = 3;
  a.AddThumb(new platform::Bitmap(panotest::Pattern(8, 6)));
  // The copy gets its own file name and the settings, but no thumbnails.
  c = a;
  EXPECT_STREQ(c.GetFilename(), L"/Photos/IMG_0001.JPG");
  EXPECT_NE(c.GetFilename(), a.GetFilename());
  EXPECT_EQ(c.ev, -6);
  EXPECT_EQ(c.orientation, 3);
  EXPECT_EQ(c.GetThumbnailCount(), 0u);
  // Self-assignment must not free the name before it is copied.
  c = c;
  EXPECT_STREQ(c.GetFilename(), L"/Photos/IMG_0001.JPG");

  uint8_t key[5] = {1, 2, 3, 4, 5};
  TARVENPanoramaImage::POI first{0.25, 0.5, 5.0, key, nullptr};
  TARVENPanoramaImage::POI second{0.75, 0.125, 0.0, nullptr, nullptr};
  a.AddCorner(&first);
  a.AddCorner(&second);
  // Changed after AddCorner: the stored descriptor still begins with 1, so the list holds its own
  // copy.
  key[0] = 99;
  const TARVENPanoramaImage::POI* head = a.GetCorners();
  ASSERT_NE(head, nullptr);
  // New corners go to the front, so the second one added is the head.
  EXPECT_EQ(head->x, 0.75);
  EXPECT_EQ(head->descriptor, nullptr);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->y, 0.5);
  ASSERT_NE(head->next->descriptor, nullptr);
  EXPECT_EQ(head->next->descriptor[0], 1);
  EXPECT_EQ(head->next->next, nullptr);
  a.EmptyCorners();
  EXPECT_EQ(a.GetCorners(), nullptr);
}

TEST_F(PanoImagePool, ImagesDestroyedWhileTheirThumbnailsAreMade) {
  TempDir dir;
  ASSERT_TRUE(panotest::WritePicture(dir.File("p.png"), panotest::Pattern(120, 90)));
  for (int i = 0; i < 12; ++i) {
    auto image = std::make_unique<TARVENPanoramaImage>();
    image->SetFilename(dir.WFile("p.png").c_str());
    platform::Bitmap* out = nullptr;
    image->GetImage(&out, 30 + i, 0, false, false);
    // Every third round waits 0, 3, 6 or 9 ms so that its job may already be running; the others
    // destroy the image at once. There is no result to check: the test passes if nothing crashes
    // or hangs.
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    image.reset();  // cancels a queued job or waits for the running one
  }
}

}  // namespace
