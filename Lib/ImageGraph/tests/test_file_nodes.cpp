// Loader, Saver, Splitter, Image Selector, Preload and New Image: path composition as a table,
// Saver files checked with tiffinfo, exrheader and identify, Splitter tiles against ImageMagick
// crops, and a Loader -> Splitter -> Saver chain run from a graph file.
#include <sys/stat.h>
#include <unistd.h>

#include "NodeTestSupport.h"

namespace {

using namespace nodetest;

// RegisterKinds runs once before the first test of the suite, not before each one, so what it sets
// up is shared by the tests below. ConstructProcess and AddProcess are called with numeric ids and
// rely on this having happened.
class FileNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { igtest::RegisterKinds(); }
};

TEST_F(FileNodes, RegisteredUnderTheirIdsAndNames) {
  const struct {
    uint32_t id;
    const wchar_t* name;
  } kinds[] = {{0x10001u, L"Loader"}, {0x10002u, L"Saver"}, {0x10005u, L"Splitter"}, {0x10006u, L"Image Selector"},
               {0x1000Au, L"Preload"}};
  for (const auto& k : kinds) {
    // The unique_ptr takes ownership of what ConstructProcess returns. The null check after it has
    // to be an ASSERT because the next lines dereference the node.
    std::unique_ptr<PictureProcess> node(PictureProcessMaster::ConstructProcess(k.id));
    ASSERT_NE(node, nullptr) << std::hex << k.id;
    EXPECT_EQ(node->GetID(), k.id);
    EXPECT_STREQ(node->GetName(), k.name);
  }
  // New Image comes from its own factory function because its id is shared: 0x10009 given to
  // ConstructProcess yields the File List node, although New Image reports the same id. A graph
  // that builds nodes by id therefore gets the other kind.
  std::unique_ptr<PictureProcess> fresh(new_PictureProcessNewImage());
  EXPECT_EQ(fresh->GetID(), 0x10009u);
  EXPECT_STREQ(fresh->GetName(), L"New Image");
  std::unique_ptr<PictureProcess> registered(PictureProcessMaster::ConstructProcess(0x10009u));
  EXPECT_STREQ(registered->GetName(), L"File List (Win32)");
}

TEST_F(FileNodes, LoaderComposesThePath) {
  TempDir dir;
  auto image = Pattern(8, 4);
  ASSERT_TRUE(platform::CreateFolders(std::string_view(dir.File("data"))));
  WriteTiff(*image, dir.File("data/img.tif"));
  const std::string data = dir.File("data");
  const struct {
    // Each row gives the two parameters and the two texts expected back. Row one turns backslashes
    // into slashes. Row two keeps a slash at both ends, and the file still opens because POSIX
    // treats repeated slashes as one. Row three leaves the folder empty and puts the whole path
    // into the file name.
    std::string path, file, pathOut, fileOut;
  } cases[] = {
      {Backslashed(data), "img.tif", data, "img.tif"},
      {data + "/", "/img.tif", data + "/", "/img.tif"},
      {"", data + "/img.tif", "", data + "/img.tif"},
      {data, "", data, ""},  // a folder is no image file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " + " + c.file);
    PictureProcessLoad loader;
    auto p = Text(W(c.path)), f = Text(W(c.file));
    ASSERT_EQ(loader.SetParameter(0, DataType::String, p.get()), 0u);
    ASSERT_EQ(loader.SetParameter(1, DataType::String, f.get()), 0u);
    const uint64_t result = loader.Proceed();
    // The composed texts are checked before the branch on failure, so they must be set even for
    // the row whose run fails.
    EXPECT_EQ(Str(loader.m_PathOut), W(c.pathOut));
    EXPECT_EQ(Str(loader.m_FileOut), W(c.fileOut));
    if (c.file.empty()) {
      EXPECT_NE(result, 0u);
      EXPECT_STREQ(loader.m_Status.load(), L"fatal error");
      continue;
    }
    EXPECT_EQ(result, 0u);
    EXPECT_STREQ(loader.m_Status.load(), L"successful");
    EXPECT_EQ(loader.m_Image.GetWidth(), 8u);
    // The output pin leads to the loader's own m_Image, not to a copy, so a connected consumer
    // depends on the loader staying alive.
    EXPECT_EQ(dynamic_cast<IFImage*>(loader.GetOutputInterface(0).data)->image, &loader.m_Image);
  }
}

