// The response-curve commands: "-sample", "-createcrc", "-unifycrc" and the point sorts. The
// calibration files are checked with xmllint (well-formed, point counts by XPath).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Text.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/CurveTools.h"
#include "ShotConverter/ShotConverter.h"
#include "TARVENcalib/TarvenCalib.h"
#include "TestSupport.h"

using namespace sctest;

namespace {

// xmllint's answer to an XPath expression on a file ("" when the file is not well-formed).
std::string XPath(const std::string& path, const std::string& expression) {
  std::string out = ToolOutput({"/usr/bin/xmllint", "--xpath", expression, path});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> SeriesArgs(const std::string& command, const std::string& tmc,
                                    const std::vector<std::string>& images, const std::vector<std::string>& times) {
  std::vector<std::string> args = {command, "-tmc", tmc};
  for (size_t i = 0; i < images.size(); ++i) {
    args.insert(args.end(), {"-i", images[i]});
    if (i < times.size()) args.insert(args.end(), {"-t", times[i]});
  }
  for (size_t i = images.size(); i < times.size(); ++i) args.insert(args.end(), {"-t", times[i]});
  return args;
}

TEST(ShotCurveSorts, StableByLevel) {
  double ins[] = {5, 1, 3, 1, 5, 0, 3, 2, 1};
  double outs[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  SortLutPoints(ins, outs, 9);
  const double sortedIns[] = {0, 1, 1, 1, 2, 3, 3, 5, 5};
  const double sortedOuts[] = {5, 1, 3, 8, 7, 2, 6, 0, 4};  // equal levels keep their order
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(ins[i], sortedIns[i]) << i;
    EXPECT_EQ(outs[i], sortedOuts[i]) << i;
  }
  // Every length up to a few runs, against std::stable_sort.
  for (unsigned n = 0; n < 40; ++n) {
    std::vector<double> a(n), b(n);
    for (unsigned i = 0; i < n; ++i) {
      a[i] = double((i * 7919) % 11);
      b[i] = i;
    }
    std::vector<std::pair<double, double>> expected;
    for (unsigned i = 0; i < n; ++i) expected.push_back({a[i], b[i]});
    std::stable_sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.first < y.first; });
    SortLutPoints(a.data(), b.data(), n);
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(std::make_pair(a[i], b[i]), expected[i]) << n;
    MergeSortDoubles(b.data(), n);
    EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  }
}

class ShotCurves : public testing::Test {
 protected:
  TempDir dir;
};

// "-sample": 64 sample sets per channel, each with one entry per photo {time, value}.
TEST_F(ShotCurves, SampleSets) {
  const auto images = WriteSeries(dir, "s", 96, 64, {10, 40});
  const std::string tmc = dir.File("c.tmc");
  const ProgramRun run = RunConverter(SeriesArgs("-sample", tmc, images, {"10", "40"}));
  EXPECT_EQ(run.exitCode, 0);
  for (const char* channel : {"SAMPLE_Red", "SAMPLE_Green", "SAMPLE_Blue"}) {
    EXPECT_EQ(XPath(tmc, std::string("count(//") + channel + ")"), "64") << channel;
    EXPECT_EQ(XPath(tmc, std::string("count(//") + channel + "[count(entry)=2])"), "64");
    EXPECT_EQ(XPath(tmc, std::string("count(//") + channel + "/entry[1][@exposure='10.000000'])"), "64");
    EXPECT_EQ(XPath(tmc, std::string("count(//") + channel + "/entry[2][@exposure='40.000000'])"), "64");
  }
  // The brighter photo never has the lower value at a sample.
  EXPECT_EQ(XPath(tmc, "count(//SAMPLE_Red[entry[1]/@value > entry[2]/@value])"), "0");
  const std::string log = RunInProcess(SeriesArgs("-sample", tmc, images, {"10", "40", "-v"}));
  EXPECT_NE(log.find("WARNING: Only two images specified. Results may be inaccurate.\n"), std::string::npos);
  EXPECT_NE(log.find("Appending to " + tmc + ".\n"), std::string::npos) << log;
  EXPECT_EQ(XPath(tmc, "count(//SAMPLE_Red)"), "128");  // the second run's sets follow the first's
}

