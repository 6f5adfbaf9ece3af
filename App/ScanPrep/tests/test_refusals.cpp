// What ScanPrep refuses and how it says so, run as a program on synthetic captures with their
// default glitches: calibrations that cannot place the scanner, targets whose file names name
// no format, outputs that are none ("tpcout"), recordings without a point in range, and writes
// that fail, each with the file and the real reason.
#include "ScanPrep/Calibration.h"
#include "ScanPrep/ImageTarget.h"
#include "ScanPrep/Panorama.h"
#include "ScanPrep/Progress.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace sc = synthcapture;
using testsupport::ProgramRun;
using testsupport::RunScanPrep;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return bool(out);
}

// The text with its first `from` replaced by `to` (which must be there).
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

class Refusals : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new testsupport::TempDir;
        std::string error;
        // synthcapture's defaults: gear glitches, gear outliers, dropouts; and the camera head's
        // tiles of the same room with their project, small.
        sc::Options o;
        o.camera = true;
        o.cameraWidth = 64;
        ASSERT_TRUE(sc::WriteCapture(o, s_Dir->Path(), "scan", s_Capture, error)) << error;
        // Every distance 0 (every point without an echo).
        sc::Options zero;
        zero.dropoutFraction = 1.0;
        zero.camera = true;
        zero.cameraWidth = 64;
        std::filesystem::create_directory(s_Dir->File("zero"));
        ASSERT_TRUE(sc::WriteCapture(zero, s_Dir->File("zero"), "zero", s_Zero, error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }
    static std::vector<std::string> Inputs(const std::string& calibration = {})
    {
        return {"laser=" + s_Capture.laserTagged, "gear=" + s_Capture.gearTagged,
                "calib=" + (calibration.empty() ? s_Capture.calibration : calibration)};
    }
    static std::string Out(const std::string& name) { return s_Dir->File(name); }

    // The run refused before the work: the one error line, then "Aborting".
    static void ExpectRefusedBeforeTheWork(const ProgramRun& run, const std::string& error)
    {
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_EQ(run.out, "ERROR: " + error + "\nAborting\n");
        ASSERT_FALSE(run.messages.empty());
        EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
    }

    static testsupport::TempDir* s_Dir;
    static sc::Result s_Capture, s_Zero;
};

testsupport::TempDir* Refusals::s_Dir = nullptr;
sc::Result Refusals::s_Capture, Refusals::s_Zero;