TEST_F(FileNodes, LoaderFailures) {
  TempDir dir;
  PictureProcessLoad loader;
  // A run without parameters is not an error: it returns 0, and only the status text tells it
  // apart from a successful load.
  EXPECT_EQ(loader.Proceed(), 0u);
  EXPECT_STREQ(loader.m_Status.load(), L"nothing to do");
  EXPECT_EQ(loader.m_Image.GetWidth(), 0u);
  auto f = Text(W(dir.File("missing.tif")));
  ASSERT_EQ(loader.SetParameter(1, DataType::String, f.get()), 0u);
  // A file that does not exist and a file that exists but holds no image end in different codes, 2
  // here and 4 for the five junk bytes below. Both give the same status text, so only the result
  // separates them.
  EXPECT_EQ(loader.Proceed(), 0x1000000001000002ull);
  EXPECT_STREQ(loader.m_Status.load(), L"fatal error");
  igtest::WriteFile(dir.File("junk.tif"), {1, 2, 3, 4, 5});
  f->Set(W(dir.File("junk.tif")).c_str(), 0);
  ASSERT_EQ(loader.SetParameter(1, DataType::String, f.get()), 0u);
  EXPECT_EQ(loader.Proceed(), 0x1000000001000004ull);

  // A stop also stops the image's read; the next run starts afresh.
  auto image = Pattern(6, 6);
  WriteTiff(*image, dir.File("good.tif"));
  f->Set(W(dir.File("good.tif")).c_str(), 0);
  ASSERT_EQ(loader.SetParameter(1, DataType::String, f.get()), 0u);
  // The stop comes while nothing is running, so both flags are still raised when Proceed begins.
  // If Proceed did not lower the loader's flag and the image's flag, this run would not deliver
  // the 6 pixel wide image.
  loader.StopProceedLoop();
  EXPECT_TRUE(loader.m_Abort.load());
  EXPECT_TRUE(loader.m_Image.m_Abort.load());
  EXPECT_EQ(loader.Proceed(), 0u);
  EXPECT_EQ(loader.m_Image.GetWidth(), 6u);
  EXPECT_EQ(loader.GetProgress(), 0u) << "not busy";
  // The declared type is checked, so a DWord is refused for the path even though the value passed
  // is a text. Index 2 is the first one past path and file.
  EXPECT_EQ(loader.SetParameter(0, DataType::DWord, f.get()), ProcessResultBadType);
  EXPECT_EQ(loader.SetParameter(2, DataType::String, f.get()), ProcessResultBadIndex);
}

// Runs a Saver on `image` with path, file and extension parameters (null: the extension as it
// was); its result. The image value stays connected, as it would in a graph.
uint64_t Save(PictureProcessSave& saver, IFImage& image, const std::string& path, const std::string& file,
              const char* extension) {
  // The parameter values live only inside this helper, and the extension's value already ends with
  // its block, before Proceed. The helper therefore works only if SetParameter takes over the text
  // and does not hold on to the pointer.
  auto p = Text(W(path)), f = Text(W(file));
  EXPECT_EQ(saver.SetInputInterface(0, Pin(&image)), 0u);
  EXPECT_EQ(saver.SetParameter(0, DataType::String, p.get()), 0u);
  EXPECT_EQ(saver.SetParameter(1, DataType::String, f.get()), 0u);
  if (extension) {
    auto e = Text(W(extension));
    EXPECT_EQ(saver.SetParameter(2, DataType::String, e.get()), 0u);
  }
  return saver.Proceed();
}

