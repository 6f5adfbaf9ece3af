// Creation, sizes, emptying, copies and the small queries of the image class.
#include <cstring>

#include "TestSupport.h"

using rastertest::TestImage;

namespace {

// IsColored answers true even for model 0, so it says nothing about whether an image holds pixels;
// GetReady is the query for that.
TEST(Lifecycle, NewImage) {
  TestImage im;
  EXPECT_EQ(im.GetWidth(), 0u);
  EXPECT_EQ(im.GetHeight(), 0u);
  EXPECT_EQ(im.GetColormodel(), 0);
  EXPECT_EQ(im.GetColordepth(), 0);
  EXPECT_TRUE(im.IsColored());
  EXPECT_FALSE(im.GetReady());
  EXPECT_EQ(im.Active(), 0);
}

TEST(Lifecycle, CreateSizesDepthsAndZeroFill) {
  struct C { uint32_t w, h; uint8_t model; int64_t bytes; uint16_t depth; bool coloured; };
  // Bilevel bits run on across rows without padding: 3 x 4 at model 0x10 is 12 bits and so 2
  // bytes, where padded rows would take 4. Model 0x81 stores 6 bytes a pixel yet reports depth 0,
  // so the byte size must not be worked out from GetColordepth.
  const C cases[] = {{3, 4, 0x10, 2, 1, false},  {4, 1, 0x20, 1, 1, false},  {8, 2, 0x10, 2, 1, false},
                     {1, 1, 0x68, 32, 256, true}, {2, 2, 0x81, 24, 0, true},  {2, 3, 0x31, 6, 8, false},
                     {2, 3, 0x32, 12, 16, false}, {2, 3, 0x34, 24, 32, false}, {2, 3, 0x38, 48, 64, false},
                     {2, 3, 0x41, 6, 8, true},    {2, 3, 0x42, 12, 16, true},  {2, 3, 0x51, 18, 24, true},
                     {2, 3, 0x52, 36, 48, true},  {2, 3, 0x61, 24, 32, true},  {2, 3, 0x62, 48, 64, true},
                     {2, 3, 0x64, 96, 128, true}, {2, 3, 0x71, 24, 32, true},  {2, 3, 0x72, 48, 64, true}};
  for (const C& c : cases) {
    TestImage im;
    EXPECT_EQ(im.Create(c.w, c.h, c.model), 0u);
    EXPECT_EQ(im.m_Pixels.m_Size, c.bytes) << std::hex << int(c.model);
    EXPECT_EQ(im.GetColordepth(), c.depth) << std::hex << int(c.model);
    EXPECT_EQ(im.IsColored(), c.coloured) << std::hex << int(c.model);
    EXPECT_TRUE(im.GetReady());
    // The buffer starts as ones, so the zeros compared below can only have come out of the pixel
    // block.
    std::vector<uint8_t> bytes(size_t(c.bytes), 1);
    im.m_Pixels.Read(bytes.data(), 0, uint32_t(c.bytes));
    EXPECT_EQ(bytes, std::vector<uint8_t>(size_t(c.bytes), 0));
  }
  TestImage im;
  // An unknown model is kept and Create still returns 0, but no bytes are allocated. A caller has
  // to ask GetReady, as the return code alone does not promise pixels.
  EXPECT_EQ(im.Create(10, 10, 0x99), 0u);
  EXPECT_EQ(im.GetColormodel(), 0x99);
  EXPECT_EQ(im.m_Pixels.m_Size, 0);
  EXPECT_FALSE(im.GetReady());
  // 64-bit sizes: never narrowed.
  EXPECT_EQ(im.GetBitmapSize(0xFFFFFFFF, 0xFFFFFFFF, 0x68), UINT64_MAX);
  // Eight bytes a pixel would pass 64 bits here, so the size stops at UINT64_MAX instead of
  // wrapping to a small number that could be allocated. One byte a pixel still fits, and 2^32
  // pixels of 32 bytes give exactly 2^37.
  EXPECT_EQ(im.GetBitmapSize(0xFFFFFFFF, 0xFFFFFFFF, 0x38), UINT64_MAX);
  EXPECT_EQ(im.GetBitmapSize(0xFFFFFFFF, 0xFFFFFFFF, 0x31), uint64_t(0xFFFFFFFF) * 0xFFFFFFFF);
  EXPECT_EQ(im.GetBitmapSize(0x10000, 0x10000, 0x68), uint64_t(1) << 37);
  EXPECT_EQ(im.GetBitmapSize(0xFFFFFFFF, 0xFFFFFFFF, 0x10), (uint64_t(0xFFFFFFFF) * 0xFFFFFFFF + 7) / 8);
}

TEST(Lifecycle, SwapThresholdAndFailedCreate) {
  TestImage im;
  im.m_SwapThreshold = 100;
  // 100 bytes against a threshold of 100 stay in memory and 110 bytes are swapped, so only a size
  // above the threshold goes to the swap file.
  im.Create(10, 10, 0x31);
  EXPECT_FALSE(im.m_Pixels.IsSwapped());
  im.Create(10, 11, 0x31);
  EXPECT_TRUE(im.m_Pixels.IsSwapped());
  im.SetPixel(3, 4, uint8_t(42));
  EXPECT_EQ(im.GetPixelGREY8(3, 4), 42);
  // A block that cannot be had is reported, and the image stays empty.
  TestImage huge;
  huge.m_SwapThreshold = 0xFFFFFFFF;
  // Even at one byte a pixel the request is about 1.8e19 bytes, beyond the signed 64-bit range.
  // After the failure the width reads 0, not the size that was asked for.
  EXPECT_EQ(huge.Create(0xFFFFFFFF, 0xFFFFFFFF, 0x68), RasterImageResult::NoMemory);
  EXPECT_EQ(huge.Create(0xFFFFFFFF, 0xFFFFFFFF, 0x31), RasterImageResult::NoMemory);
  EXPECT_EQ(huge.GetWidth(), 0u);
  EXPECT_FALSE(huge.GetReady());
}

TEST(Lifecycle, SwapXYSizeAndEmptyKeepsSettings) {
  TestImage im;
  im.Create(640, 480, 0x31);
  // The flag only exchanges what the getters report; the stored image is still 640 wide.
  im.m_SwapXY = true;
  EXPECT_EQ(im.GetWidth(), 480u);
  EXPECT_EQ(im.GetHeight(), 640u);
  im.m_MirrorX = true;
  im.m_OffsetX = 3;
  im.m_SwapThreshold = 77;
  im.EnableCache(true);
  // Create drops the row cache, so EnableCache has to be called again after each new size. The
  // orientation flags, the offset and the threshold outlast both Create and Empty.
  im.Create(2, 2, 0x31);
  EXPECT_FALSE(im.HasCache());
  im.Empty();
  EXPECT_TRUE(im.m_SwapXY && im.m_MirrorX);
  EXPECT_EQ(im.m_OffsetX, 3);
  EXPECT_EQ(im.m_SwapThreshold, 77u);
  EXPECT_EQ(im.GetWidth(), 0u);
}

TEST(Lifecycle, CopiesKeepOrderFlagAndPixels) {
  TestImage src;
  src.Create(3, 2, Colormodel::RGB8);
  src.m_OrderBGR = true;
  src.m_MirrorY = true;
  // Four characters are three for the name and one for the terminator. The test does not free the
  // block; it is left to the image.
  src.Name() = static_cast<wchar_t*>(malloc(4 * sizeof(wchar_t)));
  wcscpy(src.Name(), L"a.x");
  src.SetPixel(1, 0, uint8_t(255), uint8_t(10), uint8_t(20), uint8_t(30));
  src.EnableCache(true);
  src.SetExposure(0.1, 0.4, 0.9);

  // A pointer constructor, a reference constructor and an assignment from a pointer must all make
  // deep copies. The name and the pixel block are therefore compared by address as well as by
  // content, since a shared block would tie one image's lifetime to another's.
  RasterImage byPointer(&src);
  RasterImage byReference(static_cast<RasterImage&>(src));
  RasterImage assigned;
  assigned = &src;
  for (RasterImage* c : {&byPointer, &byReference, &assigned}) {
    EXPECT_TRUE(c->m_OrderBGR);
    EXPECT_TRUE(c->m_MirrorY);
    EXPECT_EQ(c->GetWidth(), 3u);
    EXPECT_STREQ(c->GetName(), L"a.x");
    EXPECT_NE(c->GetName(), src.GetName());
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        const pixel_argb8 a = c->GetPixelARGB8(x, y), b = src.GetPixelARGB8(x, y);
        EXPECT_EQ(0, std::memcmp(&a, &b, 4));
      }
    EXPECT_NE(c->m_Pixels.m_pData, src.m_Pixels.m_pData);
  }
  EXPECT_FALSE(byPointer.m_Lut.m_Active) << "the pointer copy starts with its own default table";
  EXPECT_TRUE(byReference.m_Lut.m_Active);
  EXPECT_TRUE(assigned.m_Lut.m_Active);
  // Copying an empty image gives an empty image.
  RasterImage empty, fromEmpty(&empty);
  EXPECT_EQ(fromEmpty.GetWidth(), 0u);
  // The target still holds the 3 x 2 pixels from above, so assigning an empty image has to clear
  // it and not just skip the copy.
  assigned = empty;
  EXPECT_EQ(assigned.GetWidth(), 0u);
  assigned = &assigned;  // self-assignment keeps everything
}

