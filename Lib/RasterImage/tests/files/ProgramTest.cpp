// The image files as users meet them: the programs run as separate processes on hostile
// files (ShotConverter -convert and -small) and on a named pipe as target (ScanPrep's
// remission image as OpenEXR).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "Platform/Event.h"
#include "SynthCapture/SynthCapture.h"

using namespace filetest;

namespace {

struct ProgramRun {
  int exitCode = -1;
  bool ended = false;
  std::string out;  // standard output and error
  double seconds = 0;
};

// Runs a program of the build for at most `limit` seconds (then kills it).
ProgramRun RunProgram(const std::vector<std::string>& argv, double limit) {
  ProgramRun run;
  platform::Process process;
  platform::ProcessOptions options;
  options.stderrToStdout = true;
  const auto start = std::chrono::steady_clock::now();
  if (!process.Start(argv, options)) return run;
  for (;;) {
    process.ReadStdout(run.out);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (process.Wait(50, &run.exitCode)) {
      process.ReadStdout(run.out);
      run.ended = true;
      return run;
    }
    if (run.seconds > limit) {
      process.Kill();
      process.Wait(platform::kInfinite);
      return run;
    }
  }
}

// The largest resident size of the children reaped so far, in MiB.
long LargestChildMiB() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss / 1024;
}

std::string Program(const char* name) { return std::string(TARVEN_BIN_DIR) + "/" + name; }

// The command line that runs argv with no single allocation above `megabytes`: in sanitizer
// builds through the sanitizer's own limit (the programs are built with it; an allocation
// beyond it ends the run with the sanitizer's report, or fails when `fail` is set), elsewhere
// under an address-space limit of the process, which such an allocation cannot meet either.
std::vector<std::string> WithAllocationLimit(std::vector<std::string> argv, unsigned megabytes, bool fail) {
#if defined(__SANITIZE_ADDRESS__)
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(inherited ? inherited : "") + (inherited && *inherited ? ":" : "") +
                        "max_allocation_size_mb=" + std::to_string(megabytes) +
                        ":allocator_may_return_null=" + (fail ? "1" : "0");
  argv.insert(argv.begin(), {"/usr/bin/env", "ASAN_OPTIONS=" + options});
#else
  (void)fail;
  argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string((megabytes + 256ull) << 20), "--"});
#endif
  return argv;
}

// ImageMagick's samples of a file at 16 bits, rounded to 8 (v / 257).
std::vector<uint8_t> MagickSamples8(const std::string& convert, const std::string& path, const char* layout) {
  std::string wide;
  RunTool({convert, path, "-depth", "16", layout}, &wide);
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < wide.size(); i += 2)
    out.push_back(uint8_t((uint8_t(wide[i]) + 256u * uint8_t(wide[i + 1]) + 128) / 257));
  return out;
}

}  // namespace