TEST_F(FileNodes, SaverNamesFormatsAndNeverOverwrites) {
  TempDir dir;
  auto pattern = Pattern(64, 48);
  IFImage image;
  image.image = pattern.get();
  const std::string out = dir.File("out");
  ASSERT_TRUE(platform::CreateFolders(std::string_view(out)));
  PictureProcessSave saver;
  // The steps from here on build on each other: the saver keeps its extension between calls and
  // the files stay in the folder. With the extension untouched the format is tif, and the .jpg of
  // the name is cut off and replaced, giving pic.tif.
  ASSERT_EQ(Save(saver, image, out, "pic.jpg", nullptr), 0u);
  EXPECT_EQ(Str(saver.m_FileOut), W(out + "/pic.tif"));
  EXPECT_EQ(Str(saver.m_PathOut), W(out));
  EXPECT_STREQ(saver.m_Status.load(), L"successful");
  const std::string info = RunTool("tiffinfo '" + out + "/pic.tif' 2>&1");
  EXPECT_NE(info.find("Image Width: 64 Image Length: 48"), std::string::npos) << info;
  EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos) << info;

  // pic.tif now exists, so the same request moves on to a number of six digits starting at 000000.
  // The following call finds both names taken and gets 000001, also with a backslashed folder and
  // a name without extension.
  ASSERT_EQ(Save(saver, image, out, "pic.jpg", nullptr), 0u);
  EXPECT_EQ(Str(saver.m_FileOut), W(out + "/pic_000000.tif"));
  ASSERT_EQ(Save(saver, image, Backslashed(out), "pic", nullptr), 0u);
  EXPECT_EQ(Str(saver.m_FileOut), W(out + "/pic_000001.tif"));

  // An empty extension hands the choice of format to the name, so pic.jpg is now kept and written
  // as JPEG.
  ASSERT_EQ(Save(saver, image, out, "pic.jpg", ""), 0u);
  EXPECT_EQ(RunTool("identify -format '%m %wx%h' '" + out + "/pic.jpg'"), "JPEG 64x48");
  ASSERT_EQ(Save(saver, image, out, "pic", "exr"), 0u);
  const std::string exr = RunTool("exrheader '" + out + "/pic.exr' 2>&1");
  // The data window names the first and last pixel inclusively, so 64 x 48 pixels read as (0 0) -
  // (63 47).
  EXPECT_NE(exr.find("dataWindow (type box2i): (0 0) - (63 47)"), std::string::npos) << exr;

  // With an empty extension and a name that has none either, no format can be chosen. That counts
  // as nothing to do with result 0, as do an empty folder and name in the next call.
  EXPECT_EQ(Save(saver, image, out, "pic", ""), 0u);
  EXPECT_STREQ(saver.m_Status.load(), L"nothing to do");
  EXPECT_EQ(Save(saver, image, "", "", "tif"), 0u);
  EXPECT_STREQ(saver.m_Status.load(), L"nothing to do");
}

TEST_F(FileNodes, SaverCutsTheExtensionOfTheNameOnly) {
  TempDir dir;
  auto pattern = Pattern(4, 4);
  IFImage image;
  image.image = pattern.get();
  // The folder name contains a dot on purpose of the check: cutting at the last dot of the whole
  // path would turn out.d/pic into out.tif beside the folder.
  const std::string folder = dir.File("out.d");
  ASSERT_TRUE(platform::CreateFolders(std::string_view(folder)));
  PictureProcessSave saver;
  ASSERT_EQ(Save(saver, image, folder, "pic", nullptr), 0u);
  EXPECT_EQ(Str(saver.m_FileOut), W(folder + "/pic.tif"));
  EXPECT_TRUE(Exists(folder + "/pic.tif"));
  // Here the same dot must not pass for an extension: taking "d/pic" as the format would end in an
  // error instead of "nothing to do".
  EXPECT_EQ(Save(saver, image, folder, "pic", ""), 0u);
  EXPECT_STREQ(saver.m_Status.load(), L"nothing to do");
}

TEST_F(FileNodes, SaverLeavesWhatExistsAlone) {
  TempDir dir;
  auto pattern = Pattern(4, 4);
  IFImage image;
  image.image = pattern.get();
  const std::string locked = dir.File("locked.tif");
  igtest::WriteFile(locked, {'k', 'e', 'e', 'p'});
  // Without permissions the file cannot be opened by an ordinary user, so an existence check that
  // tries to open it would call the name free. The name must still count as taken.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  // The link's target does not exist. A check that follows links would report the name as free,
  // and writing to it would then create elsewhere.tif.
  ASSERT_EQ(symlink(dir.File("elsewhere.tif").c_str(), dir.File("link.tif").c_str()), 0);
  PictureProcessSave saver;
  ASSERT_EQ(Save(saver, image, dir.File(""), "locked", nullptr), 0u);
  EXPECT_EQ(Str(saver.m_FileOut), W(dir.File("locked_000000.tif")));
  // The permissions have to come back before the file can be read again. Its size of 4 bytes shows
  // that the content was not replaced.
  chmod(locked.c_str(), 0600);
  EXPECT_EQ(igtest::ReadFile(locked).size(), 4u);
  ASSERT_EQ(Save(saver, image, dir.File(""), "link", nullptr), 0u);
  EXPECT_EQ(Str(saver.m_FileOut), W(dir.File("link_000000.tif")));
  EXPECT_FALSE(Exists(dir.File("elsewhere.tif"))) << "never written through a dangling link";
}

