// File front end: format keys, names, reader order, pre-read, unload and reload, and writes
// that never destroy data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>

#include "FileTestSupport.h"

using namespace filetest;

namespace {

// A small JPEG and a small OpenEXR file written by our own writers.
void MakeFiles(const TempDir& dir) {
  RasterImage im;
  FillRamps(im, 20, 12);
  ASSERT_EQ(im.Write(dir.File("a.jpg").c_str(), "jpg"), RasterImageResult::Ok);
  ASSERT_EQ(im.Write(dir.File("a.exr").c_str(), "exr"), RasterImageResult::Ok);
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

TEST(FrontEnd, FormatKeys) {
  struct Case {
    const char* key;
    uint8_t id;
  } cases[] = {{"tif", 16}, {"tiff", 16}, {"TIF", 16}, {"png", 16}, {"jpeg", 16}, {"", 16}, {"ti", 16},
               {"jpg", 32}, {"jpgx", 32}, {"tga", 48}, {"exr", 64}, {"JPG", 16}, {"exr2", 64}};
  for (const Case& c : cases) {
    EXPECT_EQ(FilesImage::FormatStringToID(c.key), c.id) << c.key;
    EXPECT_EQ(FilesImage::FormatStringToID(W(c.key).c_str()), c.id) << c.key;
  }
  EXPECT_EQ(FilesImage::FormatStringToID(static_cast<const char*>(nullptr)), 16);
  EXPECT_STREQ(RasterImage::GetFileFormatDesc("exr"), "not supported");
  EXPECT_STREQ(RasterImage::GetFileFormatDesc("png"), "TIFF 5.0");
  EXPECT_STREQ(RasterImage::GetFileFormatDesc("tga"), "Targa Image");
  EXPECT_STREQ(RasterImage::GetFileFormatDesc("jpg"), "JPEG");
  EXPECT_STREQ(RasterImage::GetFileFormatDesc(L"exr"), L"not supported");
  EXPECT_STREQ(RasterImage::GetFileFormatDesc(L"tif"), L"TIFF 5.0");
  std::vector<std::wstring> keys;
  for (const wchar_t* k = RasterImage::GetFileFormats(); *k; k += std::wcslen(k) + 1) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"tif", L"jpg", L"tga"}));
}

TEST(FrontEnd, ReadKeepsTheNameAsGiven) {
  TempDir dir;
  MakeFiles(dir);
  // Wide path with Windows separators: opened with '/' but remembered as passed.
  std::wstring back = W(dir.path) + L"\\a.jpg";
  RasterImage im;
  ASSERT_EQ(im.Read(back.c_str()), RasterImageResult::Ok);
  EXPECT_STREQ(im.GetName(), back.c_str());
  EXPECT_EQ(im.m_Busy.load(), 0u);
  const std::wstring fwd = dir.WFile("a.exr");
  ASSERT_EQ(im.Read(fwd.c_str()), RasterImageResult::Ok);
  EXPECT_STREQ(im.GetName(), fwd.c_str());
  // Narrow paths are kept as their UTF-8 decoding and reload from it.
  const std::string utf8 = dir.File("b\xC3\xA4.jpg");
  std::filesystem::copy_file(dir.File("a.jpg"), utf8);
  ASSERT_EQ(im.Read(utf8.c_str()), RasterImageResult::Ok);
  EXPECT_STREQ(im.GetName(), (W(dir.File("b")) + L"\u00E4.jpg").c_str());
  im.Unload();
  EXPECT_EQ(im.Reload(), RasterImageResult::Ok);
  EXPECT_GT(im.m_Pixels.m_Size, 0);
}