// Files of a few hundred bytes that claim pictures of gigabytes: OpenEXR scan lines 20,000,000
// and 201,326,592 pixels wide whose chunks unpack to 16 bytes (made by the script of the
// tests), and an arithmetic JPEG claiming 43,537 x 20,000 pixels. The converter used to read
// them for seconds to minutes with up to 9 GB; now every read fails at once, "-convert"
// writes nothing and "-small" its black placeholder, and no run needs much memory.
TEST(ImageFilesProgram, ClaimsThatFilesCannotHoldCostNothing) {
  REQUIRE_TOOL(python, "python3");
  REQUIRE_TOOL(cjpeg, "cjpeg");
  TempDir dir;
  std::vector<std::string> sources;
  for (const char* c : {"wide-zips", "wide-zip"}) {
    sources.push_back(dir.File(std::string(c) + ".exr"));
    ASSERT_EQ(RunTool({python, std::string(TARVEN_TEST_DATA_DIR) + "/exr_chunks.py", c, sources.back()}), 0);
  }
  RasterImage ramp;
  FillRamps(ramp, 48, 40);
  WritePnm(dir.File("ramp.pnm"), ToPnm(ramp));
  ASSERT_EQ(RunTool({cjpeg, "-arithmetic", "-outfile", dir.File("small.jpg"), dir.File("ramp.pnm")}), 0);
  std::vector<uint8_t> jpeg = ReadBytes(dir.File("small.jpg"));
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC9) {  // the frame header: height, width
      const uint8_t size[4] = {20000 >> 8, 20000 & 0xFF, 43537 >> 8, 43537 & 0xFF};
      std::memcpy(&jpeg[i + 5], size, 4);
      break;
    }
  sources.push_back(dir.File("claim.jpg"));
  WriteBytes(sources.back(), jpeg);

  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    const ProgramRun convert = RunProgram({Program("ShotConverter"), "-convert", source, dir.File("out.tif")}, 120);
    ASSERT_TRUE(convert.ended) << "still reading after " << convert.seconds << " s";
    EXPECT_EQ(convert.exitCode, 0) << convert.out;
    // No stray line of libjpeg's (the parameters of the last scan header it traced).
    EXPECT_EQ(convert.out.find("Ss="), std::string::npos) << convert.out;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.tif")));
    const ProgramRun small = RunProgram({Program("ShotConverter"), "-small", source, dir.File("out.jpg")}, 120);
    ASSERT_TRUE(small.ended) << "still reading after " << small.seconds << " s";
    EXPECT_EQ(small.exitCode, 0) << small.out;
    RasterImage preview;
    ASSERT_EQ(preview.Read(dir.File("out.jpg").c_str()), RasterImageResult::Ok);
    EXPECT_EQ(preview.GetWidth(), 4u);
    std::filesystem::remove(dir.File("out.jpg"));
  }
  EXPECT_LT(LargestChildMiB(), 512) << "MiB at most in one run";
}