// "-createcrc" on an 8-bit series: 256 points per channel, levels 0..255, equal channels, and
// the solved curve is log2 of the inverse response (z = 255 (E t)^(1/2.2)).
TEST_F(ShotCurves, CreateCrcWritesTheCurve) {
  const auto images = WriteSeries(dir, "s", 160, 120, {2.5, 10, 40});
  const std::string tmc = dir.File("c.tmc");
  const ProgramRun run = RunConverter(SeriesArgs("-createcrc", tmc, images, {"2.5", "10", "40"}));
  EXPECT_EQ(run.exitCode, 0);
  for (const char* channel : {"LUT_Red", "LUT_Green", "LUT_Blue"}) {
    EXPECT_EQ(XPath(tmc, std::string("count(//") + channel + "/entry)"), "256") << channel;
    EXPECT_EQ(XPath(tmc, std::string("string(//") + channel + "/entry[256]/@in)"), "255.000000");
  }
  CTarvenCalib document;
  ASSERT_TRUE(document.Load(platform::Utf8ToWide(tmc).c_str()));
  auto* section = dynamic_cast<CSectionCameraResponseCurve*>(document.GetSectionByName(L"CAMERA_RESPONSE_CURVE", 1));
  ASSERT_NE(section, nullptr);
  std::vector<double> ins[3], outs[3];
  for (int c = 0; c < 3; ++c) ReadCurvePoints(*section, kChannelCodes[c], ins[c], outs[c]);
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
  for (int z = 60; z <= 220; z += 20) {
    const double expected = 2.2 * std::log2(z / 127.0);  // relative to level 127
    EXPECT_NEAR(outs[0][z] - outs[0][127], expected, 0.15) << z;
  }

}

// A file whose edition allows one response-curve section gets the new curve in place of the
// one it holds, never a second set of points for the same levels.
TEST_F(ShotCurves, WritingAgainReplacesTheCurve) {
  const std::wstring path = platform::Utf8ToWide(dir.File("metric.tmc"));
  ASSERT_TRUE(WriteText(dir.File("metric.tmc"), CalibFile("<META revision=\"1\"><date/></META>", "TARVENmetric")));
  std::vector<double> curve(256);
  for (int round = 1; round <= 2; ++round) {
    for (int v = 0; v < 256; ++v) curve[size_t(v)] = v * round;
    CTarvenCalib document;
    CSectionCameraResponseCurve* section = nullptr;
    SetVerbose(true);
    const std::string log = CaptureStdout([&] { section = OpenCurveSection(document, path.c_str()); });
    SetVerbose(false);
    EXPECT_EQ(log.rfind("Appending to ", 0), 0u) << log;
    ASSERT_NE(section, nullptr);
    for (uint8_t channel : kChannelCodes) ASSERT_TRUE(WriteCurve(*section, channel, curve.data(), 256));
    ASSERT_TRUE(SaveCalibration(document, path.c_str()));
  }
  const std::string file = dir.File("metric.tmc");
  EXPECT_EQ(XPath(file, "count(//CAMERA_RESPONSE_CURVE)"), "1");
  EXPECT_EQ(XPath(file, "count(//LUT_Red/entry)"), "256");
  EXPECT_EQ(XPath(file, "string(//LUT_Blue/entry[101]/@out)"), "200.000000");
  EXPECT_EQ(XPath(file, "count(/TARVEN_CALIB[@edition='TARVENmetric'])"), "1");
}

