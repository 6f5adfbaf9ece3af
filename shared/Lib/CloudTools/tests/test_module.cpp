// CloudTools.so loaded the way the programs load it: its version and character set, exactly
// its 16 exports, every export with null arguments, and one cloud through the exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "BlockStoreMT/MemBlockDesc.h"
#include "CloudTools/CloudToolsInterface.h"
#include "Platform/Event.h"
#include "Platform/Module.h"
#include "Platform/Text.h"
#include "RasterImage/RasterImage.h"
#include "ToolsTestSupport.h"

namespace {

struct Toolkit {
    platform::Module module;
    PFN_CloudTools_Init Init = nullptr;
    PFN_CloudTools_DeInit DeInit = nullptr;
    PFN_CloudTools_InterfaceVersion InterfaceVersion = nullptr;
    PFN_CloudTools_InterfaceCharset InterfaceCharset = nullptr;
    PFN_CloudTools_Resampling Resampling = nullptr;
    PFN_CloudTools_AbortResampling AbortResampling = nullptr;
    PFN_CloudTools_Density Density = nullptr;
    PFN_CloudTools_SaveResampledImage SaveResampledImage = nullptr;
    PFN_CloudTools_GetRasterImage GetRasterImage = nullptr;
    PFN_CloudTools_PointCloudConversion PointCloudConversion = nullptr;
    PFN_CloudTools_Meshing Meshing = nullptr;
    PFN_CloudTools_MeshingFromFile MeshingFromFile = nullptr;
    PFN_CloudTools_AbortMeshing AbortMeshing = nullptr;
    PFN_CloudTools_Rebuilding Rebuilding = nullptr;
    PFN_CloudTools_AbortRebuilding AbortRebuilding = nullptr;
    PFN_CloudTools_GetRebuildingParameters GetRebuildingParameters = nullptr;

    bool Load()
    {
        if (!module.Load(L"CloudTools.dll"))
            return false;
        auto get = [this](auto& entry, const char* name) {
            entry = module.Function<std::remove_reference_t<decltype(entry)>>(name);
            return entry != nullptr;
        };
        return get(InterfaceVersion, "CloudTools_InterfaceVersion") &&
               get(InterfaceCharset, "CloudTools_InterfaceCharset") && get(Init, kCloudToolsFunctionNames[0]) &&
               get(DeInit, kCloudToolsFunctionNames[1]) && get(Resampling, kCloudToolsFunctionNames[2]) &&
               get(AbortResampling, kCloudToolsFunctionNames[3]) && get(Density, kCloudToolsFunctionNames[4]) &&
               get(SaveResampledImage, kCloudToolsFunctionNames[5]) &&
               get(GetRasterImage, kCloudToolsFunctionNames[6]) &&
               get(PointCloudConversion, kCloudToolsFunctionNames[7]) && get(Meshing, kCloudToolsFunctionNames[8]) &&
               get(MeshingFromFile, kCloudToolsFunctionNames[9]) && get(AbortMeshing, kCloudToolsFunctionNames[10]) &&
               get(Rebuilding, kCloudToolsFunctionNames[11]) && get(AbortRebuilding, kCloudToolsFunctionNames[12]) &&
               get(GetRebuildingParameters, kCloudToolsFunctionNames[13]);
    }
};

TEST(CloudToolsModule, VersionCharsetAndExports)
{
    Toolkit t;
    ASSERT_TRUE(t.Load()) << t.module.LastError();
    uint32_t major = 0, minor = 0;
    t.InterfaceVersion(&major, &minor);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 1u);
    EXPECT_EQ(t.InterfaceCharset(), 1u);

    if (!ToolExists("/usr/bin/nm"))
        GTEST_SKIP() << "nm missing";
    std::string out;
    ASSERT_TRUE(RunTool({"/usr/bin/nm", "-D", "--defined-only", std::string(TARVEN_BIN_DIR) + "/CloudTools.so"}, out));
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        names.insert(line.substr(line.find_last_of(' ') + 1));
    std::set<std::string> expected(std::begin(kCloudToolsFunctionNames), std::end(kCloudToolsFunctionNames));
    expected.insert("CloudTools_InterfaceVersion");
    expected.insert("CloudTools_InterfaceCharset");
    EXPECT_EQ(names, expected);
}