// The remission image written as OpenEXR into a named pipe: the write fails with ScanPrep's
// message for a file it cannot write, and nothing goes into the pipe. (The run used to end
// "successfully" with a file whose offset table was all zeros, which no reader takes.)
TEST(ImageFilesProgram, ScanPrepRemissionAsOpenExrIntoAPipeFails) {
  TempDir dir;
  synthcapture::Options o;
  o.profiles = 80;
  synthcapture::Result capture;
  std::string error;
  ASSERT_TRUE(synthcapture::WriteCapture(o, dir.path, "scan", capture, error)) << error;
  const std::string pipe = dir.File("fifo.exr");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::atomic<bool> ended{false};
  std::string got;
  std::thread drain([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(reader, buffer, sizeof buffer);
      if (n > 0)
        got.append(buffer, size_t(n));
      else if (n == 0 && ended)
        return;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const ProgramRun run = RunProgram({Program("ScanPrep"), "laser=" + capture.laserTagged, "gear=" + capture.gearTagged,
                              "calib=" + capture.calibration, "rem=" + pipe},
                             300);
  ended = true;
  drain.join();
  close(reader);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("Writing out " + pipe + " to Disk\nERROR: Unable to write file: " + pipe + " ("),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(got.empty()) << got.size() << " bytes went into the pipe";
  struct stat st {};
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Small PNG and TIFF files whose headers claim pictures of 300 MB to 1.2 GB over data for a row,
// one Adam7 pass or a few bytes per strip: "-small" writes its placeholder, "-convert" nothing,
// and "-singleimage" fails, each without ever asking for the claimed picture (no allocation
// above 256 MB) and saying that no reader takes the file, not that memory ran out. The
// platform's decoders used to reserve the whole picture first.
TEST(ImageFilesProgram, PngAndTiffClaimsFailWithoutTheirPictureReserved) {
  REQUIRE_TOOL(python, "python3");
  TempDir dir;
  ASSERT_EQ(RunTool({python, std::string(TARVEN_SOURCE_DIR) + "/Lib/Platform/tests/data/picture_claims.py", dir.path}), 0);
  for (const char* name : {"claim.png", "claim-interlaced.png", "claim.tif"}) {
    SCOPED_TRACE(name);
    const std::string source = dir.File(name);
    const ProgramRun small =
        RunProgram(WithAllocationLimit({Program("ShotConverter"), "-small", source, dir.File("out.jpg")}, 256, false), 120);
    ASSERT_TRUE(small.ended);
    EXPECT_EQ(small.exitCode, 0) << small.out;
    EXPECT_NE(small.out.find("Could not read " + source + ": no reader takes its content"), std::string::npos)
        << small.out;
    const ProgramRun convert =
        RunProgram(WithAllocationLimit({Program("ShotConverter"), "-convert", source, dir.File("out.tif")}, 256, false), 120);
    ASSERT_TRUE(convert.ended);
    EXPECT_NE(convert.out.find("Could not read " + source + ": no reader takes its content"), std::string::npos)
        << convert.out;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.tif")));
    const ProgramRun single =
        RunProgram(WithAllocationLimit({Program("ScanPrep"), "-singleimage", "source=" + source}, 256, false), 120);
    ASSERT_TRUE(single.ended);
    EXPECT_EQ(single.exitCode, 1) << single.out;
    EXPECT_NE(single.out.find("Error loading source image file."), std::string::npos) << single.out;
    for (const ProgramRun* run : {&small, &convert, &single}) {
      EXPECT_EQ(run->out.find("Sanitizer"), std::string::npos) << run->out;
      EXPECT_EQ(run->out.find("memory ran out"), std::string::npos) << run->out;
    }
  }
  EXPECT_LT(LargestChildMiB(), 256);
}

// A whole picture of 432 MB (a grey PNG of 12000 x 12000 in 440 KB) read where no allocation
// above 64 MB succeeds: the photo could not be read because memory ran out, and the message
// says so (it used to say that no reader takes its content).
TEST(ImageFilesProgram, AReadThatRunsOutOfMemorySaysSo) {
  REQUIRE_TOOL(python, "python3");
  TempDir dir;
  ASSERT_EQ(RunTool({python, std::string(TARVEN_SOURCE_DIR) + "/Lib/Platform/tests/data/picture_claims.py", dir.path,
                     "large"}),
            0);
  const std::string source = dir.File("large.png");
  const ProgramRun run =
      RunProgram(WithAllocationLimit({Program("ShotConverter"), "-convert", source, dir.File("out.tif")}, 64, true), 120);
  ASSERT_TRUE(run.ended);
  EXPECT_NE(run.out.find("ShotConverter: Could not read " + source + ": memory ran out while reading it.\n"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.tif")));
}

// A 16-bit interlaced PNG (ImageMagick's) converts and previews to its pixels rounded to 8 bits,
// every row of them (even rows used to come out wrong, by up to 251), and loads through the
// panorama library, as a floating-point TIFF does; a 16-bit LZW TIFF converts to a 16-bit TIFF of the same samples (it used to
// become 8-bit), an RGBA LZW TIFF keeps its alpha and the colours under transparent pixels.
TEST(ImageFilesProgram, SixteenBitAndTransparentPicturesConvertToTheirPixels) {
  REQUIRE_TOOL(convert, "convert");
  REQUIRE_TOOL(tiffcp, "tiffcp");
  REQUIRE_TOOL(tiffinfo, "tiffinfo");
  TempDir dir;
  const std::string png = dir.File("i16.png");
  ASSERT_EQ(RunTool({convert, "-size", "61x47", "gradient:#102030-#f0e0d0", "-swirl", "90", "-depth", "16", "-interlace",
                     "PNG", "PNG48:" + png}),
            0);
  const std::vector<uint8_t> expected = MagickSamples8(convert, png, "rgb:-");
  ASSERT_EQ(expected.size(), 61u * 47 * 3);

  const ProgramRun conv = RunProgram({Program("ShotConverter"), "-convert", png, dir.File("i16.tif")}, 120);
  ASSERT_TRUE(conv.ended);
  std::string converted;
  ASSERT_EQ(RunTool({convert, dir.File("i16.tif"), "-depth", "8", "rgb:-"}, &converted), 0) << conv.out;
  EXPECT_EQ(std::vector<uint8_t>(converted.begin(), converted.end()), expected);

  const ProgramRun small = RunProgram({Program("ShotConverter"), "-small", png, dir.File("i16.jpg")}, 120);
  ASSERT_TRUE(small.ended);
  EXPECT_EQ(small.exitCode, 0) << small.out;
  std::string preview;
  ASSERT_EQ(RunTool({convert, dir.File("i16.jpg"), "-depth", "8", "rgb:-"}, &preview), 0);
  ASSERT_EQ(preview.size(), expected.size());
  int worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(int(uint8_t(preview[i])) - int(expected[i])));
  EXPECT_LE(worst, 8) << "JPEG of a smooth picture";

  // The panorama library loads it, and a 32-bit floating-point TIFF tile (an HDR exchange
  // format, which used to load as nothing).
  const std::string hdr = dir.File("float.tif");
  ASSERT_EQ(RunTool({convert, "-size", "50x20", "gradient:#204080-#ffe0c0", "-define", "quantum:format=floating-point",
                     "-depth", "32", "-compress", "Zip", hdr}),
            0);
  for (const auto& [source, size] : {std::pair<std::string, std::string>{png, "61x47"}, {hdr, "50x20"}}) {
    const ProgramRun single = RunProgram({Program("ScanPrep"), "-singleimage", "source=" + source}, 120);
    ASSERT_TRUE(single.ended);
    EXPECT_EQ(single.exitCode, 0) << single.out;
    EXPECT_NE(single.out.find("Image size: " + size), std::string::npos) << single.out;
  }

  // 16-bit RGB through LZW, and RGBA with transparent pixels through LZW.
  const std::string rgb16 = dir.File("rgb16.tif"), rgba = dir.File("rgba.tif");
  ASSERT_EQ(RunTool({convert, "-size", "40x30", "gradient:#000000-#ffffff", "-swirl", "60", "-depth", "16",
                     "-compress", "LZW", rgb16}),
            0);
  ASSERT_EQ(RunTool({convert, "-size", "40x30", "gradient:#ff8000-#0040ff", "(", "-size", "40x30", "gradient:black-white",
                     ")", "-alpha", "off", "-compose", "CopyOpacity", "-composite", "-depth", "8", "-compress", "LZW", rgba}),
            0);
  for (const auto& [source, layout, bits] : {std::tuple<std::string, const char*, const char*>{rgb16, "rgb:-", "16"},
                                            {rgba, "rgba:-", "8"}}) {
    SCOPED_TRACE(source);
    const std::string out = source + ".out.tif";
    const ProgramRun run = RunProgram({Program("ShotConverter"), "-convert", source, out}, 120);
    ASSERT_TRUE(run.ended);
    std::string info;
    ASSERT_EQ(RunTool({tiffinfo, out}, &info), 0) << run.out;
    EXPECT_NE(info.find(std::string("Bits/Sample: ") + bits), std::string::npos) << info;
    std::string before, after;
    ASSERT_EQ(RunTool({convert, source, "-depth", bits, layout}, &before), 0);
    ASSERT_EQ(RunTool({convert, out, "-depth", bits, layout}, &after), 0);
    EXPECT_EQ(after, before);
  }
}

// A TIFF written into a named pipe fails with the reason that the target is not a regular
// file (it used to say "the disk may be full"); nothing goes into the pipe.
TEST(ImageFilesProgram, ATiffIntoAPipeSaysItIsNoRegularFile) {
  TempDir dir;
  RasterImage ramp;
  FillRamps(ramp, 48, 40);
  ASSERT_EQ(ramp.Write(dir.File("in.jpg").c_str(), "jpg"), RasterImageResult::Ok);
  const std::string pipe = dir.File("fifo.tif");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const ProgramRun run = RunProgram({Program("ShotConverter"), "-convert", dir.File("in.jpg"), pipe}, 120);
  char byte;
  const ssize_t got = read(reader, &byte, 1);
  close(reader);
  ASSERT_TRUE(run.ended);
  EXPECT_NE(run.out.find("ShotConverter: Could not write " + pipe +
                         ": it is not a regular file (a pipe, device or socket), into which a TIFF file cannot be written.\n"),
            std::string::npos)
      << run.out;
  EXPECT_LE(got, 0) << "bytes went into the pipe";
}