TEST(Lifecycle, FactoryAndFlipByteOrder) {
  RasterImage* im = new_RasterImage();
  ASSERT_NE(im, nullptr);
  im->Create(4, 4, 0x61);
  delete_RasterImage(im);
  // Deleting null has to be accepted and do nothing.
  delete_RasterImage(nullptr);

  uint8_t a[6] = {1, 2, 3, 4, 5, 6};
  // The arguments are the record count and then the bytes per record: two records of three bytes
  // turn 1 2 3 4 5 6 into 3 2 1 6 5 4. With an odd record size the middle byte stays put, and with
  // size 1 nothing moves.
  TestImage::FlipByteOrder(a, 2, 3);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  uint8_t b[6] = {1, 2, 3, 4, 5, 6};
  TestImage::FlipByteOrder(b, 3, 2);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{2, 1, 4, 3, 6, 5}));
  uint8_t c[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  TestImage::FlipByteOrder(c, 2, 5);
  EXPECT_EQ(std::vector<uint8_t>(c, c + 10), (std::vector<uint8_t>{5, 4, 3, 2, 1, 10, 9, 8, 7, 6}));
  TestImage::FlipByteOrder(c, 5, 1);
  EXPECT_EQ(c[0], 5);
}

TEST(Lifecycle, UnloadAndReloadWithoutName) {
  TestImage im;
  im.Create(2, 2, 0x31);
  // Without a name there is no file to read the pixels back from, so Unload reports success but
  // keeps the four bytes.
  EXPECT_EQ(im.Unload(), 0u);
  EXPECT_EQ(im.m_Pixels.m_Size, 4);
  EXPECT_EQ(im.Reload(), 0u);
  im.m_Pixels.Delete();  // pixels gone and no name: the first access empties the image
  // This read has to come before the width check, because the access itself is what empties the
  // image.
  EXPECT_EQ(im.GetPixelGREY8(0, 0), 0);
  EXPECT_EQ(im.GetWidth(), 0u);
}