TEST(CloudToolsModule, NullArguments)
{
    Toolkit t;
    ASSERT_TRUE(t.Load());
    EXPECT_FALSE(t.DeInit(nullptr));
    ResamplingParameters rp{};
    RebuildingParameters bp{};
    RasterImage image;
    EXPECT_FALSE(t.Resampling(nullptr, rp));
    EXPECT_EQ(t.Density(nullptr, nullptr), 0.0);
    EXPECT_FALSE(t.SaveResampledImage(nullptr, 1, L"/tmp/x.bmp"));
    EXPECT_FALSE(t.GetRasterImage(nullptr, 1, &image));
    EXPECT_FALSE(t.PointCloudConversion(nullptr, L"a.tpc", L"b.ply", 0));
    EXPECT_EQ(t.Meshing(nullptr, nullptr, 0), nullptr);
    EXPECT_FALSE(t.MeshingFromFile(nullptr, L"a.tpc", 0));
    EXPECT_FALSE(t.Rebuilding(nullptr, bp));
    t.AbortResampling(nullptr);
    t.AbortMeshing(nullptr);
    t.AbortRebuilding(nullptr);
    t.GetRebuildingParameters(nullptr, nullptr, nullptr);

    CloudToolsContext* context = t.Init(0);
    ASSERT_NE(context, nullptr);
    // No worker yet: the outputs are refused, the aborts do nothing.
    EXPECT_FALSE(t.SaveResampledImage(context, 1, L"/tmp/x.bmp"));
    EXPECT_FALSE(t.GetRasterImage(context, 1, &image));
    EXPECT_EQ(t.Density(context, nullptr), 0.0);
    EXPECT_EQ(t.Meshing(context, nullptr, 0), nullptr);
    EXPECT_FALSE(t.MeshingFromFile(context, nullptr, 0));
    EXPECT_FALSE(t.PointCloudConversion(context, nullptr, L"b.ply", 0));
    EXPECT_FALSE(t.Resampling(context, rp));
    EXPECT_FALSE(t.Rebuilding(context, bp));
    t.AbortResampling(context);
    t.AbortMeshing(context);
    t.AbortRebuilding(context);
    char grid[16] = {1}, area[33] = {1};
    t.GetRebuildingParameters(context, grid, area);
    EXPECT_EQ(grid[0], 0);  // the refused request made the rebuilder: its result is empty
    EXPECT_TRUE(t.DeInit(context));
    EXPECT_TRUE(t.DeInit(t.Init(0)));
}

TEST(CloudToolsModule, ACloudThroughTheExports)
{
    Toolkit t;
    ASSERT_TRUE(t.Load());
    TestCloud cloud;
    for (uint32_t c = 0; c < 40; ++c)
        for (uint32_t r = 0; r < 20; ++r)
            cloud.Add(PolarDegrees(c * 9.0, r * 9.0 - 85.0, 2000.0 + c, 0.5));
    cloud.SetGrid(40, 20);
    cloud.SetArea(0, 360, -90, 90);
    MessageSink sink;
    CloudToolsContext* context = t.Init(sink.Handle());
    ASSERT_NE(context, nullptr);
    EXPECT_NEAR(t.Density(context, cloud.Handle()), 360.0 / 40, 1e-9);

    platform::Event done(true, false);
    ResamplingParameters p{cloud.Handle(), nullptr, &done, 72, 36, 0.0, 360.0, -90.0, 90.0, 0x06, 0};
    ASSERT_TRUE(t.Resampling(context, p));
    ASSERT_TRUE(done.Wait(60000));
    EXPECT_TRUE(sink.WaitFor(WM_RESAMPLING_DONE));
    RasterImage image;
    ASSERT_TRUE(t.GetRasterImage(context, 0x04, &image));
    EXPECT_EQ(image.GetWidth(), 72u);
    EXPECT_EQ(image.GetHeight(), 36u);
    TempFolder dir;
    EXPECT_TRUE(t.SaveResampledImage(context, 0x02, dir.WideFile("range.bmp").c_str()));
    EXPECT_EQ(ReadFileBytes(dir.File("range.bmp")).size(), 54u + 216u * 36u);

    MemBlockDesc* mesh = t.Meshing(context, cloud.Handle(), 1);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->m_Size, int64_t(40 * 20 * 2 * sizeof(MeshTriangle)));
    delete mesh;

    ASSERT_TRUE(cloud.Binder().PointCloud_Save(cloud.Handle(), false, 0));
    const std::wstring ply = dir.WideFile("converted.ply");
    EXPECT_TRUE(t.PointCloudConversion(context, platform::Utf8ToWide(cloud.Path()).c_str(), ply.c_str(), 1));
    EXPECT_NE(ReadFileBytes(dir.File("converted.ply")).size(), 0u);
    EXPECT_TRUE(t.DeInit(context));
}

