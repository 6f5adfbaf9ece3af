// The remission image: its size, the histogram equalisation against numpy and its edge
// cases, and the "rem" step of the program on a synthetic capture, read back with
// ImageMagick.
#include "ScanPrep/Remission.h"

#include "ScanPrep/Progress.h"
#include "ScanPrep/WorkerPool.h"

#include "RasterImage/RasterImage.h"
#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace {

using testsupport::ProgramRun;
using testsupport::RunScanPrep;

// A grey image of doubles from its values, row by row.
void MakeGrey(RasterImage& image, uint32_t width, uint32_t height, const std::vector<double>& values)
{
    ASSERT_EQ(image.Create(width, height, 0x38), 0u);
    std::vector<double> row(width);
    for (uint32_t y = 0; y < height; ++y) {
        std::copy(values.begin() + size_t(y) * width, values.begin() + size_t(y + 1) * width, row.begin());
        image.SetHLine(row.data(), 0, int32_t(width - 1), int32_t(y));
    }
}

std::vector<uint8_t> Equalised(uint32_t width, uint32_t height, const std::vector<double>& values)
{
    RasterImage grey, out;
    MakeGrey(grey, width, height, values);
    EXPECT_TRUE(EqualiseRemission(grey, out));
    EXPECT_EQ(out.GetColormodel(), 0x51);
    std::vector<uint8_t> bytes;
    std::vector<pixel_argb8> row(width);
    for (uint32_t y = 0; y < height; ++y) {
        out.GetHLine(row.data(), 0, int32_t(width - 1), int32_t(y));
        for (const pixel_argb8& p : row) {
            EXPECT_TRUE(p.r == p.g && p.g == p.b);
            bytes.push_back(p.r);
        }
    }
    return bytes;
}

// The equalisation spread over the scan workers (bands of rows) gives the image of one
// thread: the histogram's counts are added, every pixel mapped on its own.
TEST(RemissionImage, EqualisationDoesNotDependOnTheWorkers)
{
    std::mt19937 random(6);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values(300 * 70);
    for (double& v : values)
        v = unit(random) < 0.2 ? 0.0 : unit(random) * unit(random);
    const std::vector<uint8_t> alone = Equalised(300, 70, values);
    for (uint32_t workers : {2u, 9u}) {
        ScanPool().Start(workers);
        EXPECT_TRUE(Equalised(300, 70, values) == alone) << workers;
        ScanPool().Stop();
    }
}

TEST(RemissionImage, SizeFromTheResolutions)
{
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(RemissionImageSize(0.25, 0.5, w, h));
    EXPECT_EQ(w, 1440u);
    EXPECT_EQ(h, 360u);
    ASSERT_TRUE(RemissionImageSize(0.7, 2.0, w, h));
    EXPECT_EQ(w, 515u);  // 514.3 up
    EXPECT_EQ(h, 90u);
    for (double bad : {0.0, -1.0, double(NAN), double(INFINITY), 0.0001})
        EXPECT_FALSE(RemissionImageSize(bad, 1.0, w, h)) << bad;
    EXPECT_FALSE(RemissionImageSize(1.0, 0.0, w, h));
}

TEST(RemissionImage, EqualisationAsNumpyDoesIt)
{
    if (!testsupport::HavePython(true))
        GTEST_SKIP() << "python3 with numpy missing";
    std::mt19937 random(5);
    std::gamma_distribution<double> skewed(2.0, 0.12);
    const uint32_t width = 97, height = 41;
    std::vector<double> values;
    for (uint32_t i = 0; i < width * height; ++i) {
        double v = i % 7 == 0 ? 0.0 : std::min(1.0, skewed(random));
        if (i % 101 == 0)
            v = 0.99996;  // rounds to bin 10000: drawn white, not counted
        if (i % 103 == 0)
            v = 0.00004;  // rounds to bin 0: black
        values.push_back(v);
    }
    const std::vector<uint8_t> got = Equalised(width, height, values);
    testsupport::TempDir dir;
    const std::string in = dir.File("layer.f64"), out = dir.File("grey.u8");
    ASSERT_TRUE(testsupport::WriteBytes(in, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(values.data()),
                                                                 reinterpret_cast<const uint8_t*>(values.data() + values.size()))));
    std::string text;
    int code = -1;
    ASSERT_TRUE(testsupport::RunTool(
        {"/usr/bin/python3", std::string(TARVEN_TEST_DATA_DIR) + "/remission_reference.py", in, out}, text, code));
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(got, testsupport::ReadBytes(out));
}

TEST(RemissionImage, EqualisationEdges)
{
    // All counted pixels in one bin: that bin is white, zeros stay black, 1.0 is white.
    EXPECT_EQ(Equalised(4, 1, {0.0, 0.3, 0.3, 1.0}), (std::vector<uint8_t>{0, 255, 255, 255}));
    // Two values over half of the counted pixels each: near 128 and 255.
    EXPECT_EQ(Equalised(5, 1, {0.2, 0.2, 0.7, 0.7, 0.0}), (std::vector<uint8_t>{128, 128, 255, 255, 0}));
    // Nothing counted: every non-zero bin below 10,000 maps to white.
    EXPECT_EQ(Equalised(3, 1, {0.0, 1.0, 0.0}), (std::vector<uint8_t>{0, 255, 0}));
    RasterImage empty, out;
    EXPECT_FALSE(EqualiseRemission(empty, out));
}

class RemissionRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new testsupport::TempDir;
        synthcapture::Options o;
        std::string error;
        ASSERT_TRUE(synthcapture::WriteCapture(o, s_Dir->Path(), "rem", s_Capture, error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }
    static std::vector<std::string> Inputs()
    {
        return {"laser=" + s_Capture.laserTagged, "gear=" + s_Capture.gearTagged, "calib=" + s_Capture.calibration};
    }
    static std::string Out(const std::string& name) { return s_Dir->File(name); }
    static testsupport::TempDir* s_Dir;
    static synthcapture::Result s_Capture;
};

testsupport::TempDir* RemissionRun::s_Dir = nullptr;
synthcapture::Result RemissionRun::s_Capture;

// "format width height" of ImageMagick's identify; "" without it.
std::string Identify(const std::string& file)
{
    std::string out;
    int code = -1;
    if (!testsupport::RunTool({"/usr/bin/identify", "-format", "%m %w %h", file}, out, code) || code != 0)
        return "";
    return out;
}

TEST_F(RemissionRun, ImageInTheFormatOfItsExtension)
{
    if (Identify("/dev/null").empty() && access("/usr/bin/identify", X_OK) != 0)
        GTEST_SKIP() << "ImageMagick missing";
    struct Row {
        const char* name;
        const char* format;
    } rows[] = {{"rem.tif", "TIFF"}, {"rem.jpg", "JPEG"}, {"rem.JPG", "JPEG"}};
    for (const Row& row : rows) {
        auto args = Inputs();
        args.push_back("rem=" + Out(row.name));
        const ProgramRun run = RunScanPrep(args);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        EXPECT_NE(run.out.find("Creating Remission Image\n"), std::string::npos);
        EXPECT_NE(run.out.find("Generating IR layer\n"), std::string::npos);
        EXPECT_NE(run.out.find("Writing out " + Out(row.name) + " to Disk\nDone\n"), std::string::npos) << run.out;
        const std::string id = Identify(Out(row.name));
        // 181 points of 2 degrees in a profile: 90 rows; the head turned about 3.15 degrees a
        // profile: 115 columns or so.
        EXPECT_EQ(id.substr(0, id.find(' ')), row.format) << id;
        EXPECT_NE(id.find(" 90"), std::string::npos) << id;
        ASSERT_EQ(run.messages.back().message, WM_TASK_FINISHED);
    }
    // The picture: the ceiling (top rows, the brightest surface) above the floor.
    std::string grey;
    int code = -1;
    ASSERT_TRUE(testsupport::RunTool({"/usr/bin/convert", Out("rem.tif"), "-depth", "8", "gray:-"}, grey, code));
    const std::string id = Identify(Out("rem.tif"));
    const size_t width = std::stoul(id.substr(5));
    ASSERT_EQ(grey.size(), width * 90);
    auto mean = [&](size_t first, size_t count) {
        double sum = 0;
        for (size_t i = first * width; i < (first + count) * width; ++i)
            sum += uint8_t(grey[i]);
        return sum / (count * width);
    };
    EXPECT_GT(mean(2, 10), mean(78, 10) + 60);
}

TEST_F(RemissionRun, RefusedTargetsAndAMissingToolkit)
{
    auto args = Inputs();
    args.push_back("rem=" + Out("noextension"));
    ProgramRun run = RunScanPrep(args);
    EXPECT_EQ(run.exitCode, 1);
    // Refused before the work, naming the file and the formats.
    EXPECT_EQ(run.out, "ERROR: File extension not recognized: " + Out("noextension") +
                           " has no extension (formats: exr, jpeg, jpg, tif, tiff).\nAborting\n");

    const std::string program = testsupport::ProgramFolder(Out("without toolkit"), "CloudTools.so");
    args.back() = "rem=" + Out("rem2.tif");
    run = RunScanPrep(args, true, program);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("ERROR: CloudTools.dll is missing. PointCloud processing not available.\nAborting\n"),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(Out("rem2.tif")));
    EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
}

// A toolkit of another interface version (major 2, or minor 0), one of narrow strings and one
// that lacks an entry point are not bound: the step fails as without a toolkit.
TEST_F(RemissionRun, AToolkitOfAnotherInterfaceIsNotBound)
{
    namespace fs = std::filesystem;
    for (const char* fake : {"Major2", "Minor0", "Narrow", "Incomplete"}) {
        SCOPED_TRACE(fake);
        const std::string folder = Out(std::string("fake ") + fake);
        const std::string program = testsupport::ProgramFolder(folder, "CloudTools.so");
        fs::create_symlink(fs::path(TARVEN_BIN_DIR) / (std::string("ScanPrepFakeTools") + fake + ".so"),
                           fs::path(folder) / "CloudTools.so");
        auto args = Inputs();
        args.push_back("rem=" + folder + "/rem.tif");
        const ProgramRun run = RunScanPrep(args, true, program);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.out.find("ERROR: CloudTools.dll is missing. PointCloud processing not available.\nAborting\n"),
                  std::string::npos)
            << run.out;
        EXPECT_FALSE(fs::exists(folder + "/rem.tif"));
    }
}

}  // namespace