TEST(FrontEnd, FailedReadsLeaveOrEmptyTheImage) {
  TempDir dir;
  MakeFiles(dir);
  RasterImage im;
  ASSERT_EQ(im.Read(dir.File("a.jpg").c_str()), RasterImageResult::Ok);
  // A path that does not open: the earlier image stays with pixels and name.
  EXPECT_EQ(im.Read(dir.File("missing.jpg").c_str()), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.Read(dir.WFile("missing.jpg").c_str()), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.Read(dir.File("missing.jpg").c_str(), 0, 0, 4, 4), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.PreRead(dir.File("missing.jpg").c_str()), RasterImageResult::FileNotOpened);
  // A folder does not open either, in any form.
  EXPECT_EQ(im.Read(dir.path.c_str()), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.Read(W(dir.path).c_str()), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.Read(dir.path.c_str(), 0, 0, 4, 4), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.Read(W(dir.path).c_str(), 0, 0, 4, 4), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.PreRead(dir.path.c_str()), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.PreRead(W(dir.path).c_str()), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.GetWidth(), 20u);
  EXPECT_GT(im.m_Pixels.m_Size, 0);
  EXPECT_NE(im.GetName(), nullptr);
  // A file no reader takes: empty image, no name.
  WriteBytes(dir.File("p.png"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
  EXPECT_EQ(im.Read(dir.File("p.png").c_str()), RasterImageResult::NoFormat);
  EXPECT_EQ(im.GetWidth(), 0u);
  EXPECT_EQ(im.GetName(), nullptr);
  EXPECT_EQ(im.m_Pixels.m_Size, 0);
  EXPECT_EQ(im.PreRead(dir.File("p.png").c_str()), RasterImageResult::NoFormat);
  EXPECT_EQ(im.GetName(), nullptr);
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

TEST(FrontEnd, PreReadThenFirstAccessLoads) {
  TempDir dir;
  MakeFiles(dir);
  RasterImage full;
  ASSERT_EQ(full.Read(dir.File("a.jpg").c_str()), RasterImageResult::Ok);
  RasterImage im;
  ASSERT_EQ(im.PreRead(dir.File("a.jpg").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(im.GetWidth(), 20u);
  EXPECT_EQ(im.GetHeight(), 12u);
  EXPECT_EQ(im.GetColormodel(), Colormodel::RGB8);
  EXPECT_EQ(im.m_Pixels.m_Size, 0);
  EXPECT_TRUE(im.GetReady());
  EXPECT_STREQ(im.GetName(), dir.WFile("a.jpg").c_str());
  const pixel_argb8 a = im.GetPixelARGB8(5, 7), b = full.GetPixelARGB8(5, 7);
  EXPECT_EQ(a.r, b.r);
  EXPECT_EQ(a.g, b.g);
  EXPECT_GT(im.m_Pixels.m_Size, 0);
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

TEST(FrontEnd, UnloadAndReload) {
  TempDir dir;
  MakeFiles(dir);
  RasterImage made;
  made.Create(3, 3, Colormodel::GREY8);
  EXPECT_EQ(made.Unload(), RasterImageResult::Ok);
  EXPECT_GT(made.m_Pixels.m_Size, 0);  // no name: the pixels stay
  RasterImage im;
  ASSERT_EQ(im.Read(dir.File("a.exr").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(im.Reload(), RasterImageResult::Ok);  // has pixels: nothing to do
  const double before = im.GetPixelARGBFP64(4, 4).g;
  EXPECT_EQ(im.Unload(), RasterImageResult::Ok);
  EXPECT_EQ(im.m_Pixels.m_Size, 0);
  EXPECT_EQ(im.GetWidth(), 20u);
  EXPECT_EQ(im.Reload(), RasterImageResult::Ok);
  EXPECT_EQ(im.GetPixelARGBFP64(4, 4).g, before);
  // Reading with the image's own name as the path.
  EXPECT_EQ(im.Read(im.GetName()), RasterImageResult::Ok);
  EXPECT_STREQ(im.GetName(), dir.WFile("a.exr").c_str());
  EXPECT_EQ(im.PreRead(im.GetName()), RasterImageResult::Ok);
  EXPECT_STREQ(im.GetName(), dir.WFile("a.exr").c_str());
}

// "tga" has no writer: nothing is written and the write reports failure.
TEST(FrontEnd, TargaKeyWritesNothingAndFails) {
  TempDir dir;
  RasterImage im;
  FillRamps(im, 4, 4);
  EXPECT_EQ(im.Write(dir.WFile("out.tga").c_str(), L"tga"), RasterImageResult::WriterFailed);
  EXPECT_EQ(im.Write(dir.File("out.tga").c_str(), "tga"), RasterImageResult::WriterFailed);
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.tga")));
  EXPECT_EQ(im.GetName(), nullptr);
  // Over an existing file: it keeps its content.
  WriteBytes(dir.File("old.tga"), {1, 2, 3});
  EXPECT_EQ(im.Write(dir.File("old.tga").c_str(), "tga"), RasterImageResult::WriterFailed);
  EXPECT_EQ(ReadBytes(dir.File("old.tga")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(dir.Entries().size(), 1u);
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

TEST(FrontEnd, WriteTakesTheNameOnlyAfterSuccess) {
  TempDir dir;
  MakeFiles(dir);
  RasterImage im;
  ASSERT_EQ(im.Read(dir.File("a.jpg").c_str()), RasterImageResult::Ok);
  const std::wstring name = im.GetName();
  // Both widths: a folder that does not exist does not open, and the name stays.
  EXPECT_EQ(im.Write(dir.File("no/such.jpg").c_str(), "jpg"), RasterImageResult::FileNotOpened);
  EXPECT_STREQ(im.GetName(), name.c_str());
  EXPECT_EQ(im.Write(dir.WFile("no/such.jpg").c_str(), L"jpg"), RasterImageResult::FileNotOpened);
  EXPECT_STREQ(im.GetName(), name.c_str());
  EXPECT_EQ(im.Write(static_cast<const char*>(nullptr), "jpg"), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.Write(dir.path.c_str(), "jpg"), RasterImageResult::FileNotOpened);  // a folder
  // Success: the new path becomes the name (narrow paths decoded as UTF-8).
  ASSERT_EQ(im.Write(dir.File("c.jpg").c_str(), "jpg"), RasterImageResult::Ok);
  EXPECT_STREQ(im.GetName(), dir.WFile("c.jpg").c_str());
  ASSERT_EQ(im.Write(dir.WFile("d.exr").c_str(), L"exr"), RasterImageResult::Ok);
  EXPECT_STREQ(im.GetName(), dir.WFile("d.exr").c_str());
  // Writing to the image's own name.
  EXPECT_EQ(im.Write(im.GetName(), L"exr"), RasterImageResult::Ok);
  EXPECT_STREQ(im.GetName(), dir.WFile("d.exr").c_str());
  EXPECT_EQ(im.m_Busy.load(), 0u);
}

// An unloaded image keeps its name through a failed narrow write, so its pixels can still
// come back from its file.
TEST(FrontEnd, FailedNarrowWriteOfAnUnloadedImageKeepsItsPixelsReachable) {
  TempDir dir;
  MakeFiles(dir);
  RasterImage im;
  ASSERT_EQ(im.PreRead(dir.File("a.exr").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(im.Write(dir.File("no/such.exr").c_str(), "exr"), RasterImageResult::FileNotOpened);
  EXPECT_EQ(im.Write(dir.File("x.tga").c_str(), "tga"), RasterImageResult::WriterFailed);
  ASSERT_NE(im.GetName(), nullptr);
  EXPECT_EQ(im.Reload(), RasterImageResult::Ok);
  EXPECT_EQ(im.GetWidth(), 20u);
}

// A failed write leaves the old file as it was and no temporary file behind.
TEST(FrontEnd, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  MakeFiles(dir);
  const std::vector<uint8_t> old = ReadBytes(dir.File("a.jpg"));
  const size_t entries = dir.Entries().size();
  RasterImage argb;
  argb.Create(5, 5, Colormodel::ARGB8);  // JPEG takes only grey and RGB
  EXPECT_EQ(argb.Write(dir.File("a.jpg").c_str(), "jpg"), RasterImageResult::WriterFailed);
  EXPECT_EQ(ReadBytes(dir.File("a.jpg")), old);
  EXPECT_EQ(dir.Entries().size(), entries);
  EXPECT_EQ(argb.GetName(), nullptr);
  // A new target that fails is not created at all.
  EXPECT_EQ(argb.Write(dir.File("new.jpg").c_str(), "jpg"), RasterImageResult::WriterFailed);
  EXPECT_FALSE(std::filesystem::exists(dir.File("new.jpg")));
}

TEST(FrontEnd, ReadOnlyTargetDoesNotOpen) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  TempDir dir;
  MakeFiles(dir);
  const std::vector<uint8_t> old = ReadBytes(dir.File("a.jpg"));
  chmod(dir.File("a.jpg").c_str(), 0444);
  RasterImage im;
  FillRamps(im, 4, 4);
  EXPECT_EQ(im.Write(dir.File("a.jpg").c_str(), "jpg"), RasterImageResult::FileNotOpened);
  EXPECT_EQ(ReadBytes(dir.File("a.jpg")), old);
  // A file that may be written but not read is written as any other.
  chmod(dir.File("a.jpg").c_str(), 0200);
  EXPECT_EQ(im.Write(dir.File("a.jpg").c_str(), "jpg"), RasterImageResult::Ok);
  chmod(dir.File("a.jpg").c_str(), 0600);
  RasterImage back;
  ASSERT_EQ(back.Read(dir.File("a.jpg").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(back.GetWidth(), 4u);
}

// A target that is not a regular file (here a named pipe; devices such as /dev/null alike) is
// written into, not replaced by a new file; formats that must seek fail there.
TEST(FrontEnd, SpecialFilesAreWrittenNotReplaced) {
  TempDir dir;
  const std::string pipe = dir.File("pipe.jpg");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The reading end is open before the write, so the write neither waits for a reader nor
  // (the image being small) for the pipe to drain.
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto drain = [&] {
    std::vector<uint8_t> got;
    uint8_t buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) got.insert(got.end(), buffer, buffer + n);
    return got;
  };
  RasterImage im;
  FillRamps(im, 16, 8);
  EXPECT_EQ(im.Write(pipe.c_str(), "jpg"), RasterImageResult::Ok);
  const std::vector<uint8_t> got = drain();
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_STREQ(im.GetName(), dir.WFile("pipe.jpg").c_str());
  ASSERT_EQ(im.Write(dir.File("plain.jpg").c_str(), "jpg"), RasterImageResult::Ok);
  EXPECT_EQ(got, ReadBytes(dir.File("plain.jpg")));
  // TIFF and OpenEXR need to seek (back to their offset tables), which a pipe cannot: the
  // write fails and the pipe stays. OpenEXR fails before anything goes into the pipe (it used
  // to report success for a file whose offset table was all zeros).
  EXPECT_EQ(im.Write(dir.WFile("pipe.jpg").c_str(), L"tif"), RasterImageResult::WriterFailed);
  drain();
  EXPECT_EQ(im.Write(pipe.c_str(), "exr"), RasterImageResult::WriterFailed);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_STREQ(im.GetName(), dir.WFile("plain.jpg").c_str());
  EXPECT_EQ(dir.Entries().size(), 2u);
  close(reader);
}

// Writing an unloaded image over the very file it came from: the pixels are loaded first,
// and the file is replaced only by a complete new one.
TEST(FrontEnd, RewritingTheSourceFileOfAnUnloadedImage) {
  TempDir dir;
  MakeFiles(dir);
  RasterImage reference;
  ASSERT_EQ(reference.Read(dir.File("a.exr").c_str()), RasterImageResult::Ok);
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how == 0 ? "pre-read" : "unloaded");
    RasterImage im;
    if (how == 0) {
      ASSERT_EQ(im.PreRead(dir.File("a.exr").c_str()), RasterImageResult::Ok);
    } else {
      ASSERT_EQ(im.Read(dir.File("a.exr").c_str()), RasterImageResult::Ok);
      im.Unload();
    }
    ASSERT_EQ(im.Write(dir.File("a.exr").c_str(), "exr"), RasterImageResult::Ok);
    RasterImage back;
    ASSERT_EQ(back.Read(dir.File("a.exr").c_str()), RasterImageResult::Ok);
    ASSERT_EQ(back.GetWidth(), 20u);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 20; ++x) ASSERT_EQ(back.GetPixelARGBFP64(x, y).r, reference.GetPixelARGBFP64(x, y).r);
  }
  // The same for a JPEG written over itself from an unloaded image.
  RasterImage jpg;
  ASSERT_EQ(jpg.PreRead(dir.WFile("a.jpg").c_str()), RasterImageResult::Ok);
  ASSERT_EQ(jpg.Write(dir.WFile("a.jpg").c_str(), L"jpg"), RasterImageResult::Ok);
  RasterImage back;
  ASSERT_EQ(back.Read(dir.File("a.jpg").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(back.GetWidth(), 20u);
  // The source file gone before the write: nothing to write, the target is not touched.
  RasterImage lost;
  ASSERT_EQ(lost.PreRead(dir.File("a.jpg").c_str()), RasterImageResult::Ok);
  std::filesystem::remove(dir.File("a.jpg"));
  EXPECT_EQ(lost.Write(dir.File("a.jpg").c_str(), "jpg"), RasterImageResult::WriterFailed);
  EXPECT_FALSE(std::filesystem::exists(dir.File("a.jpg")));
}

// Any other key writes TIFF; the rectangle read goes to the TIFF and JPEG readers only.
TEST(FrontEnd, OtherKeysWriteTiffAndRectanglesReadJpeg) {
  TempDir dir;
  MakeFiles(dir);
  RasterImage im;
  FillRamps(im, 6, 4);
  ASSERT_EQ(im.Write(dir.File("b.bmp").c_str(), "bmp"), RasterImageResult::Ok);
  const std::vector<uint8_t> b = ReadBytes(dir.File("b.bmp"));
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{'I', 'I', 42, 0}));
  RasterImage part;
  EXPECT_EQ(part.Read(dir.WFile("a.jpg").c_str(), 2, 3, 12, 9), RasterImageResult::Ok);
  EXPECT_EQ(part.GetWidth(), 10u);
  EXPECT_EQ(part.GetHeight(), 6u);
  EXPECT_STREQ(part.GetName(), dir.WFile("a.jpg").c_str());
  EXPECT_EQ(part.Read(dir.File("a.exr").c_str(), 0, 0, 4, 4), RasterImageResult::NoFormat);
  EXPECT_EQ(part.GetName(), nullptr);
}

namespace {

// Records which format operations the front end calls, in which order and at which busy
// count, and accepts at the one named by `accept`.
class OrderProbe : public RasterImage {
 public:
  std::vector<std::string> calls;
  std::vector<uint32_t> busy;
  std::string accept;
  uint32_t rect[4] = {0, 0, 0, 0};

 protected:
  bool Seen(const char* what) {
    calls.push_back(what);
    busy.push_back(m_Busy.load());
    return accept == what;
  }
  bool ReadEXR(FILE*) override { return Seen("exr"); }
  bool ReadORF(FILE*) override { return Seen("orf"); }
  bool ReadTIFF(FILE*) override { return Seen("tif"); }
  bool ReadJPEG(FILE*) override { return Seen("jpg"); }
  bool ReadRectTIFF(FILE*, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) override {
    rect[0] = x0, rect[1] = y0, rect[2] = x1, rect[3] = y1;
    return Seen("rect tif");
  }
  bool ReadRectJPEG(FILE*, uint32_t, uint32_t, uint32_t, uint32_t) override { return Seen("rect jpg"); }
  bool PreReadEXR(FILE*) override { return Seen("pre exr"); }
  bool PreReadORF(FILE*) override { return Seen("pre orf"); }
  bool PreReadTIFF(FILE*) override { return Seen("pre tif"); }
  bool PreReadJPEG(FILE*) override { return Seen("pre jpg"); }
  bool WriteTIFF(FILE*) override { return Seen("write tif"); }
  bool WriteJPEG(FILE*) override { return Seen("write jpg"); }
  bool WriteEXR(FILE*) override { return Seen("write exr"); }
};

using Calls = std::vector<std::string>;

}  // namespace

// Whole reads offer the file to OpenEXR, ORF, TIFF and JPEG in this order, rectangles to TIFF
// and JPEG, header-only reads to OpenEXR, TIFF and JPEG (never ORF); the first that accepts
// ends the search. The readers run at the path level's and the open file's counts.
TEST(FrontEnd, ReaderOrderAndWriterByKey) {
  TempDir dir;
  WriteBytes(dir.File("any"), {1, 2, 3, 4});
  const std::string any = dir.File("any");
  {
    OrderProbe im;
    EXPECT_EQ(im.Read(any.c_str()), RasterImageResult::NoFormat);
    EXPECT_EQ(im.calls, (Calls{"exr", "orf", "tif", "jpg"}));
    EXPECT_EQ(im.busy, (std::vector<uint32_t>{2, 2, 2, 2}));
    EXPECT_EQ(im.m_Busy.load(), 0u);
  }
  {
    OrderProbe im;
    im.accept = "orf";
    EXPECT_EQ(im.Read(W(any).c_str()), RasterImageResult::Ok);
    EXPECT_EQ(im.calls, (Calls{"exr", "orf"}));
    EXPECT_STREQ(im.GetName(), W(any).c_str());
  }
  {
    OrderProbe im;
    EXPECT_EQ(im.Read(any.c_str(), 1, 2, 3, 4), RasterImageResult::NoFormat);
    EXPECT_EQ(im.calls, (Calls{"rect tif", "rect jpg"}));
    EXPECT_EQ(im.busy, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(std::vector<uint32_t>(im.rect, im.rect + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
  }
  {
    OrderProbe im;
    EXPECT_EQ(im.PreRead(any.c_str()), RasterImageResult::NoFormat);
    EXPECT_EQ(im.calls, (Calls{"pre exr", "pre tif", "pre jpg"}));
    EXPECT_EQ(im.busy, (std::vector<uint32_t>{1, 1, 1}));
    OrderProbe pre;
    pre.accept = "pre tif";
    EXPECT_EQ(pre.PreRead(W(any).c_str()), RasterImageResult::Ok);
    EXPECT_EQ(pre.calls, (Calls{"pre exr", "pre tif"}));
    EXPECT_STREQ(pre.GetName(), W(any).c_str());
  }
  // Writing: the key picks the one writer (any key but "jpg", "exr" and "tga" is TIFF).
  struct Case {
    const char* key;
    const char* writer;
  } cases[] = {{"tif", "write tif"}, {"bmp", "write tif"}, {"", "write tif"}, {"jpg", "write jpg"},
               {"jpeg", "write tif"}, {"exr", "write exr"}, {"tga", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (bool wide : {false, true}) {
      OrderProbe im;
      im.Create(2, 2, Colormodel::GREY8);
      im.accept = c.writer ? c.writer : "";
      const std::string out = dir.File(std::string("w_") + c.key);
      const uint64_t r = wide ? im.Write(W(out).c_str(), W(c.key).c_str()) : im.Write(out.c_str(), c.key);
      EXPECT_EQ(r, c.writer ? RasterImageResult::Ok : RasterImageResult::WriterFailed);
      EXPECT_EQ(im.calls, c.writer ? Calls{c.writer} : Calls{});
      if (c.writer) {
        EXPECT_EQ(im.busy, (std::vector<uint32_t>{1}));
      }
      EXPECT_EQ(im.m_Busy.load(), 0u);
    }
  }
}

// Writing through a symbolic link replaces the file the link leads to and keeps the link; a
// failed write leaves both as they were.
TEST(FrontEnd, WritingThroughASymbolicLinkReplacesTheLinkedFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("real"));
  RasterImage old;
  FillRamps(old, 6, 4);
  ASSERT_EQ(old.Write(dir.File("real/a.tif").c_str(), "tif"), RasterImageResult::Ok);
  std::filesystem::create_symlink("real/a.tif", dir.File("link.tif"));  // relative link
  RasterImage im;
  FillRamps(im, 9, 7);
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    const uint64_t r = wide ? im.Write(dir.WFile("link.tif").c_str(), L"tif")
                            : im.Write(dir.File("link.tif").c_str(), "tif");
    ASSERT_EQ(r, RasterImageResult::Ok);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.tif")));
    EXPECT_EQ(std::filesystem::read_symlink(dir.File("link.tif")), "real/a.tif");
    RasterImage back;
    ASSERT_EQ(back.Read(dir.File("real/a.tif").c_str()), RasterImageResult::Ok);
    EXPECT_EQ(back.GetWidth(), 9u);
    EXPECT_EQ(dir.Entries().size(), 2u);  // no temporary file left beside the link
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("real")),
                            std::filesystem::directory_iterator()),
              1);  // nor beside the linked file
    EXPECT_STREQ(im.GetName(), dir.WFile("link.tif").c_str());
  }
  // A failed write through the link: the linked file keeps its content.
  const std::vector<uint8_t> before = ReadBytes(dir.File("real/a.tif"));
  RasterImage argb;
  argb.Create(3, 3, Colormodel::ARGB8);
  EXPECT_EQ(argb.Write(dir.File("link.tif").c_str(), "jpg"), RasterImageResult::WriterFailed);
  EXPECT_EQ(ReadBytes(dir.File("real/a.tif")), before);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.tif")));
  // A link whose file does not exist yet: the file is made where the link points.
  std::filesystem::create_symlink(dir.File("real/new.jpg"), dir.File("dangling.jpg"));
  ASSERT_EQ(im.Write(dir.File("dangling.jpg").c_str(), "jpg"), RasterImageResult::Ok);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("dangling.jpg")));
  RasterImage made;
  ASSERT_EQ(made.Read(dir.File("real/new.jpg").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(made.GetWidth(), 9u);
  // An unloaded image read through the link, written back through it.
  RasterImage unloaded;
  ASSERT_EQ(unloaded.PreRead(dir.File("link.tif").c_str()), RasterImageResult::Ok);
  ASSERT_EQ(unloaded.Write(unloaded.GetName(), L"tif"), RasterImageResult::Ok);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.tif")));
  RasterImage again;
  ASSERT_EQ(again.Read(dir.File("real/a.tif").c_str()), RasterImageResult::Ok);
  EXPECT_EQ(again.GetWidth(), 9u);
  EXPECT_EQ(again.GetPixelARGB8(int32_t(4), int32_t(3)).g, im.GetPixelARGB8(int32_t(4), int32_t(3)).g);
}