// Every name is taken: the numbers run out.
class CrowdedSaver : public PictureProcessSave {
 protected:
  // Answering true for each name makes the search for a free number run to its end without filling
  // a folder with files.
  bool FileExist(const wchar_t*) override { return true; }
};

TEST_F(FileNodes, SaverFailuresAreFatal) {
  TempDir dir;
  auto pattern = Pattern(4, 4);
  IFImage image;
  image.image = pattern.get();
  CrowdedSaver crowded;
  EXPECT_EQ(Save(crowded, image, dir.File(""), "pic", nullptr), 0x1000000001000002ull);
  EXPECT_STREQ(crowded.m_Status.load(), L"fatal error");
  // After this failure m_FileOut holds the bare name as given, not a composed path, so it must not
  // be read as a written file.
  EXPECT_EQ(Str(crowded.m_FileOut), L"pic");

  PictureProcessSave saver;
  // A missing folder is a failure; the saver does not create it.
  EXPECT_NE(Save(saver, image, dir.File("no/such/folder"), "pic", nullptr), 0u);
  EXPECT_STREQ(saver.m_Status.load(), L"fatal error");
  EXPECT_NE(Save(saver, image, dir.File(""), "pic", "tga"), 0u);
  EXPECT_STREQ(saver.m_Status.load(), L"fatal error");
  // The same saver works again after two failures. Getting pic.tif and not pic_000000.tif also
  // shows that the failed runs left no file of that name behind.
  EXPECT_EQ(Save(saver, image, dir.File(""), "pic", "tif"), 0u);
  EXPECT_EQ(Str(saver.m_FileOut), W(dir.File("pic.tif")));
}

TEST_F(FileNodes, SplitterTilesEqualImageMagickCrops) {
  TempDir dir;
  auto source = Pattern(1000, 700);
  WriteTiff(*source, dir.File("src.tif"));
  PictureProcessSplit split;
  IFImage value;
  value.image = source.get();
  // Only whole tiles count: 1000 / 300 gives 3 columns with 100 pixels left over, and 700 / 200
  // gives 3 rows with 100 left over. That makes the 9 tiles expected below.
  auto w = DWord(300), h = DWord(200);
  ASSERT_EQ(split.SetInputInterface(0, Pin(&value)), 0u);
  ASSERT_EQ(split.SetParameter(0, DataType::DWord, w.get()), 0u);
  ASSERT_EQ(split.SetParameter(1, DataType::DWord, h.get()), 0u);
  split.Proceed();
  EXPECT_STREQ(split.m_Status.load(), L"successful");
  EXPECT_EQ(split.m_Progress.load(), 1000u);
  EXPECT_EQ(split.m_CountX.value, 3u);
  EXPECT_EQ(split.m_CountY.value, 3u);
  EXPECT_EQ(split.m_WidthOut.value, 300u);
  EXPECT_EQ(split.m_HeightOut.value, 200u);
  ASSERT_EQ(split.m_ListOut.count, 9u);
  // Our tiles and ImageMagick's crops, each put together by ImageMagick in the same 3 x 3
  // order, compared in one run: a tile in the wrong place or cut at the wrong offset differs.
  std::string ours = "convert", theirs = "convert";
  for (uint32_t r = 0; r < 3; ++r) {
    ours += " \\(";
    theirs += " \\(";
    for (uint32_t c = 0; c < 3; ++c) {
      // Tiles are stored row by row, so row 1, column 2 is entry 5.
      RasterImage* tile = split.m_ListOut.images[r * 3 + c];
      ASSERT_NE(tile, nullptr);
      EXPECT_EQ(tile->GetWidth(), 300u);
      const std::string name = dir.File("tile" + std::to_string(r * 3 + c) + ".tif");
      WriteTiff(*tile, name);
      ours += " '" + name + "'";
      // ImageMagick also writes the partial tiles at the right edge, so its rows hold 4 crops, not
      // 3. Row 2, column 1 is crop 9 there but tile 7 in our list.
      theirs += " '" + dir.File("crop-" + std::to_string(r * 4 + c) + ".tif") + "'";
    }
    ours += " +append \\)";
    theirs += " +append \\)";
  }
  // The crops must exist before the command in theirs can run. +repage drops the offset each crop
  // keeps from the source, leaving plain tiles that can be appended.
  RunTool("convert '" + dir.File("src.tif") + "' -crop 300x200 +repage '" + dir.File("crop-%d.tif") + "'");
  RunTool(ours + " -append '" + dir.File("ours.tif") + "'");
  RunTool(theirs + " -append '" + dir.File("theirs.tif") + "'");
  EXPECT_EQ(RunTool("identify -format '%wx%h' '" + dir.File("ours.tif") + "'"), "900x600");
  EXPECT_EQ(DifferentPixels(dir.File("ours.tif"), dir.File("theirs.tif")), 0);
}