// The scanner's position and frame from a synthcapture scene description ("position",
// "zeroview" and "zeroup", three numbers each, as the calibration file gives them).
bool ReadSceneScanner(const std::string& path, double position[3], double view[3], double up[3])
{
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    auto three = [&](const char* key, double* v) {
        size_t at = text.find(std::string("\"") + key + "\": [");
        if (at == std::string::npos)
            return false;
        const char* p = text.c_str() + at + std::strlen(key) + 5;
        for (int i = 0; i < 3; ++i) {
            char* end = nullptr;
            v[i] = std::strtod(p, &end);
            if (end == p)
                return false;
            p = end + (*end == ',' ? 1 : 0);
        }
        return true;
    };
    return three("position", position) && three("zeroview", view) && three("zeroup", up);
}

// A capture of synthcapture (run as its own program, prefix "s") in `dir` with its defaults and
// these options.
bool MakeCapture(const TempFolder& dir, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {std::string(TARVEN_BIN_DIR) + "/synthcapture", "--out", dir.Path(), "--prefix",
                                     "s"};
    args.insert(args.end(), options.begin(), options.end());
    std::string out;
    const bool made = RunTool(args, out);
    EXPECT_TRUE(made) << out;
    return made;
}

// The request to rebuild a capture's raw recordings "sLaser.bin" and "sGear.bin" of `dir` into
// its "rebuilt.ply", with the scanner's frame as the capture's scene description gives it.
struct CaptureRequest {
    std::wstring laser, gear, target;
    const wchar_t* laserNames[1] = {};
    const wchar_t* gearNames[1] = {};
    RebuildingParameters p{};

    bool Make(const TempFolder& dir)
    {
        laser = dir.WideFile("sLaser.bin");
        gear = dir.WideFile("sGear.bin");
        target = dir.WideFile("rebuilt.ply");
        laserNames[0] = laser.c_str();
        gearNames[0] = gear.c_str();
        p.targetKind = 1;
        p.target.fileName = target.c_str();
        p.openMode = 1;
        p.sourceKind = 1;
        p.laser.fileNames = laserNames;
        p.gear.fileNames = gearNames;
        p.sourceCount = 1;
        double position[3], view[3], up[3];
        if (!ReadSceneScanner(dir.File("s_scene.json"), position, view, up))
            return false;
        std::memcpy(p.position, position, sizeof position);  // (the block is packed)
        std::memcpy(p.zeroView, view, sizeof view);
        std::memcpy(p.zeroUp, up, sizeof up);
        return true;
    }
};

// What the numpy oracle says of a PLY file of the capture in `dir`: its point count and the
// shares of its points within 12 and 25 mm of a surface (-1 when the oracle fails).
struct OnWalls {
    double points = -1, within12 = -1, within25 = -1;
};
OnWalls MeasureOnWalls(const TempFolder& dir, const std::string& ply)
{
    OnWalls result;
    std::string out;
    EXPECT_TRUE(RunTool({"/usr/bin/python3", TARVEN_SCENE_ORACLE, ply, dir.File("s_scene.json")}, out)) << out;
    // One line of JSON.
    auto value = [&](const std::string& key) {
        const size_t at = out.find("\"" + key + "\": ");
        return at == std::string::npos ? -1.0 : std::stod(out.substr(at + key.size() + 4));
    };
    result.points = value("points");
    result.within12 = value("within_12");
    result.within25 = value("within_25");
    return result;
}

