// The Fuse node and its tiled image: 2 x 2 tiles against ImageMagick's +append / -append, cells
// of uneven tiles, missing cells and mirrored borders pixel by pixel, the tiles' memory state
// after a run, and the inputs that leave nothing to do.
#include <cmath>
#include <limits>

#include "NodeTestSupport.h"
#include "nodes/RasterImageFuse.h"

namespace {

using namespace nodetest;

// The kinds are registered in SetUpTestSuite, which GoogleTest runs once before the first test of
// the suite, so the tests share one registration and none of them repeats it.
class Fuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { igtest::RegisterKinds(); }
};

// An image list over the given images (the list owns its pointer array only).
class Tiles {
 public:
  // The list is filled through a temporary one that borrows the vector's array just for the Copy
  // call. The images themselves stay with the caller and have to outlive the Tiles object.
  explicit Tiles(std::vector<RasterImage*> images) {
    IFImageList source;
    source.images = images.data();
    source.count = static_cast<uint32_t>(images.size());
    m_List.Copy(&source);
    // The borrowed array still belongs to the vector, so it is detached before source goes out of
    // scope.
    source.images = nullptr;
    source.count = 0;
  }
  IFImageList m_List;
};

// A Fuse node on the list with columns, rows and both stretch factors set as parameters.
std::unique_ptr<PictureProcessFuse> Fuser(IFImageList& list, uint32_t columns, uint32_t rows, double h, double v) {
  // The list is attached to pin 0 by address, so it must outlive the node. The four parameter
  // objects die when this function returns, which works because a parameter of the matching kind
  // ends up in the node's own member. The checks are EXPECT because ASSERT needs a function
  // returning void.
  auto node = std::make_unique<PictureProcessFuse>();
  auto c = DWord(columns), r = DWord(rows);
  auto hs = Double(h), vs = Double(v);
  EXPECT_EQ(node->SetInputInterface(0, Pin(&list)), 0u);
  EXPECT_EQ(node->SetParameter(0, DataType::DWord, c.get()), 0u);
  EXPECT_EQ(node->SetParameter(1, DataType::DWord, r.get()), 0u);
  EXPECT_EQ(node->SetParameter(2, DataType::Double, hs.get()), 0u);
  EXPECT_EQ(node->SetParameter(3, DataType::Double, vs.get()), 0u);
  return node;
}

TEST_F(Fuse, TwoByTwoEqualsImageMagickAppend) {
  TempDir dir;
  std::vector<std::unique_ptr<RasterImage>> tiles;
  std::vector<RasterImage*> pointers;
  for (uint32_t i = 0; i < 4; ++i) {
    tiles.push_back(Pattern(100, 50, 0x51, i + 1));
    pointers.push_back(tiles.back().get());
    WriteTiff(*tiles.back(), dir.File(std::string(1, char('a' + i)) + ".tif"));
  }
  Tiles list(pointers);
  // Entries fill the grid row by row: a and b form the upper row, c and d the lower one, which is
  // the order the convert command below rebuilds.
  auto node = Fuser(list.m_List, 2, 2, 1.0, 1.0);
  EXPECT_EQ(node->Proceed(), 0u);
  EXPECT_STREQ(node->m_Status.load(), L"successful");
  EXPECT_EQ(node->m_Progress.load(), 1000u);
  ASSERT_EQ(node->m_OwnImage.GetWidth(), 200u);
  ASSERT_EQ(node->m_OwnImage.GetHeight(), 100u);
  EXPECT_EQ(node->m_OwnImage.GetColormodel(), 0x51);
  // The output pin hands out the node's own image by address, so the result lives only as long as
  // the node.
  EXPECT_EQ(dynamic_cast<IFImage*>(node->GetOutputInterface(0).data)->image, &node->m_OwnImage);
  WriteTiff(node->m_OwnImage, dir.File("ours.tif"));
  RunTool("convert \\( '" + dir.File("a.tif") + "' '" + dir.File("b.tif") + "' +append \\) \\( '" + dir.File("c.tif") +
          "' '" + dir.File("d.tif") + "' +append \\) -append '" + dir.File("theirs.tif") + "'");
  EXPECT_EQ(DifferentPixels(dir.File("ours.tif"), dir.File("theirs.tif")), 0);

  // The factors scale the whole fused size of 200 x 100: 200 * 0.5 = 100 wide and 100 * 2.0 = 200
  // high.
  auto stretched = Fuser(list.m_List, 2, 2, 0.5, 2.0);
  stretched->Proceed();
  EXPECT_STREQ(stretched->m_Status.load(), L"successful");
  EXPECT_EQ(stretched->m_OwnImage.GetWidth(), 100u);
  EXPECT_EQ(stretched->m_OwnImage.GetHeight(), 200u);
}