TEST_F(FileNodes, SplitterEdgeCases) {
  auto small = Pattern(100, 50);
  PictureProcessSplit split;
  IFImage value;
  value.image = small.get();
  auto w = DWord(300), h = DWord(0);
  ASSERT_EQ(split.SetInputInterface(0, Pin(&value)), 0u);
  ASSERT_EQ(split.SetParameter(0, DataType::DWord, w.get()), 0u);
  // Only the width has been given so far; without a height the run stops as "empty input".
  split.Proceed();
  EXPECT_STREQ(split.m_Status.load(), L"empty input");
  auto d = Double(12.7);
  ASSERT_EQ(split.SetParameter(1, DataType::Double, d.get()), 0u);
  // A Double is cut, not rounded: 12.7 becomes 12. Input 2 leads to this own field as long as
  // nothing else is connected.
  EXPECT_EQ(split.m_SplitHeight.value, 12u);
  EXPECT_EQ(split.GetInputInterface(2).data, &split.m_SplitHeight);
  auto other = DWord(40);
  ASSERT_EQ(split.SetInputInterface(2, Pin(other.get())), 0u);
  ASSERT_EQ(split.SetParameter(1, DataType::Double, d.get()), 0u);
  EXPECT_EQ(split.GetInputInterface(2).data, other.get()) << "a Double leaves the connection as it was";
  // The connected 40 is used, not the 12 of the parameter: 50 / 40 gives 1 row, where 12 would
  // give 4. The width of 300 exceeds the image's 100, so there are 0 columns and 0 tiles, which
  // still counts as success.
  split.Proceed();
  EXPECT_STREQ(split.m_Status.load(), L"successful");
  EXPECT_EQ(split.m_ListOut.count, 0u);
  EXPECT_EQ(split.m_CountX.value, 0u);
  EXPECT_EQ(split.m_CountY.value, 1u);
  IFImage image;
  EXPECT_EQ(split.SetParameter(0, DataType::Image, &image), ProcessResultBadType);
  EXPECT_EQ(split.SetParameter(2, DataType::DWord, w.get()), ProcessResultBadIndex);
}

TEST_F(FileNodes, ImageSelectorPicksFromTheList) {
  auto a = Pattern(2, 2), b = Pattern(3, 3), c = Pattern(4, 4);
  RasterImage* images[] = {a.get(), b.get(), c.get()};
  IFImageList list;
  list.images = images;
  list.count = 3;
  PictureProcessSelectImage select;
  select.Proceed();
  EXPECT_STREQ(select.m_Status.load(), L"empty inputs");
  EXPECT_EQ(select.m_Progress.load(), 0u);
  // Indexes start at 0, so 3 is the first one past a list of three. The run then leaves no image
  // in the output.
  auto index = DWord(3);
  ASSERT_EQ(select.SetInputInterface(0, Pin(&list)), 0u);
  ASSERT_EQ(select.SetInputInterface(1, Pin(index.get())), 0u);
  select.Proceed();
  EXPECT_STREQ(select.m_Status.load(), L"out of range");
  EXPECT_EQ(select.m_ImageOut.image, nullptr);
  // The value is changed in place without connecting again; the selector reads it through the pin
  // at each run.
  index->value = 2;
  select.Proceed();
  EXPECT_STREQ(select.m_Status.load(), L"successful");
  EXPECT_EQ(select.m_ImageOut.image, c.get());
  EXPECT_EQ(select.m_Progress.load(), 1000u);
  list.images = nullptr;  // not owned by the list here
  list.count = 0;
}

