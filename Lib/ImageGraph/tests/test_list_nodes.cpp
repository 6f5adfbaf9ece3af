// File Counter, Get File, Dir List, File List, Duplicate and Delete on temporary folders, with
// python3's glob (a case-blind pattern, names sorted in upper case) as the oracle of searches.
#include <unistd.h>

#include "NodeTestSupport.h"

namespace {

using namespace nodetest;

class ListNodes : public ::testing::Test {
 protected:
  // The registry is shared by the whole process, so filling it once is enough for the tests that
  // look kinds up by identifier.
  static void SetUpTestSuite() { igtest::RegisterKinds(); }

  // Creates the parent folders first, so a name such as "sub/f.tif" works in an empty folder. The
  // file gets one byte of content.
  void Touch(const std::string& name) {
    const std::string path = m_Dir.File(name);
    const size_t slash = path.rfind('/');
    platform::CreateFolders(std::string_view(path.substr(0, slash)));
    igtest::WriteFile(path, {'x'});
  }
  void Touch(std::initializer_list<std::string> names) {
    for (const std::string& n : names) Touch(n);
  }

  // python3 glob of a pattern (relative to the folder, letters matched in either case), the
  // paths sorted as the nodes list them, one per line.
  std::string Glob(const std::string& pattern) {
    // Each letter of the pattern becomes a pair, so "*.tif" turns into "*.[tT][iI][fF]" and finds
    // C.TIF too. Sets of digits such as [01] pass unchanged, but a letter inside brackets would be
    // expanded there and spoil the set. The folder is passed without its trailing slash, and
    // sorting goes by path part, so the separator does not affect the order.
    return Python(m_Dir,
                  "import glob, sys\n"
                  "folder, pattern = sys.argv[1], sys.argv[2]\n"
                  "blind = ''.join('[%s%s]' % (c.lower(), c.upper()) if c.isalpha() else c for c in pattern)\n"
                  "found = [p for p in glob.glob(folder + '/' + blind) if not p.endswith('oracle.py')]\n"
                  "for p in sorted(found, key=lambda p: [part.upper() for part in p.split('/')]): print(p)\n",
                  {m_Dir.File("").substr(0, m_Dir.File("").size() - 1), pattern});
  }

  // The fixture is built anew for each test, so no test sees the files of another.
  TempDir m_Dir;
};

// Ends every entry with a newline, as the print in Glob does, so the two texts compare directly.
std::string Lines(IFList& list) {
  std::string out;
  for (uint32_t i = 0; i < list.count; ++i) out += Utf8(Str(list.items[i])) + "\n";
  return out;
}

// The index has to be below list.count and the item has to be an IFDWord.
uint32_t Counter(IFList& list, uint32_t k) { return dynamic_cast<IFDWord*>(list.items[k])->value; }

TEST_F(ListNodes, RegisteredUnderTheirIdsAndNames) {
  const struct {
    uint32_t id;
    const wchar_t* name;
  } kinds[] = {{0x10003u, L"File Counter (Win32)"}, {0x10004u, L"Get File (Win32)"}, {0x10008u, L"Duplicate"},
               {0x1FFFFu, L"Delete"},               {0x10009u, L"File List (Win32)"}, {0x1000Du, L"Dir List (Win32)"}};
  for (const auto& k : kinds) {
    std::unique_ptr<PictureProcess> node(PictureProcessMaster::ConstructProcess(k.id));
    ASSERT_NE(node, nullptr) << std::hex << k.id;
    EXPECT_EQ(node->GetID(), k.id);
    EXPECT_STREQ(node->GetName(), k.name);
  }
  // The registration order of the built-in file and list kinds.
  const uint32_t order[] = {0x10001u, 0x10002u, 0x10003u, 0x10004u, 0x10005u, 0x10006u,
                            0x10008u, 0x1FFFFu, 0x10009u, 0x1000Au, 0x1000Du};
  // Shifted by one because index 0 belongs to the Master kind.
  for (uint32_t i = 0; i < std::size(order); ++i) EXPECT_EQ(PictureProcessMaster::GetKnownProcess(i + 1), order[i]);
}

TEST_F(ListNodes, FileCounterAndGetFileWalkTheImageExtensions) {
  Touch({"b.jpg", "a.tif", "C.TIF", "d.png", "e.tga", "sub/f.tif"});
  // The nodes go through one extension after the other, so the order is a.tif, C.TIF, b.jpg, e.tga
  // and not plainly by name. The png and the file in the subfolder do not count, which leaves 4.
  const std::string expected = Glob("*.tif") + Glob("*.jpg") + Glob("*.tga");
  PictureProcessGetFileCount count;
  auto path = Text(W(m_Dir.File("")).substr(0, W(m_Dir.File("")).size() - 1));
  ASSERT_EQ(count.SetParameter(0, DataType::String, path.get()), 0u);
  count.Proceed();
  EXPECT_STREQ(count.m_Status.load(), L"successful");
  EXPECT_EQ(count.m_FileCount.value, 4u);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 4);
  EXPECT_EQ(Str(count.m_PathOut), Str(*path));