TEST_F(Fuse, UnevenTilesMissingCellsAndMirroredBorders) {
  // Entry 0 is the largest and there is no fourth entry, so the first row sets the column widths
  // (100 + 70) and the first column the row heights (50 + 40). Tiles smaller than their cell have
  // to be filled up.
  auto a = Pattern(100, 50, 0x51, 1), b = Pattern(70, 30, 0x51, 2), c = Pattern(60, 40, 0x51, 3);
  Tiles list({a.get(), b.get(), c.get()});
  auto node = Fuser(list.m_List, 2, 2, 1.0, 1.0);
  node->Proceed();
  RasterImage& out = node->m_OwnImage;
  ASSERT_EQ(out.GetWidth(), 170u) << "column 1 is as wide as entry 1";
  ASSERT_EQ(out.GetHeight(), 90u) << "row 1 is as high as entry 2";
  const pixel_argb8 zero{0, 0, 0, 255};  // black; an RGB image reads opaque
  for (int32_t y = 0; y < 90; ++y) {
    const std::vector<pixel_argb8> row = Row(out, y);
    for (int32_t x = 0; x < 170; ++x) {
      pixel_argb8 expected;
      // Reflects once about the last pixel without repeating it: with n = 30, v = 30 gives 28 and
      // v = 49 gives 9. This holds up to v = 2n - 2, which every cell here stays within.
      auto mirror = [](int32_t v, int32_t n) { return v < n ? v : 2 * n - 2 - v; };
      if (y < 50) expected = x < 100 ? Row(*a, y)[x] : Row(*b, mirror(y, 30))[mirror(x - 100, 70)];
      else expected = x < 100 ? Row(*c, y - 50)[mirror(x, 60)] : zero;
      ASSERT_TRUE(SamePixel(row[x], expected)) << x << "," << y;
    }
  }
}

TEST_F(Fuse, GreyTilesInOneColumn) {
  auto a = Pattern(100, 20, 0x31, 1), b = Pattern(80, 20, 0x31, 2);
  Tiles list({a.get(), b.get()});
  auto node = Fuser(list.m_List, 1, 2, 1.0, 1.0);
  node->Proceed();
  RasterImage& out = node->m_OwnImage;
  ASSERT_EQ(out.GetColormodel(), 0x31);
  ASSERT_EQ(out.GetWidth(), 100u);
  // The second tile is 80 wide in a column of 100, so x = 80 + k mirrors to 2 * 80 - 2 - (80 + k)
  // = 78 - k.
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t k = 0; k < 20; ++k)
      ASSERT_EQ(out.GetPixelGREY8(80 + k, 20 + y), b->GetPixelGREY8(78 - k, y)) << k << "," << y;
  EXPECT_EQ(out.GetPixelGREY8(5, 5), a->GetPixelGREY8(5, 5));
}

TEST_F(Fuse, TilesKeepTheirMemoryState) {
  TempDir dir;
  auto resident = Pattern(40, 30, 0x51, 1);
  std::vector<std::unique_ptr<RasterImage>> loaded;
  std::vector<RasterImage*> pointers{resident.get()};
  for (int i = 0; i < 3; ++i) {
    auto full = Pattern(40, 30, 0x51, 2 + i);
    WriteTiff(*full, dir.File("t" + std::to_string(i) + ".tif"));
    loaded.push_back(std::make_unique<RasterImage>());
    ASSERT_EQ(loaded.back()->PreRead(dir.File("t" + std::to_string(i) + ".tif").c_str()), 0u);
    pointers.push_back(loaded.back().get());
  }
  // The unlink has to follow PreRead, which needs the file. The tile becomes entry 3, in neither
  // the first row nor the first column, so its size does not shape the grid.
  ASSERT_EQ(::unlink(dir.File("t2.tif").c_str()), 0);  // this tile cannot be loaded
  Tiles list(pointers);
  auto node = Fuser(list.m_List, 2, 2, 1.0, 1.0);
  node->Proceed();
  EXPECT_STREQ(node->m_Status.load(), L"successful");
  // This tile was given no file to reload from, so its pixels must still be in memory; the tiles
  // opened with PreRead must hold none after the run.
  EXPECT_GT(resident->m_Pixels.m_Size, 0);
  EXPECT_EQ(loaded[0]->m_Pixels.m_Size, 0);
  EXPECT_EQ(loaded[1]->m_Pixels.m_Size, 0);
  auto second = Pattern(40, 30, 0x51, 3);
  // Row 35 is row 5 of the lower tiles. Column 7 falls in entry 2, which is loaded[1] with pattern
  // 3, and column 47 in entry 3, the deleted one.
  EXPECT_TRUE(SamePixel(Row(node->m_OwnImage, 35)[7], Row(*second, 5)[7]));
  EXPECT_TRUE(SamePixel(Row(node->m_OwnImage, 35)[47], pixel_argb8{0, 0, 0, 255})) << "the lost tile reads as zeros";
}