TEST_F(FileNodes, PreloadReadsHeadersOnly) {
  TempDir dir;
  IFList names;
  names.New(DataType::String, 0);
  for (int i = 0; i < 4; ++i) {
    // The widths run from 10 to 13, so a list in the wrong order would show in the checks below.
    auto image = Pattern(10 + i, 5);
    WriteTiff(*image, dir.File("p" + std::to_string(i) + ".tif"));
    // The text built here dies at the end of the statement, so the list has to keep the string
    // itself and not the pointer.
    names.Add(Text(W(Backslashed(dir.File("p" + std::to_string(i) + ".tif")))).get());
  }
  PictureProcessPreload preload;
  ASSERT_EQ(preload.SetInputInterface(0, Pin(&names)), 0u);
  // The output type follows the input: a list of names makes an image list, while a single name,
  // connected further down, makes one image.
  EXPECT_EQ(preload.GetOutputInterfaceType(0), DataType::ImageList);
  preload.Proceed();
  EXPECT_STREQ(preload.m_Status.load(), L"successful done");
  EXPECT_EQ(preload.m_Progress.load(), 1000u);
  ASSERT_EQ(preload.m_ListOut.count, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    RasterImage* image = preload.m_ListOut.images[i];
    EXPECT_EQ(image->GetWidth(), 10 + i);
    EXPECT_EQ(image->m_Pixels.m_Size, 0) << "no pixels until they are used";
  }
  // Asking for a row is what brings the pixels in. Entry 2 was written from Pattern(12, 5), so
  // building that pattern again gives the reference.
  EXPECT_TRUE(SamePixel(Row(*preload.m_ListOut.images[2], 1)[3], Row(*Pattern(12, 5), 1)[3]));

  // A consumer that empties the list must not free the node's own array.
  PictureProcessDelete del;
  ASSERT_EQ(del.SetInputInterface(0, preload.GetOutputInterface(0)), 0u);
  del.Proceed();
  EXPECT_EQ(preload.m_ListOut.count, 0u);
  preload.Reset();

  IFList numbers;
  numbers.New(DataType::DWord, 2);
  // The refusal is silent: the call returns 0 as if it had worked, and only the unchanged
  // connection shows that the list was not taken. A plain number, at the end of this test, is
  // refused with an error code.
  EXPECT_EQ(preload.SetInputInterface(0, Pin(&numbers)), 0u);
  EXPECT_EQ(preload.GetInputInterface(0).data, &names) << "a list of numbers is not taken";
  auto one = Text(W(dir.File("p1.tif")));
  ASSERT_EQ(preload.SetInputInterface(0, Pin(one.get())), 0u);
  EXPECT_EQ(preload.GetOutputInterfaceType(0), DataType::Image);
  preload.Proceed();
  EXPECT_STREQ(preload.m_Status.load(), L"successful done");
  EXPECT_EQ(preload.m_ImageOut.image->GetWidth(), 11u);
  // The connected text is changed in place, so this run reads the new name without another
  // connect.
  one->Set(W(dir.File("none.tif")).c_str(), 0);
  preload.Proceed();
  EXPECT_STREQ(preload.m_Status.load(), L"could not read");
  EXPECT_EQ(preload.SetInputInterface(0, Pin(DWord(1).get())), ProcessResultBadType);
}

TEST_F(FileNodes, NewImageMakesAnArgbImage) {
  PictureProcessNewImage node;
  auto w = DWord(640), h = DWord(480);
  ASSERT_EQ(node.SetParameter(0, DataType::DWord, w.get()), 0u);
  ASSERT_EQ(node.SetParameter(1, DataType::DWord, h.get()), 0u);
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"successful");
  EXPECT_EQ(node.m_Image.GetWidth(), 640u);
  EXPECT_EQ(node.m_Image.GetHeight(), 480u);
  EXPECT_EQ(node.m_Image.GetColormodel(), 0x61);
  EXPECT_EQ(node.m_WidthOut.value, 640u);
  EXPECT_EQ(node.m_HeightOut.value, 480u);
  // The product of these sides is just below 2^64, so multiplying by even two bytes per pixel
  // overflows 64 bits. The node must fail here, and the 640 pixel wide image of the run before
  // must be gone.
  w->value = 0xFFFFFFFFu;
  h->value = 0xFFFFFFFFu;
  ASSERT_EQ(node.SetParameter(0, DataType::DWord, w.get()), 0u);
  ASSERT_EQ(node.SetParameter(1, DataType::DWord, h.get()), 0u);
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"fatal error");
  EXPECT_EQ(node.m_Image.GetWidth(), 0u);
  // The height is still at its maximum, so a width of 0 has to be recognised before any allocation
  // is tried.
  w->value = 0;
  ASSERT_EQ(node.SetParameter(0, DataType::DWord, w.get()), 0u);
  node.Proceed();
  EXPECT_STREQ(node.m_Status.load(), L"nothing to do");
  node.Reset();
  EXPECT_STREQ(node.m_Status.load(), L"waiting");
}

