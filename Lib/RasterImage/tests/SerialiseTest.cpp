// An image in a memory block: byte layout, round trips, truncated blocks and shared pixels.
#include <cstring>

#include "TestSupport.h"

using rastertest::TestImage;

namespace {

// Copies the bytes out instead of casting a pointer, since fields such as the 64-bit count at
// offset 10 are not aligned. v starts at zero, so a read that delivers nothing looks like a stored
// 0.
template <class T>
T At(const MemBlockDesc& b, int64_t off) {
  T v{};
  b.Read(&v, off, sizeof(T));
  return v;
}

TEST(Serialise, ByteLayoutOfASmallImage) {
  TestImage im;
  im.Create(2, 1, Colormodel::GREY8);
  im.SetPixel(0, 0, uint8_t(7));
  im.SetPixel(1, 0, uint8_t(9));
  im.m_MirrorY = true;
  im.m_OrderBGR = true;
  im.m_OffsetX = 1.5;
  im.m_Angle = -2.0;
  MemBlockDesc b;
  ASSERT_EQ(im.Save(b), 0u);
  // 18 header bytes, 2 pixels, 4 flags and 9 doubles make 96, and the tone curve record adds 37.
  // Each offset below after the pixels shifts with the pixel count.
  ASSERT_EQ(b.m_Size, 96 + 37);
  EXPECT_EQ(At<uint32_t>(b, 0), 2u);
  EXPECT_EQ(At<uint32_t>(b, 4), 1u);
  EXPECT_EQ(At<uint8_t>(b, 8), 0x31);
  // Byte 9 tells what follows: 0 means a 64-bit byte count and the pixels, 0xFF a name instead.
  EXPECT_EQ(At<uint8_t>(b, 9), 0);
  EXPECT_EQ(At<int64_t>(b, 10), 2);
  EXPECT_EQ(At<uint8_t>(b, 18), 7);
  EXPECT_EQ(At<uint8_t>(b, 19), 9);
  EXPECT_EQ(At<uint8_t>(b, 20), 0);     // mirror x
  EXPECT_EQ(At<uint8_t>(b, 21), 0xFF);  // mirror y
  EXPECT_EQ(At<uint8_t>(b, 22), 0);     // exchange
  EXPECT_EQ(At<uint8_t>(b, 23), 0xFF);  // order
  // The x offset comes first and the angle last. The position in the block is all that identifies
  // a value, so changing the order would make existing blocks restore wrongly.
  const double values[9] = {1.5, 0, 1, 1, 1, 1, 0, 0, -2.0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(At<double>(b, 24 + 8 * i), values[i]) << i;
  EXPECT_EQ(At<uint32_t>(b, 96), 33u);
}

TEST(Serialise, RoundTripsOneAfterAnother) {
  TestImage a, n;
  a.Create(3, 2, Colormodel::ARGB16);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) a.SetPixel(x, y, uint16_t(1000 * x), uint16_t(7 * y), uint16_t(x + y), uint16_t(65535));
  a.m_SwapXY = true;
  a.m_PreScaleY = 3;
  a.m_CrossX = 0.25;
  a.SetExposure(0.1, 0.4, 0.9);
  n.Create(1, 1, Colormodel::GREY8);
  n.Name() = static_cast<wchar_t*>(malloc(16 * sizeof(wchar_t)));
  // The accented letter checks that a name outside ASCII survives the round trip. The file need
  // not exist, as Restore does not open it.
  wcscpy(n.Name(), L"pictures/\u00e9.tif");
  MemBlockDesc b;
  ASSERT_EQ(a.Save(b), 0u);
  const int64_t first = b.m_Size;
  ASSERT_EQ(n.Save(b), 0u);
  EXPECT_EQ(At<uint8_t>(b, first + 9), 0xFF);
  TestImage ra, rn;
  // The cache is switched on first to show that Restore drops it; rows kept from the earlier
  // content would be wrong for the new pixels.
  ra.EnableCache(true);
  int64_t pos = 0;
  ASSERT_EQ(ra.Restore(b, pos), 0u);
  // Restore must stop exactly at the end of its own record, because the next image is read from
  // that position.
  EXPECT_EQ(pos, first);
  ASSERT_EQ(rn.Restore(b, pos), 0u);
  EXPECT_EQ(pos, b.m_Size);
  EXPECT_FALSE(ra.HasCache());
  // With m_SwapXY restored, GetWidth would report the height 2, so the stored width is asked for.
  EXPECT_EQ(ra.StoredWidth(), 3u);
  EXPECT_TRUE(ra.m_SwapXY);
  EXPECT_EQ(ra.m_PreScaleY, 3);
  EXPECT_EQ(ra.m_CrossX, 0.25);
  EXPECT_EQ(ra.Active(), 1);
  EXPECT_EQ(ra.m_Lut.m_Mid, 0.4);
  EXPECT_EQ(ra.m_Pixels.m_Size, a.m_Pixels.m_Size);
  std::vector<uint8_t> x(size_t(a.m_Pixels.m_Size)), y(x.size());
  a.m_Pixels.Read(x.data(), 0, uint32_t(x.size()));
  ra.m_Pixels.Read(y.data(), 0, uint32_t(y.size()));
  EXPECT_EQ(x, y);
  // The named image comes back unloaded: name, size and model, no pixels.
  EXPECT_STREQ(rn.GetName(), L"pictures/\u00e9.tif");
  EXPECT_EQ(rn.m_Pixels.m_Size, 0);
  // GetReady is true although no pixels are held, so it covers images that are still to be loaded
  // from their name.
  EXPECT_TRUE(rn.GetReady());
}

TEST(Serialise, EmptyAndDamagedBlocks) {
  TestImage e;
  MemBlockDesc b;
  ASSERT_EQ(e.Save(b), 0u);
  EXPECT_EQ(b.m_Size, 18 + 4 + 72 + 37);
  TestImage r;
  int64_t pos = 0;
  EXPECT_EQ(r.Restore(b, pos), 0u);
  EXPECT_EQ(r.GetWidth(), 0u);

  MemBlockDesc cut;
  cut.Add(uint32_t(4));
  cut.Add(uint32_t(4));
  cut.Add(uint8_t(0x31));
  pos = 0;
  EXPECT_EQ(r.Restore(cut, pos), RasterImageResult::NoFormat);
  // The size fields are already taken over when the missing name flag stops the restore. After an
  // error the image may show a size without pixels, so callers have to go by the result code.
  EXPECT_EQ(r.StoredWidth(), 4u);
  EXPECT_EQ(r.m_Pixels.m_Size, 0);
  // A pixel count that disagrees with the size or runs past the block is refused.
  for (int64_t count : {int64_t(15), int64_t(-1), int64_t(1) << 40, int64_t(16)}) {
    MemBlockDesc bad;
    bad.Add(uint32_t(4));
    bad.Add(uint32_t(4));
    bad.Add(uint8_t(0x31));
    bad.Add(uint8_t(0));
    bad.Add(count);
    // A 4 x 4 grey image needs 16 bytes and only ten follow. The counts 15, -1 and 2^40 disagree
    // with the size, while 16 agrees with it and fails for lack of data.
    bad.Add(nullptr, 10);
    pos = 0;
    EXPECT_EQ(r.Restore(bad, pos), RasterImageResult::NoFormat) << count;
    EXPECT_EQ(r.m_Pixels.m_Size, 0);
  }
  // An image left without pixels and without a name saves a count of 0, which Restore refuses.
  TestImage hollow;
  hollow.Create(3, 3, 0x31);
  hollow.m_Pixels.Delete();
  MemBlockDesc hb;
  ASSERT_EQ(hollow.Save(hb), 0u);
  // A count of 0 is right for the empty 0 x 0 image above but not for 3 x 3, which needs 9.
  EXPECT_EQ(At<int64_t>(hb, 10), 0);
  pos = 0;
  EXPECT_EQ(r.Restore(hb, pos), RasterImageResult::NoFormat);
  // A block that ends after the pixels restores with defaults and reports the missing table.
  MemBlockDesc early;
  TestImage small;
  small.Create(1, 1, 0x31);
  small.m_MirrorX = true;
  small.Save(early);
  MemBlockDesc head;
  // 19 bytes are the 18-byte header and the single pixel, so the block ends just before the flags.
  // The mirror flag set in small is therefore lost and the default is kept.
  early.Read(head, 0, 19);
  pos = 0;
  EXPECT_EQ(r.Restore(head, pos), RasterImageResult::NoFormat);
  EXPECT_FALSE(r.m_MirrorX);
  EXPECT_EQ(r.m_PreScaleX, 1.0);
}

// An image that came from a file is saved by its name: restoring it reads the file again,
// not the pixels changed in memory since.
TEST(Serialise, FileImageIsSavedByName) {
  rastertest::TempDir dir;
  const std::string path = dir.File("grey.tif");
  TestImage im;
  rastertest::FillGrey(im, 5, 4);
  // Writing gives the image its name, and that name is what makes Save store a reference instead
  // of the pixels.
  ASSERT_EQ(im.Write(path.c_str(), "tif"), 0u);
  ASSERT_NE(im.GetName(), nullptr);
  const uint8_t original = im.GetPixelGREY8(3, 2);
  // Inverting all bits is sure to change the value, so the old and the new pixel cannot be
  // confused.
  im.SetPixel(3, 2, uint8_t(original ^ 0xFF));
  MemBlockDesc b;
  ASSERT_EQ(im.Save(b), 0u);
  EXPECT_EQ(At<uint8_t>(b, 9), 0xFF);
  TestImage r;
  int64_t pos = 0;
  ASSERT_EQ(r.Restore(b, pos), 0u);
  EXPECT_EQ(pos, b.m_Size);
  // This has to be checked before any pixel is read, since the first access loads the file. The
  // temporary directory must live until then.
  EXPECT_EQ(r.m_Pixels.m_Size, 0) << "unloaded until the first access";
  EXPECT_TRUE(r.GetReady());
  EXPECT_EQ(r.GetPixelGREY8(3, 2), original);
  EXPECT_EQ(r.GetPixelGREY8(4, 3), im.GetPixelGREY8(4, 3));
}

TEST(Serialise, PointerDuplicateSharesPixelsOnly) {
  TestImage src, dup;
  src.Create(4, 4, Colormodel::RGB8);
  src.m_OrderBGR = true;
  src.m_Angle = 0.5;
  // The setup has to follow the change of angle, because it fills the matrix that the duplicate is
  // expected to take over.
  src.TransformSetup();
  src.m_Abort = true;
  dup.EnableCache(true);
  dup.m_Busy = 3;
  EXPECT_EQ(src.PointerDuplicate(&dup), 0u);
  EXPECT_FALSE(dup.HasCache());
  // Both images now point at one block. The abort flag and the busy count belong to a single
  // image, so the duplicate starts with them cleared.
  EXPECT_EQ(dup.m_Pixels.m_pData, src.m_Pixels.m_pData);
  EXPECT_TRUE(dup.m_OrderBGR);
  EXPECT_EQ(dup.Forward()[0], src.Forward()[0]);
  EXPECT_FALSE(dup.m_Abort);
  EXPECT_EQ(dup.m_Busy, 0u);
  dup.SetPixel(2, 3, uint8_t(255), uint8_t(1), uint8_t(2), uint8_t(3));
  const pixel_argb8 p = src.GetPixelARGB8(2, 3);
  EXPECT_EQ(p.r, 1);
  EXPECT_EQ(p.b, 3);
  EXPECT_EQ(src.PointerDuplicate(nullptr), 0u);
  // The source still uses the block, so the duplicate must let go of it without freeing it. The
  // source in turn has to outlive any use of the duplicate's pixels.
  dup.Empty();
  EXPECT_EQ(src.m_Pixels.m_Size, 4 * 4 * 3) << "emptying the duplicate leaves the bytes";
}

}  // namespace