// A calibration whose scanner vectors are not finite, beyond reason or no direction is refused
// before the recordings are read, naming the file and the vector; before, the run wrote a
// cloud of NaN points (or one collapsed to a few centimetres) and called it a success.
TEST_F(Refusals, CalibrationsThatCannotPlaceTheScanner)
{
    const std::string good = ReadText(s_Capture.calibration);
    const std::string view = "<zeroview x=\"0.999996875\" y=\"0.001499995\" z=\"-0.001999994\"/>";
    const std::string position = "<position x=\"12.500000000\"";
    const std::string up = "<zeroup x=\"0.001999994\"";
    const struct {
        const char* name;
        std::string from, to, reason;
    } cases[] = {
        {"nan", view, "<zeroview x=\"nan\" y=\"0\" z=\"0\"/>",
         "LASER_SCANNER zeroview (nan, 0, 0) is not a finite vector"},
        {"inf", up, "<zeroup x=\"inf\"", "LASER_SCANNER zeroup (inf, 1.5e-06, 0.999998) is not a finite vector"},
        {"far", position, "<position x=\"1e300\"",
         "LASER_SCANNER position (1e+300, -48, 215) lies more than 1 km from the head"},
        {"zero", view, "<zeroview x=\"0\" y=\"0\" z=\"0\"/>",
         "LASER_SCANNER zeroview (0, 0, 0) is no direction: its length 0 lies outside 0.5 to 2"},
        {"huge", view, "<zeroview x=\"1e300\" y=\"0\" z=\"0\"/>",
         "LASER_SCANNER zeroview (1e+300, 0, 0) is no direction: its length 1e+300 lies outside 0.5 to 2"},
        {"parallel", view, "<zeroview x=\"0\" y=\"0\" z=\"1\"/>",
         "LASER_SCANNER zeroup (0.00199999, 1.5e-06, 0.999998) lies within 30 degrees of the zeroview (0, 0, 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Out(std::string(c.name) + ".tmc");
        ASSERT_TRUE(WriteText(file, Replaced(good, c.from, c.to)));
        auto args = Inputs(file);
        args.push_back("exp=" + Out(std::string(c.name) + ".ply"));
        ExpectRefusedBeforeTheWork(RunScanPrep(args), "Unable to load calibration: " + file + " (" + c.reason + ").");
        EXPECT_FALSE(std::filesystem::exists(Out(std::string(c.name) + ".ply")));

        // The recordings step refuses it as well when it is called without the early check.
        ScannerGeometry geometry;
        const std::string printed = testsupport::CaptureStdout(
            [&] { EXPECT_FALSE(LoadScannerGeometry(platform::Utf8ToWide(file), geometry)); });
        EXPECT_NE(printed.find("ERROR: Unable to load calibration: " + file + " (" + c.reason + ")."),
                  std::string::npos)
            << printed;
    }
    // The capture's own calibration places the scanner.
    EXPECT_TRUE(CheckCalibration(platform::Utf8ToWide(s_Capture.calibration)));
}

// "tpcout" is counted as a step and writes nothing: alone it is no output, and the run says so
// (it used to count as one, so that nothing was said and no file came).
TEST_F(Refusals, TpcoutIsNoOutput)
{
    const std::string target = Out("only.tpc");
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpcout=" + target});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::vector<std::string> lines = testsupport::Lines(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "WARNING: tpcout writes no file: " + target +
                            " is not written (exp=<file>.tpc writes a native point cloud).");
    EXPECT_EQ(lines[1], "WARNING: No output specified (exp, pano or rem): nothing will be written!");
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The extension is taken from the file name only, in any case, and one that names no format is
// refused before the work, naming the file and the formats (a dot in a folder made "rem"
// write a TIFF wherever the path led, and "exp" look for a module "b/expcloud").
TEST_F(Refusals, TargetsAreCheckedByTheirFileNameBeforeTheWork)
{
    std::filesystem::create_directories(Out("a.b"));
    const std::string images = " (formats: exr, jpeg, jpg, tif, tiff).";
    const std::string clouds = " (formats: asc, ply, ptb, pts, ptx, tpc).";
    const struct {
        std::string key, file, error;
    } cases[] = {
        {"rem=", Out("a.b/remimage"),
         "File extension not recognized: " + Out("a.b/remimage") + " has no extension" + images},
        {"rem=", Out("remimage"), "File extension not recognized: " + Out("remimage") + " has no extension" + images},
        {"rem=", Out("x.foo"), "File extension not recognized: " + Out("x.foo") + " ends in \".foo\"" + images},
        {"pano=", Out("x.png"), "File extension not recognized: " + Out("x.png") + " ends in \".png\"" + images},
        {"exp=", Out("a.b/expcloud"),
         "File extension not recognized: " + Out("a.b/expcloud") + " has no extension" + clouds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + c.file);
        auto args = Inputs();
        args.push_back("tpp=" + s_Capture.project);
        args.push_back(c.key + c.file);
        ExpectRefusedBeforeTheWork(RunScanPrep(args), c.error);
        EXPECT_FALSE(std::filesystem::exists(c.file));
    }
    EXPECT_TRUE(std::filesystem::is_empty(Out("a.b")));

    // The writer's key of each accepted extension.
    const struct {
        const wchar_t* file;
        const wchar_t* key;
    } keys[] = {{L"a.tif", L"tif"}, {L"a.TIFF", L"tif"}, {L"a.jpeg", L"jpg"}, {L"/x.y/a.JPG", L"jpg"},
                {L"a.exr", L"exr"}, {L"a.png", L""},    {L"/x.jpg/a", L""},   {L"a", L""}};
    for (const auto& k : keys)
        EXPECT_EQ(ImageFormatKey(k.file), k.key) << platform::WideToUtf8(k.file);
}

// A remission image named in capitals is written in the format its name says.
TEST_F(Refusals, ExtensionsInCapitalsNameTheirFormat)
{
    if (access("/usr/bin/identify", X_OK) != 0)
        GTEST_SKIP() << "ImageMagick missing";
    auto args = Inputs();
    args.push_back("rem=" + Out("rem.JPG"));
    const ProgramRun run = RunScanPrep(args);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    std::string out;
    int code = -1;
    ASSERT_TRUE(testsupport::RunTool({"/usr/bin/identify", "-format", "%m", Out("rem.JPG")}, out, code));
    EXPECT_EQ(out, "JPEG");
}

// A write that fails names the real reason: a folder that takes no new files (/proc, /sys) is
// not a full disk; a full disk is.
TEST_F(Refusals, WriteFailuresSayTheRealReason)
{
    const struct {
        const char* path;
        int error;
        const char* reason;
    } reasons[] = {
        {"/proc/a.ply", ENOENT, "the folder /proc takes no new files"},
        {"/sys/a.ply", EACCES, "the folder /sys takes no new files (permission denied)"},
        {"/tmp/a.ply", ENOSPC, "the disk is full"},
        {"/tmp/a.ply", EDQUOT, "the disk is full"},
        {"/tmp/a.ply", EROFS, "the folder /tmp lies on a read-only file system"},
        {"/tmp/a.ply", EIO, "Input/output error"},
    };
    for (const auto& r : reasons)
        EXPECT_EQ(DescribeWriteFailure(platform::Utf8ToWide(r.path), r.error), r.reason) << r.path;

    for (const char* target : {"/proc/a.ply", "/sys/a.ply"}) {
        SCOPED_TRACE(target);
        const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, std::string("exp=") + target});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out.rfind(std::string("ERROR: Unable to write file: ") + target + " (the folder ", 0), 0u)
            << run.out;
        EXPECT_NE(run.out.find("takes no new files"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("the disk is full"), std::string::npos) << run.out;
    }
}