TEST_F(Fuse, NothingToDoAndFatalErrors) {
  auto a = Pattern(10, 10);
  Tiles list({a.get()});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // On a 10 x 10 tile, a factor of 0.01 leaves a tenth of a pixel and 1e12 asks for a width of
  // 1e13, beyond 32 bits. With 1e8 twice, each side of 1e9 would fit, but the image would have
  // 1e18 pixels.
  const struct {
    uint32_t columns, rows;
    double h, v;
    const wchar_t* status;
  } cases[] = {
      {1, 1, 0.0, 1.0, L"nothing to do"},  {1, 1, 1.0, -2.0, L"nothing to do"}, {1, 1, nan, 1.0, L"nothing to do"},
      {0, 1, 1.0, 1.0, L"nothing to do"},  {1, 0, 1.0, 1.0, L"nothing to do"},  {1, 1, 0.01, 1.0, L"nothing to do"},
      {1, 1, 1e12, 1.0, L"fatal error"},   {1, 1, 1e8, 1e8, L"fatal error"},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 1.0, 1.0, L"successful"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " " + std::to_string(c.h) + " " + std::to_string(c.v));
    auto node = Fuser(list.m_List, c.columns, c.rows, c.h, c.v);
    // The 3 x 3 image tells the outcomes apart: "nothing to do" leaves it alone, a fatal error
    // empties it. Proceed returns 0 either way, so only m_Status shows the failure.
    node->m_OwnImage.Create(3, 3, 0x51);
    EXPECT_EQ(node->Proceed(), 0u);
    EXPECT_STREQ(node->m_Status.load(), c.status);
    const std::wstring status = c.status;
    if (status != L"successful") {
      EXPECT_EQ(node->m_OwnImage.GetWidth(), status == L"fatal error" ? 0u : 3u);
    }
  }

  auto node = Fuser(list.m_List, 1, 1, 1.0, 1.0);
  auto kernel = std::make_unique<IFByte>();
  kernel->value = 7;  // Lanczos of an order the node cannot give
  ASSERT_EQ(node->SetParameter(4, DataType::Byte, kernel.get()), 0u);
  node->Proceed();
  EXPECT_STREQ(node->m_Status.load(), L"fatal error");

  // Entry 0 gives the first column its width and the first row its height, so without it there is
  // no grid, even though entry 1 is usable.
  Tiles firstMissing({nullptr, a.get()});
  auto missing = Fuser(firstMissing.m_List, 2, 1, 1.0, 1.0);
  missing->Proceed();
  EXPECT_STREQ(missing->m_Status.load(), L"nothing to do");

  Tiles empty({});
  auto none = Fuser(empty.m_List, 1, 1, 1.0, 1.0);
  none->Proceed();
  EXPECT_STREQ(none->m_Status.load(), L"waiting") << "no image array: nothing happens";

  // Unlike "nothing to do", a disabled node drops its earlier result, and it still reports full
  // progress.
  auto disabled = Fuser(list.m_List, 1, 1, 1.0, 1.0);
  disabled->m_OwnImage.Create(3, 3, 0x51);
  disabled->Disable();
  disabled->Proceed();
  EXPECT_STREQ(disabled->m_Status.load(), L"disabled");
  EXPECT_EQ(disabled->m_OwnImage.GetWidth(), 0u);
  EXPECT_EQ(disabled->m_Progress.load(), 1000u);
}