  PictureProcessGetFile get;
  // File indices start at 1; 0 gives an empty name.
  auto index = DWord(0);
  ASSERT_EQ(get.SetParameter(0, DataType::String, path.get()), 0u);
  ASSERT_EQ(get.SetInputInterface(1, Pin(index.get())), 0u);
  get.Proceed();
  EXPECT_EQ(Str(get.m_FileName), L"");
  EXPECT_STREQ(get.m_Status.load(), L"waiting") << "index 0 leaves the status";
  std::string listed;
  for (uint32_t i = 1; i <= 5; ++i) {
    // The value is changed after it was connected, and the next Proceed has to pick it up without
    // a new connection.
    index->value = i;
    get.Proceed();
    EXPECT_STREQ(get.m_Status.load(), L"successful");
    // The node gives the bare file name, so the folder is put in front to match the full paths of
    // the oracle. The fifth round is past the end: the name is empty but the status is still
    // "successful".
    if (i <= 4) listed += Utf8(Str(path.get()) + L"/" + Str(get.m_FileName)) + "\n";
  }
  EXPECT_EQ(Str(get.m_FileName), L"") << "past the last file";
  EXPECT_EQ(listed, expected);
}

TEST_F(ListNodes, DirListListsSubfolders) {
  Touch({"data/raw/x.tif", "data/Beta/y", "data/alpha/z", "data/file.txt"});
  const std::string data = m_Dir.File("data");
  // A trailing slash makes glob return folders only, which drops file.txt. The loop below removes
  // that slash from each line, as the node lists folders without it.
  std::string expected = Glob("data/*/");
  for (size_t p; (p = expected.find("/\n")) != std::string::npos;) expected.erase(p, 1);
  // The base may end in a slash or have a backslash as its last separator. The list is the same
  // for all three spellings, while the base is handed on exactly as it was given.
  for (const std::string& base : {data, data + "/", std::string(data).replace(data.rfind('/'), 1, "\\")}) {
    SCOPED_TRACE(base);
    PictureProcessGetDirList dirs;
    auto b = Text(W(base));
    ASSERT_EQ(dirs.SetParameter(0, DataType::String, b.get()), 0u);
    dirs.Proceed();
    EXPECT_STREQ(dirs.m_Status.load(), L"successful");
    EXPECT_EQ(dirs.m_DirCount.value, 3u);
    EXPECT_EQ(Lines(dirs.m_DirList), expected);
    EXPECT_EQ(Str(dirs.m_BaseDirOut), W(base));
  }
  PictureProcessGetDirList none;
  auto missing = Text(W(m_Dir.File("missing")));
  ASSERT_EQ(none.SetParameter(0, DataType::String, missing.get()), 0u);
  none.Proceed();
  EXPECT_STREQ(none.m_Status.load(), L"nothing found");
  // A search without a result still runs to its end and reports full progress.
  EXPECT_EQ(none.m_Progress.load(), 1000u);
}

struct MaskCase {
  std::vector<std::string> files;
  std::string mask;        // relative to the folder
  std::string glob;        // the same set for python's glob; empty: no files
  // Three fixed outputs and two per counter. The highest counter number decides, not how many tags
  // there are: {cnt2?} alone also brings pins for counters 0 and 1, so 3 + 2 * 3 = 9.
  uint32_t pins;
  // The maximum is one past the last number found: p00 to p11 give 0 and 12. A counter that found
  // nothing, or has no tag in the mask, stays at 0 and 0.
  std::vector<std::pair<uint32_t, uint32_t>> counters;  // min, max per counter
  const wchar_t* status;
};