// The option checks and the refusals, with their messages; nothing is written.
TEST_F(ShotCurves, RefusalsSaveNothing) {
  const auto images = WriteSeries(dir, "s", 64, 48, {10, 20, 40});
  const std::string tmc = dir.File("c.tmc");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"no file", {"-createcrc", "-i", images[0]}, "No output file specified.\n"},
      {"zero ends the times", SeriesArgs("-createcrc", tmc, images, {"10", "0", "40"}), "Too few exposure time values.\n"},
      {"more times", SeriesArgs("-sample", tmc, {images[0], images[1]}, {"10", "20", "40"}), "Too few image files values.\n"},
      {"sample without times", SeriesArgs("-sample", tmc, images, {}), "Too few exposure time values.\n"},
      {"negative time", SeriesArgs("-createcrc", tmc, images, {"10", "-20", "40"}), "Invalid exposure time -20.\n"},
      {"no images", {"-createcrc", "-tmc", tmc}, "Too few images.\n"},
      // TIFF files carry no exposure time: without "-t" nothing can be solved.
      {"no exposure time at all", SeriesArgs("-createcrc", tmc, images, {}), "No exposure time for " + images[0] + ".\n"},
      {"unreadable image", SeriesArgs("-sample", tmc, {images[0], dir.File("missing.tif")}, {"10", "20"}),
       "Image could not be loaded. Operation Abort\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("-v");
    const std::string log = RunInProcess(args);
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("Done."), std::string::npos) << c.name;
    EXPECT_FALSE(FileExists(tmc)) << c.name;
  }
  // Photos of different sizes.
  const auto other = WriteSeries(dir, "o", 32, 48, {20});
  const std::string log = RunInProcess(SeriesArgs("-sample", tmc, {images[0], other[0]}, {"10", "20", "-v"}));
  EXPECT_NE(log.find("Images differ in size.\n"), std::string::npos) << log;
  std::vector<std::string> window = SeriesArgs("-createcrc", tmc, {images[0], other[0]}, {"10", "20"});
  window.insert(window.end(), {"-win", "100", "100", "400", "300", "-v"});
  EXPECT_NE(RunInProcess(window).find("Window defined: 100 100 400 300\nImages differ in size.\n"), std::string::npos);
  EXPECT_FALSE(FileExists(tmc));
}

// A file that cannot be written is reported, not "Done."; a missing file is created, under
// any name.
TEST_F(ShotCurves, SavingAndCreating) {
  const auto images = WriteSeries(dir, "s", 64, 48, {10, 40});
  const std::string unwritable = dir.File("missing-folder/c.tmc");
  const ProgramRun run = RunConverter(SeriesArgs("-sample", unwritable, images, {"10", "40"}));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "ShotConverter: Could not write " + unwritable + ": its folder does not exist.\n");

  const std::string fresh = dir.File("lens.xml");
  const std::string log = RunInProcess(SeriesArgs("-sample", fresh, images, {"10", "40", "-v"}));
  EXPECT_NE(log.find("Creating " + fresh + ".\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Done.\n"), std::string::npos) << log;
  EXPECT_EQ(XPath(fresh, "count(//SAMPLE_Red)"), "64");
}

// An existing calibration file that does not load is never replaced by a file holding only
// the new section: its lens model and curves would be lost. The refusal names the file and
// why; the file stays byte for byte.
TEST_F(ShotCurves, AnExistingFileThatDoesNotLoadIsKept) {
  const auto images = WriteSeries(dir, "s", 64, 48, {10, 20, 40});
  const std::string content = CalibFile("<OPTIC_MODEL revision=\"1\"/>" + CurveSection([](int v) { return v; }));
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"CAM.TMC", content, "the calibration library reads only files whose name contains \".tmc\" (in lower case)"},
      {"lens.xml", content, "the calibration library reads only files whose name contains \".tmc\" (in lower case)"},
      {"cut.tmc", content.substr(0, content.size() / 2),
       "it is not a calibration file that loads (damaged XML or a section that does not read)"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.File(c.name);
    ASSERT_TRUE(WriteText(file, c.text));
    for (const std::vector<std::string>& args :
         {SeriesArgs("-sample", file, images, {"10", "20", "40"}), SeriesArgs("-createcrc", file, images, {"10", "20", "40"}),
          std::vector<std::string>{"-unifycrc", "-tmc", file, "-i", file}}) {
      const ProgramRun run = RunConverter(args);
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_NE(run.err.find("ShotConverter: Could not read " + file + ": " + c.why + ". It is not replaced.\n"),
                std::string::npos)
          << args[0] << "\n" << run.err;
      EXPECT_EQ(ReadText(file), c.text) << c.name << " " << args[0];
    }
  }
}