TEST(Lifecycle, FormatKeys) {
  EXPECT_EQ(TestImage::FormatStringToID("tif"), 16);
  // Keys that match nothing share the result of tif, so 16 does not prove that a key was
  // recognised.
  for (const char* k : {"tiff", "TIF", "png", "jpeg", ""}) EXPECT_EQ(TestImage::FormatStringToID(k), 16) << k;
  // Three leading characters decide, so jpgx counts as jpg while jpeg does not.
  EXPECT_EQ(TestImage::FormatStringToID("jpgx"), 32);
  EXPECT_EQ(TestImage::FormatStringToID(L"tga"), 48);
  EXPECT_EQ(TestImage::FormatStringToID(L"exr"), 64);
  // Having an id is not the same as being supported: exr maps to 64, yet its description says
  // otherwise.
  EXPECT_STREQ(RasterImage::GetFileFormatDesc("exr"), "not supported");
  EXPECT_STREQ(RasterImage::GetFileFormatDesc("png"), "TIFF 5.0");
  EXPECT_STREQ(RasterImage::GetFileFormatDesc(L"tga"), L"Targa Image");
  // The list is a run of terminated strings closed by an empty one. Each key takes three
  // characters and a terminator, so entries start at 0, 4 and 8 and the closing zero is at 12.
  const wchar_t* list = RasterImage::GetFileFormats();
  EXPECT_STREQ(list, L"tif");
  EXPECT_STREQ(list + 4, L"jpg");
  EXPECT_STREQ(list + 8, L"tga");
  EXPECT_EQ(list[12], 0);
}

}  // namespace
