// The export of the point matrix through the format modules, in this process: module names,
// meta items and points read back through the native module, deleted records, progress.
#include "ScanPrep/Export.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"

#include "TestSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Folders.h"
#include "Platform/Messages.h"
#include "Platform/Text.h"
#include "TestFaults/TestFaults.h"
#include "PointCloudBinder/PointCloud.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

// The formats are the modules beside the program that bind (the test program lies beside
// the build's modules; test modules that do not bind are not formats).
TEST(CloudExport, FormatsAreTheModulesBesideTheProgram)
{
    EXPECT_EQ(CloudFormats(), (std::vector<std::wstring>{L"asc", L"ply", L"ptb", L"pts", L"ptx", L"tpc"}));
}

// The extension is the text after the last dot of the file name, in any case; what has no module is refused
// with the extension, the module file it would load and the formats there are.
TEST(CloudExport, TargetsAreCheckedByTheirExtension)
{
    const std::wstring formats = L" (formats: asc, ply, ptb, pts, ptx, tpc).";
    const struct {
        std::wstring target, problem;
    } cases[] = {
        {L"scan.ply", L""},
        {L"/a/b.c/scan.TPC", L""},
        {L"scan.Pts", L""},
        {L"scan.xyz", L"Unable to load CloudFormat_XYZ.so: there is no point cloud format \"xyz\" beside the program" +
                          formats},
        {L"/a/b.c/scan", L"File extension not recognized: /a/b.c/scan has no extension" + formats},
        {L"scan", L"File extension not recognized: scan has no extension" + formats},
        {L"scan.", L"Unable to load CloudFormat_.so: there is no point cloud format \"\" beside the program" + formats},
        {L"", L"No target filename."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CloudTargetProblem(c.target), c.problem) << platform::WideToUtf8(c.target);
}

// A matrix of polar records: column c, row r at azimuth c degrees, elevation r degrees,
// range 1000 + 10 c + r mm; the records listed in `absent` have no measurement.
MemBlockDesc MakeMatrix(uint32_t columns, uint32_t rows)
{
    MemBlockDesc m;
    for (uint32_t c = 0; c < columns; ++c)
        for (uint32_t r = 0; r < rows; ++r) {
            _PointCloud_Point p = MatrixRecord(1000.0 + 10.0 * c + r, 270.0 - r, 7.0, c, ScannerGeometry());
            if ((c + r) % 5 == 4)
                p = AbsentMatrixRecord();
            m.Add(&p, sizeof p);
        }
    return m;
}

TEST(CloudExport, NativeFileKeepsMatrixOrderAndTheGridWithDeletedRecordsInPlace)
{
    testsupport::TempDir dir;
    const uint32_t columns = 6, rows = 5;
    MemBlockDesc matrix = MakeMatrix(columns, rows);
    // Two records that a filter deleted.
    for (uint32_t index : {7u, 22u}) {
        _PointCloud_Point p;
        ASSERT_TRUE(matrix.Read(&p, index * 76, 76));
        p.deleted = 1;
        ASSERT_TRUE(matrix.Write(&p, index * 76, 76));
    }
    const std::wstring target = platform::Utf8ToWide(dir.File("grid.tpc"));
    InitProgress(0);
    bool ok = false;
    const std::string out = testsupport::CaptureStdout(
        [&] { ok = ExportPointCloud(target, matrix, columns, rows, nullptr, 0); });
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(testsupport::Lines(out),
              (std::vector<std::string>{"Exporting Pointcloud", "Progress: 0.50",
                                        "Writing out " + dir.File("grid.tpc") + " to Disk", "Done",
                                        "Progress: 1.00"}));

    PointCloud binder(L"CloudFormat_%s.dll", L"tpc");
    ASSERT_TRUE(binder.IsBound()) << binder.Why();
    CloudHandle* h = binder.PointCloud_Init(target.c_str(), true, false, 0, 0);
    ASSERT_NE(h, nullptr);
    CloudCounts counts{};
    ASSERT_EQ(binder.PointCloud_GetMeta(h, MetaCounts, sizeof counts, &counts), sizeof counts);
    // The deleted records keep their places (as records without coordinates), so the grid
    // still addresses the right records.
    CloudGrid grid{};
    binder.PointCloud_GetMeta(h, MetaGrid, sizeof grid, &grid);
    EXPECT_EQ(grid.valid, 1);
    EXPECT_EQ(grid.columns, columns);
    EXPECT_EQ(grid.rows, rows);
    CloudArea area{};
    binder.PointCloud_GetMeta(h, MetaArea, sizeof area, &area);
    EXPECT_EQ(area.firstAzimuth, 360.0);
    EXPECT_EQ(area.lastAzimuth, 0.0);
    EXPECT_EQ(area.firstElevation, -90.0);
    EXPECT_EQ(area.lastElevation, 90.0);
    // Every record keeps its order; the deleted ones carry no component.
    EXPECT_EQ(counts.points, columns * rows);
    for (uint32_t i = 0; i < columns * rows; ++i) {
        _PointCloud_Point want, got{};
        ASSERT_TRUE(matrix.Read(&want, i * 76, 76));
        ASSERT_TRUE(binder.PointCloud_GetPoint(h, static_cast<int32_t>(i), &got));
        if (i == 7 || i == 22)
            std::memset(&want.component, 0, sizeof want.component);
        EXPECT_EQ(std::memcmp(&want.component, &got.component, sizeof want.component), 0) << i;
        EXPECT_EQ(got.deleted, 0) << i;
    }
    binder.PointCloud_DeInit(h);
}

TEST(CloudExport, DeletedRecordsKeepTheirPlaceInTheCloud)
{
    // Filled in memory, before any writer: the cloud holds columns x rows records and the
    // deleted ones are there, marked deleted.
    const uint32_t columns = 4, rows = 3;
    MemBlockDesc matrix = MakeMatrix(columns, rows);
    _PointCloud_Point p;
    ASSERT_TRUE(matrix.Read(&p, 5 * 76, 76));
    p.deleted = 1;
    ASSERT_TRUE(matrix.Write(&p, 5 * 76, 76));
    testsupport::TempDir dir;
    PointCloud binder(L"CloudFormat_%s.dll", L"ply");
    ASSERT_TRUE(binder.IsBound()) << binder.Why();
    const std::wstring target = platform::Utf8ToWide(dir.File("memory.ply"));
    CloudHandle* h = binder.PointCloud_Init(target.c_str(), false, false, 0, 0);
    ASSERT_NE(h, nullptr);
    testsupport::CaptureStdout([&] { ASSERT_TRUE(FillCloudFromMatrix(h, binder, matrix, columns, rows)); });
    CloudCounts counts{};
    binder.PointCloud_GetMeta(h, MetaCounts, sizeof counts, &counts);
    EXPECT_EQ(counts.points, columns * rows);
    _PointCloud_Point got{};
    ASSERT_TRUE(binder.PointCloud_GetPoint(h, 5, &got));
    EXPECT_EQ(got.deleted, 1);
    ASSERT_TRUE(binder.PointCloud_GetPoint(h, 6, &got));
    _PointCloud_Point want;
    ASSERT_TRUE(matrix.Read(&want, 6 * 76, 76));
    EXPECT_EQ(std::memcmp(&want, &got, 76), 0);
    uint8_t storage = 0;
    binder.PointCloud_GetMeta(h, MetaStorage, 1, &storage);
    EXPECT_EQ(storage, 1);  // binary PLY
    CloudPointTemplate layout{};
    ASSERT_EQ(binder.PointCloud_GetMeta(h, MetaPointTemplate, sizeof layout, &layout), sizeof layout);
    EXPECT_EQ(layout.point.system, CoordPolarRadians);
    for (int k : {CompAzimuth, CompElevation, CompRange, CompIntensity}) {
        EXPECT_EQ(layout.point.component[k].present, 1) << k;
        EXPECT_EQ(layout.point.component[k].kind, ComponentFloat) << k;
    }
    for (int k : {CompRed, CompGreen, CompBlue})
        EXPECT_EQ(layout.point.component[k].present, 0) << k;
    CloudGrid grid{};
    binder.PointCloud_GetMeta(h, MetaGrid, sizeof grid, &grid);
    EXPECT_EQ(grid.columns, columns);
    EXPECT_EQ(grid.rows, rows);
    EXPECT_EQ(grid.orientation, 0);
    binder.PointCloud_DeInit(h);
}

TEST(CloudExport, EmptyMatrixStillWritesTheFile)
{
    testsupport::TempDir dir;
    MemBlockDesc empty;
    for (const char* name : {"empty.ply", "empty.tpc", "empty.pts"}) {
        const std::wstring target = platform::Utf8ToWide(dir.File(name));
        bool ok = false;
        testsupport::CaptureStdout([&] { ok = ExportPointCloud(target, empty, 0, 0, nullptr, 0); });
        EXPECT_TRUE(ok) << name;
        EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
    }
}

TEST(CloudExport, RefusalsAndAMatrixShorterThanItsCounts)
{
    testsupport::TempDir dir;
    InitProgress(0);
    MemBlockDesc matrix = MakeMatrix(3, 3);
    bool ok = true;
    std::string out = testsupport::CaptureStdout([&] { ok = ExportPointCloud(L"", matrix, 3, 3, nullptr, 0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Exporting Pointcloud\nERROR: No target filename.\n");
    const std::wstring target = platform::Utf8ToWide(dir.File("short.ply"));
    out = testsupport::CaptureStdout([&] { ok = ExportPointCloud(target, matrix, 4, 3, nullptr, 0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Exporting Pointcloud\nERROR: Unexpected structural error in PointCloud.\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("short.ply")));
    // A folder that does not exist: the cloud is made and filled, the save fails.
    const std::string missing = dir.File("none/x.ply");
    out = testsupport::CaptureStdout(
        [&] { ok = ExportPointCloud(platform::Utf8ToWide(missing), matrix, 3, 3, nullptr, 0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Exporting Pointcloud\nProgress: 0.50\nWriting out " + missing +
                       " to Disk\nERROR: Unable to write file: " + missing + " (the folder " + dir.File("none") +
                       " does not exist).\n");
}

// The format module keeps the cloud's points swapped to the temporary folder: when that is
// full, the export says so and names the folder; the target is not written.
TEST(CloudExport, AFullTemporaryFolderIsSaidAsSuch)
{
    testsupport::TempDir dir;
    InitProgress(0);
    MemBlockDesc matrix = MakeMatrix(6, 5);
    bool ok = true;
    testfaults::DriveFull full;
    const std::string out = testsupport::CaptureStdout(
        [&] { ok = ExportPointCloud(platform::Utf8ToWide(dir.File("full.ply")), matrix, 6, 5, nullptr, 0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Exporting Pointcloud\nERROR: The temporary folder is full: " +
                       platform::WideToUtf8(platform::TempFolder()) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("full.ply")));
}

TEST(CloudExport, ProgressRisesOneColumnAtATime)
{
    testsupport::TempDir dir;
    platform::MessageEndpoint window;
    ASSERT_TRUE(window.Create()) << window.LastError();
    const uint32_t columns = 10, rows = 4;
    MemBlockDesc matrix = MakeMatrix(columns, rows);
    InitProgress(static_cast<uint32_t>(window.Handle()));
    SetStepTotal(1);
    bool ok = false;
    testsupport::CaptureStdout(
        [&] { ok = ExportPointCloud(platform::Utf8ToWide(dir.File("p.ply")), matrix, columns, rows, nullptr, 0); });
    ASSERT_TRUE(ok);
    std::vector<platform::Message> messages;
    window.Drain(messages);
    InitProgress(0);
    std::vector<int64_t> percents;
    for (const auto& m : messages)
        percents.push_back(m.lParam);
    // Sub-step 1 of 2 runs from 0 to 50 percent in steps of one column (5 percent).
    EXPECT_EQ(percents, (std::vector<int64_t>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 100}));
}

}  // namespace