// A calibration file with bytes behind its closing root element (a stray "x", a NUL, "<a/>",
// or what "-target -o cam.tmc" appends to it) lost its blue curve in the reader while the
// load succeeded: "-sample" then saved the file without it, "-unifycrc" wrote no blue curve
// and "-createhdr" said the file had no blue points. Such a file is now refused, named with
// the reason, and kept byte for byte; a command that reads it never drops a curve
// (xmllint counts them).
TEST_F(ShotCurves, BytesBehindTheFileNeverCostACurve) {
  const auto images = WriteSeries(dir, "s", 64, 48, {10, 20, 40});
  // A device's file as "-createcrc" leaves it: its META section, then the response curve.
  // Where the reader met the bytes behind the root depended on the file's length; with this
  // serial number it met them inside the blue curve.
  const std::string base = dir.File("cam.tmc");
  ASSERT_TRUE(WriteText(base, CalibFile("<META revision=\"1\"><library_version major=\"1\" minor=\"0\"/>"
                                        "<date day=\"01\" month=\"02\" year=\"2020\"/><device serial=\"S" +
                                        std::string(100, '1') + "\"/></META>" +
                                        CurveSection([](int v) { return std::log2(v + 1.0) - 4; }))));
  const std::string real = ReadText(base);
  for (const char* channel : {"LUT_Red", "LUT_Green", "LUT_Blue"})
    ASSERT_EQ(XPath(base, std::string("count(//") + channel + "/entry)"), "256");
  // What "-target" appends to its results file, appended to a copy of the calibration file.
  const std::string targeted = dir.File("targeted.tmc");
  ASSERT_TRUE(WriteText(targeted, real));
  RunConverter({"-target", "-i", images[2], "-o", targeted});
  ASSERT_GT(ReadText(targeted).size(), real.size());
  const std::string tails[] = {"x", std::string(1, '\0'), "<a/>", ReadText(targeted).substr(real.size())};
  int tail = 0;
  for (const std::string& bytes : tails) {
    const std::string name = "tail" + std::to_string(tail++) + ".tmc";
    const std::string file = dir.File(name), original = real + bytes;
    ASSERT_TRUE(WriteText(file, original));
    // Every curve is still in the file afterwards, or the file was refused and is as it was.
    auto whole = [&](const std::string& path, const std::string& what) {
      for (const char* channel : {"LUT_Red", "LUT_Green", "LUT_Blue"})
        EXPECT_EQ(XPath(path, std::string("count(//") + channel + "/entry)"), "256") << name << " " << what << " " << channel;
    };
    const ProgramRun sample = RunConverter(SeriesArgs("-sample", file, images, {"10", "20", "40"}));
    if (ReadText(file) != original) whole(file, "-sample");
    EXPECT_NE(sample.err.find("Could not read " + file + ": it is not a calibration file that loads"), std::string::npos)
        << name << "\n" << sample.err;
    EXPECT_EQ(ReadText(file), original) << name;

    const std::string unified = dir.File("unified-" + name);
    const ProgramRun unify = RunConverter({"-unifycrc", "-tmc", unified, "-i", file});
    if (FileExists(unified)) whole(unified, "-unifycrc");
    EXPECT_NE(unify.err.find("Could not read the source " + file), std::string::npos) << name << "\n" << unify.err;

    const std::string exr = dir.File("hdr-" + name + ".exr");
    const ProgramRun hdr = RunConverter({"-createhdr", "-tmc", file, "-i", images[0], "-t", "10", "-i", images[1], "-t",
                                         "20", "-i", images[2], "-t", "40", "-exr", exr});
    EXPECT_EQ(hdr.err.find("points"), std::string::npos) << name << "\n" << hdr.err;
    EXPECT_NE(hdr.err.find("Could not read the calibration file " + file + ": it is not a calibration file that loads"),
              std::string::npos)
        << name << "\n" << hdr.err;
    EXPECT_FALSE(FileExists(exr)) << name;
  }
}