// Loader -> Splitter -> Subtractor (horizontal count - 1) -> Image Selector -> Saver, saved to
// a graph file, read back into another graph and run there: the last tile of the first row
// is written.
TEST_F(FileNodes, ChainRunsFromAGraphFile) {
  TempDir dir;
  auto source = Pattern(90, 40);
  WriteTiff(*source, dir.File("in.tif"));
  {
    // The first graph lives only in this block. It is gone before the second one is read, so
    // nothing but the file carries the chain over.
    PictureProcessMaster graph;
    // The order of the ids fixes the node numbers used below: 0 Loader, 1 Splitter, 2 Subtractor,
    // 3 Image Selector, 4 Saver.
    for (uint32_t kind : {0x10001u, 0x10005u, 0x7FFF0004u, 0x10006u, 0x10002u}) ASSERT_TRUE(graph.AddProcess(kind));
    auto path = Text(W(dir.File(""))), in = Text(L"in.tif"), out = Text(L"tile");
    auto w = DWord(30), h = DWord(20);
    auto one = Double(1.0);
    ASSERT_EQ(graph.GetProcess(0)->SetParameter(0, DataType::String, path.get()), 0u);
    ASSERT_EQ(graph.GetProcess(0)->SetParameter(1, DataType::String, in.get()), 0u);
    ASSERT_EQ(graph.GetProcess(1)->SetParameter(0, DataType::DWord, w.get()), 0u);
    ASSERT_EQ(graph.GetProcess(1)->SetParameter(1, DataType::DWord, h.get()), 0u);
    // Tiles are counted from 1 but indexed from 0: 90 / 30 gives 3 columns, and 3 - 1 gives index
    // 2, the last tile of the first row.
    ASSERT_EQ(graph.GetProcess(2)->SetParameter(0, DataType::Double, one.get()), 0u);
    ASSERT_EQ(graph.GetProcess(4)->SetParameter(0, DataType::String, path.get()), 0u);
    ASSERT_EQ(graph.GetProcess(4)->SetParameter(1, DataType::String, out.get()), 0u);
    // The arguments of Connect are source node, its output, target node and its input.
    ASSERT_TRUE(graph.Connect(0, 0, 1, 0));  // image
    ASSERT_TRUE(graph.Connect(1, 1, 2, 0));  // horizontal count
    ASSERT_TRUE(graph.Connect(1, 0, 3, 0));  // tiles
    ASSERT_TRUE(graph.Connect(2, 0, 3, 1));  // index
    ASSERT_TRUE(graph.Connect(3, 0, 4, 0));  // selected tile
    ASSERT_EQ(graph.SaveToFile(W(dir.File("chain.graph")).c_str()), 0u);
  }
  PictureProcessMaster graph;
  ASSERT_EQ(graph.ReadFromFile(W(dir.File("chain.graph")).c_str()), 0u);
  ASSERT_EQ(graph.GetProcessCnt(), 5u);
  auto loops = DWord(1);
  ASSERT_EQ(graph.SetParameter(0, DataType::DWord, loops.get()), 0u);
  graph.Proceed();
  EXPECT_STREQ(graph.GetProcess(4)->m_Status.load(), L"successful");
  EXPECT_STREQ(graph.GetProcess(3)->m_Status.load(), L"successful");
  // Tile 2 starts at x = 2 * 30 = 60 in row 0, hence the offset +60+0. The file is called tile.tif
  // because the Saver was given no extension.
  RunTool("convert '" + dir.File("in.tif") + "' -crop 30x20+60+0 +repage '" + dir.File("ref.tif") + "'");
  EXPECT_EQ(DifferentPixels(dir.File("tile.tif"), dir.File("ref.tif")), 0);
}

}  // namespace