TEST_F(Fuse, ParametersAndTheirPins) {
  PictureProcessFuse node;
  EXPECT_EQ(node.GetID(), 0x00010007u);
  EXPECT_STREQ(node.GetName(), L"Fuse Images");
  EXPECT_EQ(PictureProcessMaster::ConstructProcess(0x00010007u), nullptr) << "not registered";
  const uint32_t kinds[] = {DataType::DWord, DataType::DWord, DataType::Double, DataType::Double, DataType::Byte, 0};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(node.GetParameterType(i), kinds[i]) << i;
  EXPECT_EQ(node.m_Kernel.value, 3);
  EXPECT_DOUBLE_EQ(node.m_HStretch.value, 1.0);
  // Pin 0 takes the image list, so parameter i sits on pin i + 1, and both give the same object
  // until something else is attached.
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(node.GetInputInterface(i).data, node.GetParameter(i - 1).data);
  // A Double given to a DWord parameter is converted by cutting off the fraction: 2.9 becomes 2.
  auto d = Double(2.9);
  ASSERT_EQ(node.SetParameter(0, DataType::Double, d.get()), 0u);
  EXPECT_EQ(node.m_SplitWidth.value, 2u);
  auto other = DWord(5);
  ASSERT_EQ(node.SetInputInterface(1, Pin(other.get())), 0u);
  ASSERT_EQ(node.SetParameter(0, DataType::Double, d.get()), 0u);
  EXPECT_EQ(node.GetInputInterface(1).data, other.get()) << "another kind only changes the member";
  // A value of the parameter's own kind also detaches the outside object and puts the pin back on
  // the member.
  ASSERT_EQ(node.SetParameter(0, DataType::DWord, other.get()), 0u);
  EXPECT_EQ(node.GetInputInterface(1).data, &node.m_SplitWidth);
  IFImage image;
  EXPECT_EQ(node.SetParameter(2, DataType::Image, &image), ProcessResultBadType);
  EXPECT_EQ(node.SetParameter(5, DataType::DWord, other.get()), ProcessResultBadIndex);
  node.m_OwnImage.Create(2, 2, 0x51);
  node.Reset();
  EXPECT_EQ(node.m_OwnImage.GetWidth(), 0u);
  std::unique_ptr<PictureProcess> made(new_PictureProcessFuse());
  EXPECT_EQ(made->GetID(), 0x00010007u);
}

TEST_F(Fuse, TiledImageServesRowsAndBoundsItsGrid) {
  auto a = Pattern(30, 10, 0x51, 1), b = Pattern(20, 10, 0x51, 2);
  Tiles list({a.get(), b.get()});
  RasterImageFuse fused;
  EXPECT_FALSE(fused.SetTiles(&list.m_List, 0, 1));
  // Far more columns and rows than entries: only the entries count, and no memory is
  // taken for the empty ones.
  ASSERT_TRUE(fused.SetTiles(&list.m_List, 0xFFFFFFFFu, 0xFFFFFFFFu));
  EXPECT_EQ(fused.GetWidth(), 50u);
  EXPECT_EQ(fused.GetHeight(), 10u);
  // The end column is inclusive: 0 to 51 fills 52 pixels.
  std::vector<pixel_argb8> line(52);
  ASSERT_TRUE(fused.GetHLine(line.data(), 0, 51, 3));
  EXPECT_TRUE(SamePixel(line[31], Row(*b, 3)[1]));
  // Read straight from the tiled image, an empty cell has alpha 0, whereas the node's RGB result
  // reads as opaque.
  EXPECT_TRUE(SamePixel(line[50], pixel_argb8{0, 0, 0, 0})) << "past the width: the last column, which is empty";
  ASSERT_TRUE(fused.GetHLine(line.data(), 0, 51, 10));
  EXPECT_TRUE(SamePixel(line[5], pixel_argb8{0, 0, 0, 0})) << "below the last row";
  EXPECT_FALSE(fused.GetHLine(static_cast<pixel_argb8*>(nullptr), 0, 3, 0));

  // With exactly two columns, b is the last one. Column 50 is its x = 20, mirrored to 2 * 20 - 2 -
  // 20 = 18.
  ASSERT_TRUE(fused.SetTiles(&list.m_List, 2, 1));
  ASSERT_TRUE(fused.GetHLine(line.data(), 0, 50, 3));
  EXPECT_TRUE(SamePixel(line[50], Row(*b, 3)[18])) << "past the width: the last tile mirrored";
  // A null list clears the image and counts as success even with zero columns, which fail when a
  // list is given.
  EXPECT_TRUE(fused.SetTiles(nullptr, 0, 0));
  EXPECT_EQ(fused.GetWidth(), 0u);
}

}  // namespace