// A save never drops what the file holds: the document to be saved must still hold every
// section of the file as it is now (by element name and count), every channel's curve and at
// least as many sample sets. A file that changed since it was read, or a document that lost a
// curve, is not replaced; the error line says what would be lost.
TEST_F(ShotCurves, SavingNeverDropsWhatTheFileHolds) {
  const std::string file = dir.File("held.tmc");
  const std::wstring path = platform::Utf8ToWide(file);
  const std::string meta = "<META revision=\"1\"><date/></META>";
  const std::string curve = CurveSection([](int v) { return v * 0.5; });
  const std::string sets = "<SAMPLE_Red><entry value=\"1\" exposure=\"2\"/></SAMPLE_Red>";
  const std::string held = CalibFile(meta + curve + "<CUSTOM a=\"1\"><b/></CUSTOM>");
  std::string curveWithSet = curve;
  curveWithSet.insert(curveWithSet.find("</CAMERA_RESPONSE_CURVE>"), sets);
  struct Case {
    const char* name;
    std::string changedFile;  // what the file holds by the time of the save ("" unchanged)
    bool dropBlue;            // the document lost its blue curve
    std::string lost;         // "" when the save goes through
  };
  const Case cases[] = {
      {"unchanged", "", false, ""},
      {"a section came", CalibFile(meta + curve + "<CUSTOM a=\"1\"><b/></CUSTOM><OPTIC_MODEL revision=\"1\" external=\"l.lns\"/>"),
       false, "saving would lose its section OPTIC_MODEL"},
      {"a sample set came", CalibFile(meta + curveWithSet + "<CUSTOM a=\"1\"><b/></CUSTOM>"), false,
       "saving would lose the RED sample sets of its response curve"},
      {"the blue curve went", "", true, "saving would lose the BLUE curve of its response curve"},
      {"damaged meanwhile", held.substr(0, held.size() / 2), false,
       "the file does not load any more (it is not a calibration file that loads"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteText(file, held));
    CTarvenCalib document;
    ASSERT_TRUE(document.Load(path.c_str()));
    auto* section = dynamic_cast<CSectionCameraResponseCurve*>(document.GetSectionByName(L"CAMERA_RESPONSE_CURVE", 1));
    ASSERT_NE(section, nullptr);
    section->AddSAMPLEPoint(2)->AddEntry({10.0, 20.0});
    if (c.dropBlue) {
      section->m_pLutBlue->DeleteAllNext();
      delete section->m_pLutBlue;
      section->m_pLutBlue = nullptr;
    }
    if (!c.changedFile.empty()) ASSERT_TRUE(WriteText(file, c.changedFile));
    const std::string before = ReadText(file);
    std::string errors;
    bool saved = false;
    CaptureStdout([&] { saved = SaveCalibration(document, path.c_str()); }, &errors);
    EXPECT_EQ(saved, c.lost.empty()) << c.name;
    if (c.lost.empty()) {
      EXPECT_EQ(XPath(file, "count(//SAMPLE_Green)"), "1") << c.name;
      EXPECT_EQ(XPath(file, "count(//LUT_Blue/entry)"), "256") << c.name;
      EXPECT_EQ(XPath(file, "count(//CUSTOM/b)"), "1") << c.name;
    } else {
      EXPECT_EQ(ReadText(file), before) << c.name;
      EXPECT_NE(errors.find("ShotConverter: Could not save " + file + ": " + c.lost), std::string::npos)
          << c.name << "\n" << errors;
      EXPECT_NE(errors.find("It is not replaced.\n"), std::string::npos) << c.name;
    }
  }
}

