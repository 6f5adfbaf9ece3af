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
  EXPECT_NE(run.out.find("Writing out " + pipe + " to Disk\nERROR: Unable to write file.\n"), std::string::npos)
      << run.out;
  EXPECT_TRUE(got.empty()) << got.size() << " bytes went into the pipe";
  struct stat st {};
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
