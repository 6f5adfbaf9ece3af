// The scan road from end to end: ScanPrep turns synthetic captures into point cloud files
// through the format modules. The PLY files are read by outside tools: assimp counts the
// points, and a numpy script measures how far they lie from the surfaces of the simulated
// room (the scene description the generator writes).
#include "ScanPrep/Progress.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace sc = synthcapture;
using testsupport::ProgramRun;
using testsupport::RunScanPrep;

using testsupport::MeasureWalls;
using testsupport::NumberAfter;
using testsupport::WallDistances;

// The vertex count that assimp reads; -1 when assimp is missing.
long AssimpVertices(const std::string& ply)
{
    std::string text;
    int code = -1;
    if (!testsupport::RunTool({"/usr/bin/assimp", "info", ply, "--raw"}, text, code))
        return -1;
    EXPECT_EQ(code, 0) << text;
    const double n = NumberAfter(text, "Vertices:");
    return n < 0.0 ? -2 : static_cast<long>(n);
}

long HeaderVertices(const std::string& ply)
{
    std::ifstream in(ply, std::ios::binary);
    std::string line;
    while (std::getline(in, line) && line.rfind("end_header", 0) != 0)
        if (line.rfind("element vertex ", 0) == 0)
            return std::stol(line.substr(15));
    return -1;
}

class ScanRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new testsupport::TempDir;
        // One head turn ends half-way between two profiles and the overlap of the turns holds
        // no box edge: the fine tuning finds the simulated speed and the cloud closes.
        sc::Options road;
        road.profiles = 360;
        road.turns = 360.0 / 327.5;
        road.startAngle = -20.0;
        std::string error;
        ASSERT_TRUE(sc::WriteCapture(road, s_Dir->Path(), "road", s_Road, error)) << error;
        sc::Options small;
        ASSERT_TRUE(sc::WriteCapture(small, s_Dir->Path(), "small", s_Small, error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }
    static std::vector<std::string> RoadInputs()
    {
        return {"laser=" + s_Road.laserTagged, "gear=" + s_Road.gearTagged, "calib=" + s_Road.calibration};
    }
    static std::vector<std::string> SmallInputs()
    {
        return {"laser=" + s_Small.laserTagged, "gear=" + s_Small.gearTagged, "calib=" + s_Small.calibration};
    }
    static std::string Out(const std::string& name) { return s_Dir->File(name); }

    static testsupport::TempDir* s_Dir;
    static sc::Result s_Road, s_Small;
};

testsupport::TempDir* ScanRoad::s_Dir = nullptr;
sc::Result ScanRoad::s_Road, ScanRoad::s_Small;

void ExpectInOrder(const std::string& out, const std::vector<std::string>& expected)
{
    const auto lines = testsupport::Lines(out);
    size_t at = 0;
    for (const std::string& want : expected) {
        while (at < lines.size() && lines[at] != want)
            ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << out;
    }
}