// A calibration file is read only from a regular file (the platform's opening rule), under
// any name: a named pipe called x.tmc ended all five commands that read calibration files
// only when a writer came (never), and a link z.tmc to /dev/zero was read up to 2 GB before
// it was refused. Both are refused at once, with the reason, and nothing is written.
TEST_F(ShotCurves, CalibrationFilesMustBeRegularFiles) {
  const auto images = WriteSeries(dir, "s", 64, 48, {10, 20});
  const std::string pipe = dir.File("x.tmc"), zero = dir.File("z.tmc");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string source = dir.File("source.tmc");
  ASSERT_TRUE(WriteText(source, CalibFile(CurveSection([](int v) { return v; }))));
  const std::string out = dir.File("out.tif");
  for (const std::string& calibration : {pipe, zero}) {
    const std::vector<std::vector<std::string>> commands = {
        SeriesArgs("-sample", calibration, images, {"10", "20"}),
        SeriesArgs("-createcrc", calibration, images, {"10", "20"}),
        {"-unifycrc", "-tmc", calibration, "-i", source},
        {"-createhdr", "-tmc", calibration, "-i", images[0], "-t", "10", "-i", images[1], "-t", "20", "-tiff", out},
        {"-rectdistort", "-tmc", calibration, "-i", images[0], "-o", out},
    };
    for (const std::vector<std::string>& args : commands) {
      const ProgramRun run = RunConverterWithin(args, 60000);
      EXPECT_FALSE(run.timedOut) << args[0] << " " << calibration;
      EXPECT_NE(run.err.find(calibration + ": it is not a regular file (a pipe, device or socket)"), std::string::npos)
          << args[0] << " " << calibration << "\n" << run.err;
      EXPECT_FALSE(FileExists(out)) << args[0];
    }
  }
  // Nothing was read from /dev/zero: no run grew to a gigabyte.
  struct rusage usage {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024L) << "peak kilobytes of a run";
}

// Names are bytes: calibration files, photos and outputs whose names are not UTF-8 are read
// and written under their own names.
TEST_F(ShotCurves, NamesThatAreNotUtf8) {
  const auto images = WriteSeries(dir, "caf\xe9", 64, 48, {10, 20, 40});
  const std::string tmc = dir.File("caf\xe9.tmc"), exr = dir.File("caf\xe9.exr");
  ASSERT_TRUE(WriteText(tmc, CalibFile(CurveSection([](int v) { return std::log2(v + 1.0) - 4; }))));
  ASSERT_EQ(RunConverter(SeriesArgs("-sample", tmc, images, {"10", "20", "40"})).err, "");
  EXPECT_EQ(XPath(tmc, "count(//SAMPLE_Blue)"), "64");
  EXPECT_EQ(XPath(tmc, "count(//LUT_Blue/entry)"), "256");
  const ProgramRun hdr = RunConverter({"-createhdr", "-tmc", tmc, "-i", images[0], "-t", "10", "-i", images[1], "-t",
                                       "20", "-i", images[2], "-t", "40", "-exr", exr});
  EXPECT_EQ(hdr.err, "");
  EXPECT_NE(ToolOutput({"/usr/bin/exrheader", exr}).find("dataWindow (type box2i): (0 0) - (63 47)"), std::string::npos);
}

// 16-bit photos as RGB16 TIFF: the series of WriteSeries at 16 bits.
std::vector<std::string> WriteSeries16(const TempDir& dir, uint32_t width, uint32_t height, const std::vector<double>& times) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < times.size(); ++i) {
    RasterImage image;
    if (image.Create(width, height, Colormodel::RGB16) != 0) return {};
    std::vector<pixel_argb16> row(width);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const double e = -8.0 * (0.7 * x / width + 0.3 * y / height);
        const double z = 65535.0 * std::pow(std::min(std::exp2(e) * times[i] / 10.0, 1.0), 1 / 2.2);
        const auto v = uint16_t(std::lround(z));
        row[x] = {v, v, v, 65535};
      }
      image.SetHLine(row.data(), 0, int32_t(width) - 1, int32_t(y));
    }
    paths.push_back(dir.File("w" + std::to_string(i) + ".tif"));
    if (image.Write(paths.back().c_str(), "tif") != 0) return {};
  }
  return paths;
}