TEST_F(ListNodes, FileMasksWithCounters) {
  const MaskCase cases[] = {
      {{"p00.tif", "p01.tif", "p02.tif", "p03.tif", "p04.tif", "P05.TIF", "p06.tif", "p07.tif", "p08.tif", "p09.tif",
        "p10.tif", "p11.tif", "p20.tif", "q00.tif"},
       "p{cnt0??}.tif", "p[01]?.tif", 5, {{0, 12}}, L"successful"},
      {{"p05.tif", "p5.tif"}, "p{cnt0??}.tif", "p05.tif", 5, {{5, 6}}, L"successful"},
      {{"other.tif"}, "p{cnt0??}.tif", "", 5, {{0, 0}}, L"nothing found"},
      {{"a{{cnt0?}b.jpg", "a{{cnt0x}b.jpg", "a1b.jpg"}, "a{{cnt0?}b.jpg", "a{{cnt0?}b.jpg", 3, {}, L"successful"},
      {{"x1.tif", "x2.tif"}, "x{cnt2?}.tif", "x[12].tif", 9, {{0, 0}, {0, 0}, {1, 3}}, L"successful"},
      {{"row0/img000.jpg", "row0/img001.jpg", "row1/img000.jpg", "row1/IMG001.JPG", "row1/img002.jpg",
        "row3/img000.jpg"},
       "row{cnt0?}/img{cnt1???}.jpg", "row[01]/img???.jpg", 5 + 2, {{0, 2}, {0, 3}}, L"successful"},
      {{"s1.tif", "s2.tif", "s3.tif"}, "s{cnt0}.tif", "", 5, {{0, 0}}, L"nothing found"},
      {{"k.tif", "l.tif"}, "*.tif", "*.tif", 3, {}, L"successful"},
      {{"z.tif"}, "z{cnt999999999?}.tif", "", 3, {}, L"nothing found"},
  };
  int n = 0;
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.mask);
    // A folder per case keeps the files of one mask from matching another.
    const std::string sub = "case" + std::to_string(n++);
    for (const std::string& f : c.files) Touch(sub + "/" + f);
    PictureProcessGetFileList list;
    auto mask = Text(W(m_Dir.File(sub + "/" + c.mask)));
    ASSERT_EQ(list.SetParameter(0, DataType::String, mask.get()), 0u);
    // The pins follow from the mask alone and have to be there before Proceed, so that they can be
    // connected.
    EXPECT_EQ(list.GetOutputInterfaceCnt(), c.pins);
    list.Proceed();
    EXPECT_STREQ(list.m_Status.load(), c.status);
    EXPECT_EQ(list.m_Progress.load(), 1000u);
    EXPECT_EQ(Lines(list.m_FileList), c.glob.empty() ? "" : Glob(sub + "/" + c.glob));
    EXPECT_EQ(list.m_FileCount.value, list.m_FileList.count);
    // Stops the test on a mismatch, since the loop reads the items by index.
    ASSERT_EQ(list.m_CounterMin.count, c.counters.size());
    for (uint32_t k = 0; k < c.counters.size(); ++k) {
      EXPECT_EQ(Counter(list.m_CounterMin, k), c.counters[k].first) << k;
      EXPECT_EQ(Counter(list.m_CounterMax, k), c.counters[k].second) << k;
      // The pins give out the list items themselves: counter 1 has its minimum on pin 5 and its
      // maximum on pin 6.
      EXPECT_EQ(list.GetOutputInterface(3 + 2 * k).data, list.m_CounterMin.items[k]);
      EXPECT_EQ(list.GetOutputInterface(4 + 2 * k).data, list.m_CounterMax.items[k]);
    }
  }
}

TEST_F(ListNodes, CounterTagFirstSearchesTheCurrentFolder) {
  Touch({"cwd/0.jpg", "cwd/1.jpg", "cwd/2.JPG", "cwd/4.jpg"});
  char* previous = getcwd(nullptr, 0);
  // The mask has no folder, so the search depends on the current folder of the process. It is put
  // back right after Proceed, before the results are checked, so that later tests are not
  // affected.
  ASSERT_EQ(chdir(m_Dir.File("cwd").c_str()), 0);
  PictureProcessGetFileList list;
  auto mask = Text(L"{cnt0?}.jpg");
  ASSERT_EQ(list.SetParameter(0, DataType::String, mask.get()), 0u);
  list.Proceed();
  EXPECT_EQ(chdir(previous), 0);
  std::free(previous);
  // 3.jpg is absent, so counting ends there and 4.jpg is not listed. The names carry no folder, as
  // the mask had none.
  EXPECT_EQ(Lines(list.m_FileList), "0.jpg\n1.jpg\n2.JPG\n");
  EXPECT_EQ(Utf8(list.m_Status.load()), "successful");
}