void ExpectFinished(const ProgramRun& run)
{
    EXPECT_EQ(run.exitCode, 0) << run.out;
    ASSERT_FALSE(run.messages.empty());
    int64_t last = -1;
    for (size_t i = 0; i + 1 < run.messages.size(); ++i) {
        EXPECT_EQ(run.messages[i].message, WM_TASK_PROGRESS);
        EXPECT_GE(run.messages[i].lParam, last);
        last = run.messages[i].lParam;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(run.messages.back().message, WM_TASK_FINISHED);
}

TEST_F(ScanRoad, FilteredCloudLiesOnTheRoomsSurfaces)
{
    const std::string plain = Out("plain.ply"), filtered = Out("filtered.ply");
    auto args = RoadInputs();
    args.push_back("exp=" + plain);
    const ProgramRun first = RunScanPrep(args);
    ExpectFinished(first);
    args = RoadInputs();
    for (const char* sw : {"saltnpepper", "mls"})
        args.push_back(sw);
    args.push_back("exp=" + filtered);
    const ProgramRun run = RunScanPrep(args);
    ExpectFinished(run);
    ExpectInOrder(run.out, {"Loading VORLAK TTS Laser binary", "Loading Calibration File", "Device: TARVENscan",
                            "Serial: SYN0001", "Calibration Date: 03/05/2010", "Fine Tuning", "Computing Pointcloud",
                            "Pointcloud Matrix: 360 x 181", "SNP-Filter", "MLS-Filter", "0/360", "355/360",
                            "Exporting Pointcloud", "Writing out " + filtered + " to Disk", "Done",
                            "Task successfully finished"});
    EXPECT_NE(run.out.find("Estimated Average Error (by Adjustment "), std::string::npos) << run.out;

    // Every point with an echo is in the unfiltered cloud; the PLY header and assimp agree.
    EXPECT_EQ(HeaderVertices(plain), static_cast<long>(s_Road.validPoints));
    const long header = HeaderVertices(filtered);
    EXPECT_GT(header, static_cast<long>(s_Road.validPoints * 0.99));
    EXPECT_LE(header, static_cast<long>(s_Road.validPoints));
    const long seen = AssimpVertices(filtered);
    if (seen == -1)
        GTEST_SKIP() << "assimp is missing";
    EXPECT_EQ(seen, header);
    EXPECT_EQ(AssimpVertices(plain), static_cast<long>(s_Road.validPoints));

    // Range noise of 2 mm and distances in steps of 3.9 mm: every unfiltered point within
    // 12 mm of a surface; the filters keep that and bring the points closer.
    WallDistances a, b;
    if (!MeasureWalls(plain, s_Road.scene, a) || !MeasureWalls(filtered, s_Road.scene, b))
        GTEST_SKIP() << "numpy is missing";
    EXPECT_EQ(a.vertices, static_cast<long>(s_Road.validPoints));
    EXPECT_EQ(a.within12, 1.0);
    EXPECT_LT(a.median, 1.6);
    EXPECT_GE(b.within12, 0.999);
    EXPECT_LT(b.median, a.median);
    EXPECT_LT(b.max, 50.0);
}

// Real scans carry some outliers (edge pixels, reflections): 0.01 % of the ranges come back
// doubled or halved. The fine tuning stays within reach of the simulated speed (it chose
// adjustments over 1,000 ppm off before), so that the filtered cloud closes on the walls
// where the head turn ends.
TEST_F(ScanRoad, RangeOutliersDoNotThrowTheHeadSpeedOff)
{
    sc::Options o;
    o.profiles = 400;
    o.dirStep16 = 8;
    o.turns = 400.0 / 380.2;
    o.rangeOutlierFraction = 0.0001;
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, s_Dir->Path(), "outliers", r, error)) << error;
    ASSERT_GT(r.rangeOutliers, 10u);
    const std::string cloud = Out("outliers.ply");
    const ProgramRun run = RunScanPrep({"laser=" + r.laserTagged, "gear=" + r.gearTagged, "calib=" + r.calibration,
                                        "saltnpepper", "exp=" + cloud});
    ExpectFinished(run);
    // The speed the gear data gave ("Gear Average Speed", rpm to five places: about 6 ppm) is
    // off by about the simulated 150 ppm; the last adjustment printed takes that back.
    const double trueRpm = o.turns * 360.0 / (o.profiles * 100.0) * 10000.0 / 60.0;
    const double fittedPpm = (NumberAfter(run.out, "Gear Average Speed:") / trueRpm - 1.0) * 1e6;
    const size_t last = run.out.rfind("Estimated Average Error (by Adjustment ");
    ASSERT_NE(last, std::string::npos) << run.out;
    const double adjustment = std::strtod(run.out.c_str() + last + 39, nullptr);
    EXPECT_NEAR(fittedPpm - adjustment, 0.0, 40.0) << run.out;
    WallDistances d;
    if (!MeasureWalls(cloud, r.scene, d))
        GTEST_SKIP() << "numpy is missing";
    EXPECT_GE(d.within12, 0.999) << "p99 " << d.p99 << " mm, within 6 mm " << d.within6;
    EXPECT_LT(d.p99, 8.0);
}

TEST_F(ScanRoad, EveryFormatModuleWritesItsFile)
{
    for (const char* ext : {"asc", "ply", "pts", "ptx", "ptb", "tpc", "PLY", "Pts"}) {
        const std::string target = Out(std::string("small.") + ext);
        auto args = SmallInputs();
        args.push_back("exp=" + target);
        const ProgramRun run = RunScanPrep(args);
        ExpectFinished(run);
        EXPECT_GT(std::filesystem::file_size(target), 100000u) << ext;
    }
    const long seen = AssimpVertices(Out("small.PLY"));
    if (seen != -1) {
        EXPECT_EQ(seen, static_cast<long>(s_Small.validPoints));
    }
    // The scanner's remission (hundreds of units) fills the ASCII intensity column from 0 to
    // 255 and keeps its proportions, as the PTS file spreads it over -2048 .. 2047.
    if (!testsupport::HavePython(true))
        return;
    std::string out;
    ASSERT_TRUE(testsupport::RunPython("import numpy as np\n"
                                       "a = np.loadtxt('" + Out("small.asc") + "')\n"
                                       "p = np.loadtxt('" + Out("small.pts") + "', skiprows=1)\n"
                                       "i = a[:, 3]\n"
                                       "print(a.shape[0], p.shape[0], a.shape[1], i.min(), i.max(),\n"
                                       "      np.abs(i - (p[:, 3] + 2048) * 255 / 4095).max())\n",
                                       out))
        << out;
    std::istringstream numbers(out);
    double lines = 0, ptsLines = 0, columns = 0, low = -1, high = -1, apart = 1e9;
    numbers >> lines >> ptsLines >> columns >> low >> high >> apart;
    EXPECT_EQ(lines, static_cast<double>(s_Small.validPoints)) << out;
    EXPECT_EQ(ptsLines, lines);
    EXPECT_EQ(columns, 4);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 255);
    EXPECT_LE(apart, 1.0);
}