// "-win" must meet the picture: a window beside it would sample reflected coordinates.
TEST_F(ShotCurves, WindowOutsideThePictureIsRefused) {
  const auto images = WriteSeries16(dir, 120, 80, {2.5, 10, 40});
  ASSERT_EQ(images.size(), 3u);
  const std::string tmc = dir.File("c.tmc");
  for (const std::vector<std::string>& window :
       {std::vector<std::string>{"5000", "5000", "0", "0"}, {"120", "0", "10", "10"}, {"0", "80", "0", "0"},
        {"-10", "0", "50", "50"}, {"10", "10", "-5", "20"}}) {
    std::vector<std::string> args = SeriesArgs("-createcrc", tmc, images, {"2.5", "10", "40"});
    args.push_back("-win");
    args.insert(args.end(), window.begin(), window.end());
    const ProgramRun run = RunConverter(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "ShotConverter: The window " + window[0] + " " + window[1] + " " + window[2] + " " + window[3] +
                           " (left top width height) does not meet the 120 x 80 photos.\n");
    EXPECT_FALSE(FileExists(tmc)) << window[0];
  }
}

// "-unifycrc": the median of every source curve at each level; all sections take part; a
// channel without any curve is skipped.
TEST_F(ShotCurves, UnifyTakesTheMedian) {
  auto source = [&](const std::string& name, std::vector<double> values, bool withBlue = true) {
    std::string sections;
    for (double value : values) {
      std::string section = CurveSection([value](int) { return value; });
      if (!withBlue) {
        const size_t a = section.find("<LUT_Blue>"), b = section.find("</LUT_Blue>") + 11;
        section.erase(a, b - a);
      }
      sections += section;
    }
    WriteText(dir.File(name), CalibFile(sections));
    return dir.File(name);
  };
  const std::string a = source("a.tmc", {1.0}), b = source("b.tmc", {2.0}), c = source("c.tmc", {5.0});
  const std::string out = dir.File("out.tmc");
  ASSERT_EQ(RunConverter({"-unifycrc", "-i", a, "-i", b, "-i", c, "-tmc", out}).exitCode, 0);
  EXPECT_EQ(XPath(out, "count(//LUT_Green/entry)"), "256");
  EXPECT_EQ(XPath(out, "count(//LUT_Green/entry[@out='2.000000'])"), "256");

  // Four curves (one source holds two sections): the upper of the two middle values.
  const std::string d = source("d.tmc", {3.0, 1.0});
  const std::string out4 = dir.File("out4.tmc");
  RunInProcess({"-unifycrc", "-i", d, "-i", b, "-i", c, "-tmc", out4});
  EXPECT_EQ(XPath(out4, "count(//LUT_Red/entry[@out='3.000000'])"), "256");

  // No source has a blue curve: the channel is skipped with a message.
  const std::string e = source("e.tmc", {4.0}, false);
  const std::string out5 = dir.File("out5.tmc");
  const std::string log = RunInProcess({"-unifycrc", "-i", e, "-i", dir.File("missing.tmc"), "-tmc", out5, "-v"});
  EXPECT_NE(log.find("Loading source file " + dir.File("missing.tmc") + "\n"), std::string::npos);
  EXPECT_NE(log.find("No BLUE curve in the source files. Skipping the channel.\n"), std::string::npos) << log;
  EXPECT_EQ(XPath(out5, "count(//LUT_Red/entry[@out='4.000000'])"), "256");
  EXPECT_EQ(XPath(out5, "count(//LUT_Blue/entry)"), "0");
  EXPECT_NE(RunInProcess({"-unifycrc", "-i", a, "-v"}).find("No output file specified.\n"), std::string::npos);
}

}  // namespace