// A capture made by synthcapture (run as its own program, with its default glitches and
// gear outliers) rebuilt through the module's export into a PLY file, which numpy reads: its
// points must lie on the simulated room's surfaces.
TEST(CloudToolsModule, RebuildingOfACaptureWithItsGlitches)
{
    Toolkit t;
    ASSERT_TRUE(t.Load());
    if (!HavePythonNumpy())
        GTEST_SKIP() << "python3 with numpy missing";
    TempFolder dir;
    ASSERT_TRUE(MakeCapture(dir, {"--no-tagged", "--no-calib"}));
    CaptureRequest request;
    ASSERT_TRUE(request.Make(dir));

    MessageSink sink;
    CloudToolsContext* context = t.Init(sink.Handle());
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(t.Rebuilding(context, request.p));
    ASSERT_TRUE(sink.WaitFor(WM_REBUILDING_DONE, 60000));
    EXPECT_EQ(sink.received.back().wParam, 1u);
    EXPECT_TRUE(t.DeInit(context));

    const OnWalls rebuilt = MeasureOnWalls(dir, dir.File("rebuilt.ply"));
    EXPECT_GT(rebuilt.points, 10000.0);
    EXPECT_GE(rebuilt.within25, 0.99);
    EXPECT_GE(rebuilt.within12, 0.95);
}

// A capture whose profiles are made of four sectors of different point counts (45, 45, 45
// and 46), with synthcapture's default glitches, read by ScanPrep (run as a program) and
// rebuilt from the same raw recordings through the module's export: the rebuilt cloud has
// ScanPrep's rows, about its columns and points, and its points lie on the room's surfaces
// as ScanPrep's do (numpy reads both PLY files).
TEST(CloudToolsModule, RebuildingOfUnequalSectorsAsScanPrepReadsThem)
{
    Toolkit t;
    ASSERT_TRUE(t.Load());
    if (!HavePythonNumpy())
        GTEST_SKIP() << "python3 with numpy missing";
    TempFolder dir;
    ASSERT_TRUE(MakeCapture(dir, {"--sectors", "4", "--no-tagged"}));
    std::string scanprep;
    ASSERT_TRUE(RunTool({std::string(TARVEN_BIN_DIR) + "/ScanPrep", "laser=" + dir.File("sLaser.bin"),
                         "gear=" + dir.File("sGear.bin"), "calib=" + dir.File("s.tmc"),
                         "exp=" + dir.File("scanprep.ply")},
                        scanprep))
        << scanprep;
    unsigned columns = 0, rows = 0;
    const size_t matrix = scanprep.find("Pointcloud Matrix: ");
    ASSERT_NE(matrix, std::string::npos) << scanprep;
    ASSERT_EQ(std::sscanf(scanprep.c_str() + matrix, "Pointcloud Matrix: %u x %u", &columns, &rows), 2);

    CaptureRequest request;
    ASSERT_TRUE(request.Make(dir));
    // Every echo counts (the default window ends at 700, below the bright ceiling's echoes;
    // ScanPrep keeps every point with a distance).
    request.p.echoLow = 1;
    request.p.echoHigh = 65535;
    MessageSink sink;
    CloudToolsContext* context = t.Init(sink.Handle());
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(t.Rebuilding(context, request.p));
    ASSERT_TRUE(sink.WaitFor(WM_REBUILDING_DONE, 60000));
    EXPECT_EQ(sink.received.back().wParam, 1u) << RebuildingFailureText(sink.received.back().lParam);
    CloudGrid grid{};
    uint8_t block[kRebuildGridBlockSize];
    CloudArea area{};
    t.GetRebuildingParameters(context, block, &area);
    std::memcpy(&grid, block, sizeof grid);
    EXPECT_TRUE(t.DeInit(context));
    EXPECT_EQ(grid.rows, rows);
    EXPECT_NEAR(double(grid.columns), double(columns), 3.0);

    const OnWalls ours = MeasureOnWalls(dir, dir.File("rebuilt.ply"));
    const OnWalls theirs = MeasureOnWalls(dir, dir.File("scanprep.ply"));
    EXPECT_GT(theirs.points, 10000.0);
    EXPECT_NEAR(ours.points, theirs.points, theirs.points * 0.03);
    EXPECT_GE(ours.within25, 0.99);
    EXPECT_GE(theirs.within25, 0.99);
}

}  // namespace