struct RefusedTarget {
    std::string target;  // relative to the test folder ("" for an empty value)
    std::string error;
};

// A cloud format without a module is found before the work, with the extension, the module
// file it would take and the formats there are (the modules beside the program). In a program
// folder without the PTB module, "ptb" is no format there.
TEST_F(ScanRoad, TargetsWithoutAModuleFailBeforeTheWork)
{
    std::filesystem::create_directories(Out("my.folder"));
    const std::string formats = " (formats: asc, ply, ptb, pts, ptx, tpc).";
    const std::string program = testsupport::ProgramFolder(Out("without ptb"), "CloudFormat_PTB.so");
    const struct {
        std::string target;  // relative to the test folder
        std::string error;
        std::string program = {};
    } cases[] = {
        {"cloud.xyz",
         "ERROR: Unable to load CloudFormat_XYZ.so: there is no point cloud format \"xyz\" beside the program" +
             formats},
        // A dot of a folder starts no extension.
        {"my.folder/cloud", "ERROR: File extension not recognized: " + Out("my.folder/cloud") + " has no extension" +
                                formats},
        {"cloud", "ERROR: File extension not recognized: " + Out("cloud") + " has no extension" + formats},
        {"cloud.so",
         "ERROR: Unable to load CloudFormat_SO.so: there is no point cloud format \"so\" beside the program" + formats},
        {"cloud.", "ERROR: Unable to load CloudFormat_.so: there is no point cloud format \"\" beside the program" +
                       formats},
        {"cloud.ptb",
         "ERROR: Unable to load CloudFormat_PTB.so: there is no point cloud format \"ptb\" beside the program "
         "(formats: asc, ply, pts, ptx, tpc).",
         program},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto args = SmallInputs();
        args.push_back("exp=" + Out(c.target));
        const ProgramRun run = RunScanPrep(args, true, c.program);
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_EQ(run.out, c.error + "\nAborting\n");
        ASSERT_FALSE(run.messages.empty());
        EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
        EXPECT_FALSE(std::filesystem::exists(Out(c.target))) << c.target;
    }
    // An empty value names no file.
    auto args = SmallInputs();
    args.push_back("exp=");
    const ProgramRun run = RunScanPrep(args);
    EXPECT_EQ(run.out, "ERROR: No target filename.\nAborting\n");
}

TEST_F(ScanRoad, WithoutTheToolkitTheCloudIsSavedUncoloured)
{
    // A program folder of its own without CloudTools.so, and a capture with the camera head's
    // project (small tiles) to colour from.
    const std::string program = testsupport::ProgramFolder(Out("without toolkit"), "CloudTools.so");
    sc::Options o;
    o.camera = true;
    o.cameraWidth = 64;
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, s_Dir->Path(), "camera", r, error)) << error;
    const std::string target = Out("uncoloured.ply");
    const ProgramRun run = RunScanPrep({"laser=" + r.laserTagged, "gear=" + r.gearTagged, "calib=" + r.calibration,
                                        "tpp=" + r.project, "colorize", "exp=" + target},
                                       true, program);
    ExpectFinished(run);
    ExpectInOrder(run.out, {"Exporting Pointcloud", "ERROR: CloudTools.dll is missing. Please reinstall application.",
                            "Writing out " + target + " to Disk", "Done", "Task successfully finished"});
    EXPECT_EQ(HeaderVertices(target), static_cast<long>(r.validPoints));
}

TEST_F(ScanRoad, TooFewColumnsForTheSurfaceFilterAbortTheRun)
{
    sc::Options tiny;
    tiny.profiles = 4;
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(tiny, s_Dir->Path(), "tiny", r, error)) << error;
    const ProgramRun run = RunScanPrep({"laser=" + r.laserTagged, "gear=" + r.gearTagged, "mls", "exp=" + Out("t.ply")});
    EXPECT_EQ(run.exitCode, 1);
    // The filter refuses before it starts (no "MLS-Filter" line), and the run says why.
    ExpectInOrder(run.out, {"Pointcloud Matrix: 4 x 181",
                            "ERROR: The point matrix of 4 x 181 points is too small for the MLS-Filter (at least 5 x 5).",
                            "Aborting"});
    EXPECT_FALSE(testsupport::HasLine(run.out, "MLS-Filter"));
    EXPECT_FALSE(std::filesystem::exists(Out("t.ply")));
    EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
}

}  // namespace