// A panorama written to a device that takes no byte says why it failed.
TEST_F(Refusals, APanoramaThatCannotBeWrittenSaysWhy)
{
    const std::string target = Out("full.tif");
    ASSERT_EQ(symlink("/dev/full", target.c_str()), 0);
    const ProgramRun run =
        RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + s_Capture.project, "pano=" + target});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    const std::vector<std::string> lines = testsupport::Lines(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR: Unable to write file: " + target + " (the disk is full).");
    EXPECT_EQ(lines.back(), "Aborting");
}

// Sizes of files and drives are given in a unit that shows them (a panorama on a drive of
// 64 KB said "need at least 0.0 GB; 0.0 GB are free there").
TEST_F(Refusals, SizesShowTheirUnit)
{
    const struct {
        double bytes;
        const char* text;
    } sizes[] = {{0, "0 bytes"},         {999, "999 bytes"},      {1000, "1.0 KB"},        {65536, "65.5 KB"},
                 {194400, "194.4 KB"},   {999960, "1.0 MB"},      {2.4e9, "2.4 GB"},       {3.2e12, "3.2 TB"},
                 {1.8e19, "18.0 EB"}};
    for (const auto& s : sizes)
        EXPECT_EQ(ByteSize(s.bytes), s.text) << s.bytes;
    EXPECT_EQ(platform::WideToUtf8(PanoramaSizeProblem(360, 180, L"p.tif", 65536)),
              "Panorama too large to be written: the files of 360 x 180 pixels need at least 194.4 KB; 65.5 KB are "
              "free there.");

    // The same on a drive of 64 KB, where the test may mount one.
    const std::string mount = Out("small drive");
    std::filesystem::create_directory(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs mount permitted";
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount};
    const ProgramRun run =
        RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + s_Capture.project, "pano=" + mount + "/pano.tif"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("ERROR: Panorama too large to be written: the files of "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" KB are free there.\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("0.0 GB"), std::string::npos) << run.out;
}

// A recording whose every distance is 0 holds no point: the run says so, and fails when it
// asks for a cloud or a remission image, or would write nothing (it wrote a cloud of 0 points
// and called it a success); a panorama alone is still a result.
TEST_F(Refusals, ARecordingWithoutAPointInRange)
{
    const std::string warning = "WARNING: The laser recording holds no point in range: " + s_Zero.laserTagged + ".";
    const std::vector<std::string> inputs = {"laser=" + s_Zero.laserTagged, "gear=" + s_Zero.gearTagged,
                                             "calib=" + s_Zero.calibration};
    const std::string tpp = "tpp=" + s_Zero.project, pano = "pano=" + Out("zero.tif");
    const struct {
        std::vector<std::string> outputs;
        std::string error;
    } cases[] = {
        {{"exp=" + Out("zero.ply")}, "ERROR: No point cloud can be made: the laser recording holds no point in range."},
        {{tpp, pano, "exp=" + Out("zero.ply")},
         "ERROR: No point cloud can be made: the laser recording holds no point in range."},
        {{"rem=" + Out("zero rem.tif")},
         "ERROR: No remission image can be made: the laser recording holds no point in range."},
        {{}, "ERROR: Nothing to write: the laser recording holds no point in range."},
        {{pano}, "ERROR: Nothing to write: the laser recording holds no point in range."},  // (no project)
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = inputs;
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        SCOPED_TRACE(args.back());
        const ProgramRun run = RunScanPrep(args);
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_TRUE(testsupport::HasLine(run.out, warning)) << run.out;
        const std::vector<std::string> lines = testsupport::Lines(run.out);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], c.error);
        EXPECT_FALSE(testsupport::HasLine(run.out, "Task successfully finished"));
        for (const char* file : {"zero.ply", "zero.tif", "zero rem.tif"})
            EXPECT_FALSE(std::filesystem::exists(Out(file))) << file;
    }
    std::vector<std::string> args = inputs;
    args.push_back("tpp=" + s_Zero.project);
    args.push_back("pano=" + Out("zero pano.tif"));
    const ProgramRun run = RunScanPrep(args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, warning)) << run.out;
    EXPECT_TRUE(std::filesystem::exists(Out("zero pano.tif")));
}

}  // namespace