TEST_F(ListNodes, CounterPinsComeAndGoButTheirValuesStay) {
  Touch({"a/x1y2.tif", "a/x1y3.tif"});
  PictureProcessGetFileList list;
  // Backslashes in the mask are accepted, and the paths found are listed with forward slashes as
  // the oracle gives them.
  auto two = Text(W(Backslashed(m_Dir.File("a/x{cnt0?}y{cnt1?}.tif"))));
  ASSERT_EQ(list.SetParameter(0, DataType::String, two.get()), 0u);
  list.Proceed();
  EXPECT_EQ(Lines(list.m_FileList), Glob("a/x1y[23].tif"));
  ASSERT_EQ(list.GetOutputInterfaceCnt(), 7u);
  IFData* heldMax = list.GetOutputInterface(6).data;  // what a connected consumer holds
  // The files have y2 and y3, so the maximum of counter 1 is 4.
  EXPECT_EQ(Counter(list.m_CounterMax, 1), 4u);
  auto none = Text(W(m_Dir.File("a/*.tif")));
  ASSERT_EQ(list.SetParameter(0, DataType::String, none.get()), 0u);
  EXPECT_EQ(list.GetOutputInterfaceCnt(), 3u);
  // Removing the pins must not free their values, because a consumer may still hold the pointer it
  // got earlier.
  EXPECT_EQ(dynamic_cast<IFDWord*>(heldMax)->value, 4u);  // still a live value (ASan)
  ASSERT_EQ(list.SetParameter(0, DataType::String, two.get()), 0u);
  EXPECT_EQ(list.GetOutputInterfaceCnt(), 7u);
  list.Reset();
  EXPECT_EQ(list.m_FileList.count, 0u);
  // Reset clears the results but keeps the mask, and with it the pins.
  EXPECT_EQ(list.GetOutputInterfaceCnt(), 7u);
  EXPECT_STREQ(list.m_Status.load(), L"waiting");
}

TEST_F(ListNodes, SearchParameterErrors) {
  PictureProcessGetFileList list;
  auto text = Text(L"x");
  EXPECT_EQ(list.SetParameter(1, DataType::String, text.get()), ProcessResultBadIndex);
  // The type is judged by the tag passed with the call, although the data is in fact a string.
  EXPECT_EQ(list.SetParameter(0, DataType::DWord, text.get()), ProcessResultBadType);
  EXPECT_EQ(list.GetParameterType(0), DataType::String);
  EXPECT_EQ(list.GetParameter(0).data, &list.m_Mask);
  EXPECT_EQ(list.GetInputInterface(0).data, nullptr) << "unconnected until the parameter is set";
  PictureProcessGetDirList dirs;
  EXPECT_EQ(dirs.GetInputInterface(0).data, &dirs.m_BaseDir);
}

TEST_F(ListNodes, DuplicateCopiesThePixels) {
  auto source = Pattern(5, 3);
  IFImage value;
  value.image = source.get();
  PictureProcessDuplicate dup;
  ASSERT_EQ(dup.SetInputInterface(0, Pin(&value)), 0u);
  // The source is handed on as soon as it is connected, before Proceed.
  EXPECT_EQ(dup.m_SourceOut.image, source.get());
  dup.Proceed();
  // Taken after the copy was made and before the source changes at the same place, column 2 of row
  // 1. If the copy shared its pixels with the source, it would show the new values.
  const pixel_argb8 before = Row(*source, 1)[2];
  source->SetPixel(2, 1, uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4});
  EXPECT_TRUE(SamePixel(Row(dup.m_Copy, 1)[2], before));
  EXPECT_EQ(dynamic_cast<IFImage*>(dup.GetOutputInterface(1).data)->image, &dup.m_Copy);
  dup.Reset();
  EXPECT_EQ(dup.m_Copy.GetWidth(), 0u);
}

TEST_F(ListNodes, DeleteEmptiesImagesAndLists) {
  auto a = Pattern(4, 4), b = Pattern(4, 4), c = Pattern(4, 4);
  // The null entry in the middle has to be skipped without ending the walk, or the last two images
  // would keep their pixels.
  RasterImage* images[] = {a.get(), nullptr, b.get(), c.get()};
  IFImageList list;
  IFImageList source;
  source.images = images;
  source.count = 4;
  list.Copy(&source);
  // The array is a local one, so source lets go of it once the list has its copy.
  source.images = nullptr;
  source.count = 0;
  PictureProcessDelete del;
  // The DWord lives only to the end of this statement, so a refused value must not be kept by the
  // node.
  EXPECT_EQ(del.SetInputInterface(0, Pin(DWord(1).get())), 0x1000000003000003ull);
  EXPECT_EQ(del.SetInputInterface(1, Pin(&list)), ProcessResultBadIndex);
  ASSERT_EQ(del.SetInputInterface(0, Pin(&list)), 0u);
  EXPECT_EQ(del.GetInputInterfaceType(0), DataType::ImageList);
  del.Proceed();
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.images, nullptr);
  // Only the pixels are released. The image objects belong to the test, which still reads them
  // here and destroys them itself.
  for (RasterImage* image : {a.get(), b.get(), c.get()}) EXPECT_EQ(image->m_Pixels.m_Size, 0);

  auto d = Pattern(4, 4);
  IFImage one;
  one.image = d.get();
  // The same node moves from a list to a single image, and the type it reports for the input
  // follows what is connected.
  ASSERT_EQ(del.SetInputInterface(0, Pin(&one)), 0u);
  EXPECT_EQ(del.GetInputInterfaceType(0), DataType::Image);
  del.Proceed();
  EXPECT_EQ(d->GetWidth(), 0u);
}

}  // namespace
