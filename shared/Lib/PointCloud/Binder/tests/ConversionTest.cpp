// One cloud written and read back in every format and storage form through the loaded
// modules, and the conversion between formats: module choice by extension, PLY text or
// binary by the flag, deleted points, progress messages, printed steps and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "CloudTestUtil.h"
#include "Platform/Messages.h"
#include "Platform/Text.h"
#include "PointCloudBinder/PointCloud.h"

namespace {

// One row for each format and storage form. The extension serves twice: it names the file and, put
// into the name pattern, picks the module.
struct FormatCase {
    const char* name;
    const wchar_t* extension;
    uint8_t storage;     // MetaStorage
    // The test sets the grid meta for all formats; this flag only decides whether a point read
    // back is found by its index or by its Y value.
    bool grid;           // the format needs a grid to be written
    // Metres with three decimals move in steps of 1 mm, so rounding shifts a coordinate by at most
    // 0.5. A tolerance of 0.0 asks for the exact value.
    double tolerance;    // millimetres: text formats keep metres with three decimals
};

// The result starts at zero, so a call that writes nothing gives 0 points and fails the callers'
// comparisons.
CloudCounts Counts(PointCloud& b, CloudHandle* h)
{
    CloudCounts c{};
    b.PointCloud_GetMeta(h, MetaCounts, sizeof c, &c);
    return c;
}

// The test cloud: a 4 x 3 grid of points with intensity, stored column by column.
_PointCloud_Point GridPoint(int i)
{
    // Three points make a column, so i % 3 is the row. Point 5 gets X 25, Y 2005, Z -500 and
    // intensity 5/11. Y grows by exactly 1 from point to point and so identifies a point whatever
    // order it comes back in; keep that if the formula changes.
    _PointCloud_Point p = CartesianPointWithIntensity(float(i) * 125.0f - 600.0f, 2000.0f + i,
                                                      float(i % 3) * -250.0f, float(i) / 11.0f);
    return p;
}

// Takes one FormatCase per test, so a failure names the format and storage form it belongs to.
class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EveryFormat, WrittenAndReadBack)
{
    const FormatCase& f = GetParam();
    TempFolder dir;
    const std::wstring file = dir.WideFile("cloud." + platform::WideToUtf8(f.extension));
    PointCloud binder(L"CloudFormat_%s.dll", f.extension);
    ASSERT_TRUE(binder.IsBound()) << binder.Why();
    CloudHandle* h = binder.PointCloud_Init(file.c_str(), false, false, 0, 0);
    ASSERT_NE(h, nullptr);
    // Appending returns the index of the new point, so the results must count 0 to 11 without a
    // gap.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(binder.PointCloud_SetPoint(h, -1, GridPoint(i)), i);
    // Four columns of three rows match the twelve points appended above; a different point count
    // needs a different grid.
    const CloudGrid grid{4, 3, 1, 0};
    ASSERT_TRUE(binder.PointCloud_SetMeta(h, MetaGrid, &grid, sizeof grid));
    // Has to come before the save, which writes the file in the chosen form. For PLY, 0 gives text
    // and 1 binary.
    ASSERT_TRUE(binder.PointCloud_SetMeta(h, MetaStorage, &f.storage, 1));
    ASSERT_TRUE(binder.PointCloud_Save(h, true, 0));
    // The writing handle is closed first, so what is read back below comes from the file and not
    // from the cloud in memory.
    ASSERT_TRUE(binder.PointCloud_DeInit(h));

    CloudHandle* back = binder.PointCloud_Init(file.c_str(), true, false, 0, 0);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(Counts(binder, back).points, 12u);
    // The grid formats write column by column (code 0) and read their own order: the points
    // come back in that order, which for code 0 is the stored one.
    for (int i = 0; i < 12; ++i) {
        int index = i;
        if (f.grid) {
            // PTX and PTB store the grid row by row (their own orientation codes 6 and 5).
            const CloudGrid g = [&] {
                CloudGrid out{};
                binder.PointCloud_GetMeta(back, MetaGrid, sizeof out, &out);
                return out;
            }();
            ASSERT_EQ(g.columns, 4u);
            ASSERT_EQ(g.rows, 3u);
            // -1 stands for "not found" and also keeps the search loop running; the assertion
            // after the loop stops the test if no point matched.
            index = -1;
            for (int k = 0; k < 12 && index < 0; ++k) {
                _PointCloud_Point q;
                binder.PointCloud_GetPoint(back, k, &q);
                // The Y values are 1 apart, so a window of 0.25 to either side fits one point
                // only: for i = 5 it takes 2004.75 to 2005.25. The text form's rounding stays far
                // below that.
                if (std::fabs(PointComponentValue(q.component[CompY]) - (2000.0 + i)) < 0.25)
                    index = k;
            }
            ASSERT_GE(index, 0) << i;
        }
        _PointCloud_Point p;
        ASSERT_TRUE(binder.PointCloud_GetPoint(back, index, &p));
        double x, y, z;
        // Asks the module for the coordinates of a point already fetched; they are then compared
        // with the values GridPoint produced for the same i.
        ASSERT_TRUE(binder.PointCloud_GetPointCoords(&p, &x, &y, &z));
        const _PointCloud_Point e = GridPoint(i);
        EXPECT_NEAR(x, PointComponentValue(e.component[CompX]), f.tolerance) << i;
        EXPECT_NEAR(y, PointComponentValue(e.component[CompY]), f.tolerance) << i;
        EXPECT_NEAR(z, PointComponentValue(e.component[CompZ]), f.tolerance) << i;
        // Only the presence of the intensity is checked, not its value.
        EXPECT_TRUE(p.component[CompIntensity].present) << i;
    }
    EXPECT_TRUE(binder.PointCloud_DeInit(back));
}

// The last argument supplies the test names. GoogleTest needs them unique and made of letters,
// digits or underscores, so the two ply rows carry different names although their extension is the
// same.
INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat,
                         ::testing::Values(FormatCase{"TPC", L"tpc", 0, false, 0.0},
                                           FormatCase{"PLYText", L"ply", 0, false, 0.0005},
                                           FormatCase{"PLYBinary", L"ply", 1, false, 0.0},
                                           FormatCase{"PTS", L"pts", 0, false, 0.5},
                                           FormatCase{"ASC", L"asc", 0, false, 0.5},
                                           FormatCase{"PTX", L"ptx", 0, true, 0.0005},
                                           FormatCase{"PTB", L"ptb", 0, true, 0.0005}),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return i.param.name; });

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by
// another.
class Conversion : public ::testing::Test {
protected:
    // A native cloud of `count` points.
    std::wstring MakeSource(int count, const std::string& name = "src.tpc")
    {
        const std::wstring file = dir.WideFile(name);
        PointCloud tpc(L"CloudFormat_TPC.dll");
        EXPECT_TRUE(tpc.IsBound()) << tpc.Why();
        CloudHandle* h = tpc.PointCloud_Init(file.c_str(), false, false, 0, 0);
        for (int i = 0; i < count; ++i) {
            // X carries the point's index, which makes the records differ. RecordsArriveUnchanged
            // builds the same points again to compare bytes, so a change here must be made there
            // too.
            _PointCloud_Point p = CartesianPointWithIntensity(float(i), 1.0f, 2.0f, 0.5f);
            // The remainder keeps red within 0 to 255: point 300 gets 44/255.
            SetPointComponentRatio(p.component[CompRed], i % 256, 255);
            SetPointComponentRatio(p.component[CompGreen], 1, 255);
            SetPointComponentRatio(p.component[CompBlue], 2, 255);
            tpc.PointCloud_SetPoint(h, -1, p);
        }
        EXPECT_TRUE(tpc.PointCloud_Save(h, false, 0));
        // Closed before the path is returned, because the callers open the file again or read its
        // bytes.
        tpc.PointCloud_DeInit(h);
        return file;
    }
    // Reads the file through the named module and counts its points. A file that cannot be opened
    // gives 0, the same as an empty cloud, so compare the result with a positive number.
    uint32_t PointsIn(const std::wstring& module, const std::wstring& file)
    {
        PointCloud b(module.c_str());
        CloudHandle* h = b.PointCloud_Init(file.c_str(), true, false, 0, 0);
        if (!h)
            return 0;
        const uint32_t n = Counts(b, h).points;
        b.PointCloud_DeInit(h);
        return n;
    }
    TempFolder dir;
};

TEST_F(Conversion, PlyTextOrBinaryByTheFlag)
{
    const std::wstring source = MakeSource(20);
    const std::wstring binary = dir.WideFile("b.ply");
    const std::wstring text = dir.WideFile("t.ply");
    testing::internal::CaptureStdout();
    // Flag 0 makes the conversion set MetaStorage to 1, the binary form; flag 1 below sets it to
    // 0.
    ASSERT_TRUE(PointCloudConversion(source.c_str(), binary.c_str(), 0, 0));
    const std::string printed = testing::internal::GetCapturedStdout();
    // The whole output is compared, so this fixes the wording and order of the steps as well as
    // the carriage return before each closing line.
    EXPECT_EQ(printed,
              "Read point cloud from input file...\n"
              "\rFinished reading point cloud from input file\n"
              "Copy points from input file to output file...\n"
              "\rFinished copying points from input file to output file\n"
              "Write points to output file...\n"
              "\rFinished writing points to output file\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(PointCloudConversion(source.c_str(), text.c_str(), 1, 0));
    testing::internal::GetCapturedStdout();
    const std::vector<uint8_t> b = ReadFileBytes(dir.File("b.ply"));
    const std::vector<uint8_t> t = ReadFileBytes(dir.File("t.ply"));
    // The header's first line is "ply" with a carriage return and a line feed, 5 characters, so
    // the format line starts at offset 5. The 31 characters searched for end at 36, inside the 40
    // that are taken.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 40).find("format binary_little_endian 1.0"), 5u);
    EXPECT_EQ(std::string(t.begin(), t.begin() + 40).find("format ascii 1.0"), 5u);
    EXPECT_EQ(PointsIn(L"CloudFormat_PLY.dll", binary), 20u);
    EXPECT_EQ(PointsIn(L"CloudFormat_PLY.dll", text), 20u);
}

// Every record arrives as it was, over several thousand points: the native file converted
// into a native file holds the same bytes, and a binary PLY converted again is the same file.
TEST_F(Conversion, RecordsArriveUnchanged)
{
    // 12411 points exceed the 10000 the conversion handles in one stretch, so the copy runs once
    // with 10000 and once with 2411.
    const int count = 3 * 4096 + 123;
    const std::wstring source = MakeSource(count);
    testing::internal::CaptureStdout();
    // The three conversions take both ways through the copy: native to native and PLY to PLY stay
    // within one module and can use PointCloud_CopyPoints, while native to PLY goes point after
    // point.
    ASSERT_TRUE(PointCloudConversion(source.c_str(), dir.WideFile("copy.tpc").c_str(), 0, 0));
    ASSERT_TRUE(PointCloudConversion(source.c_str(), dir.WideFile("a.ply").c_str(), 0, 0));
    ASSERT_TRUE(PointCloudConversion(dir.WideFile("a.ply").c_str(), dir.WideFile("b.ply").c_str(), 0, 0));
    testing::internal::GetCapturedStdout();
    const std::vector<uint8_t> native = ReadFileBytes(dir.File("src.tpc"));
    const std::string end = "end_header\r\n";
    // The records start right behind the header's closing line, so its length is added to the
    // position found.
    const size_t body = std::string(native.begin(), native.end()).find(end) + end.size();
    // A record is 76 bytes, giving 943236 bytes after the header. With the size settled, the
    // offsets used in the loop stay inside the buffer.
    ASSERT_EQ(native.size(), body + size_t(count) * 76);
    for (int i = 0; i < count; ++i) {  // the records as MakeSource appended them
        _PointCloud_Point p = CartesianPointWithIntensity(float(i), 1.0f, 2.0f, 0.5f);
        SetPointComponentRatio(p.component[CompRed], i % 256, 255);
        SetPointComponentRatio(p.component[CompGreen], 1, 255);
        SetPointComponentRatio(p.component[CompBlue], 2, 255);
        // Compares raw memory, so each field must match bit for bit, including those that
        // MakeSource did not set itself.
        ASSERT_EQ(std::memcmp(&native[body + size_t(i) * 76], &p, 76), 0) << i;
    }
    EXPECT_TRUE(ReadFileBytes(dir.File("copy.tpc")) == native);
    const std::vector<uint8_t> ply = ReadFileBytes(dir.File("a.ply"));
    // Guards the comparison below, which two empty files would also pass: 12411 points must take
    // more than 347508 bytes.
    ASSERT_GT(ply.size(), size_t(count) * 28);
    EXPECT_TRUE(ReadFileBytes(dir.File("b.ply")) == ply);
}

TEST_F(Conversion, OtherFormatsIgnoreTheFlag)
{
    const std::wstring source = MakeSource(10);
    testing::internal::CaptureStdout();
    for (const char* name : {"a.asc", "p.pts", "n.tpc"}) {
        std::vector<uint8_t> written[2];
        // The flag is also the index into written. The second run writes over the first one's
        // target, so equal bytes show too that the old points were replaced and not added to.
        for (uint8_t flag : {0, 1}) {
            const std::wstring target = dir.WideFile(name);
            EXPECT_TRUE(PointCloudConversion(source.c_str(), target.c_str(), flag, 0)) << name;
            written[flag] = ReadFileBytes(dir.File(name));
        }
        EXPECT_EQ(written[0], written[1]) << name;
    }
    // And back again.
    const std::wstring again = dir.WideFile("again.tpc");
    // Reads a text format back into the native one; only the number of points is checked for this
    // direction.
    EXPECT_TRUE(PointCloudConversion(dir.WideFile("a.asc").c_str(), again.c_str(), 0, 0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(PointsIn(L"CloudFormat_ASC.dll", dir.WideFile("a.asc")), 10u);
    EXPECT_EQ(PointsIn(L"CloudFormat_PTS.dll", dir.WideFile("p.pts")), 10u);
    EXPECT_EQ(PointsIn(L"CloudFormat_TPC.dll", dir.WideFile("n.tpc")), 10u);
    EXPECT_EQ(PointsIn(L"CloudFormat_TPC.dll", again), 10u);
}

TEST_F(Conversion, DeletedPointsAreNotCarriedOver)
{
    // The native file keeps its records as they are: mark every 7th one deleted there.
    const std::wstring source = MakeSource(30);
    std::vector<uint8_t> bytes = ReadFileBytes(dir.File("src.tpc"));
    const std::string end = "end_header\r\n";
    const size_t body = std::string(bytes.begin(), bytes.end()).find(end) + end.size();
    ASSERT_EQ(bytes.size(), body + 30 * 76);
    // Marks records 0, 7, 14, 21 and 28, five in all.
    for (size_t i = 0; i < 30; i += 7)
        bytes[body + i * 76 + 75] = 1;
    ASSERT_TRUE(WriteFileBytes(dir.File("src.tpc"), bytes));
    // Another format than the source, so the points go over one at a time and the deleted ones are
    // turned away singly.
    const std::wstring target = dir.WideFile("d.pts");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(PointCloudConversion(source.c_str(), target.c_str(), 0, 0));
    testing::internal::GetCapturedStdout();
    // 30 records less the 5 marked ones.
    EXPECT_EQ(PointsIn(L"CloudFormat_PTS.dll", target), 25u);
}

TEST_F(Conversion, RefusedNames)
{
    const std::wstring source = MakeSource(3);
    // The first four rows stop at the choice of module, before anything is opened. The missing
    // source fails when it is read, and the last row gets through the copy and fails in the save.
    const struct {
        std::wstring source;
        std::wstring target;
    } cases[] = {
        {source, dir.WideFile("x.ASC")},          // extensions are compared exactly
        {source, dir.WideFile("x.ptx")},          // PTX and PTB are not offered
        {source, dir.WideFile("x.ptb")},
        {source, dir.WideFile("noextension")},
        {dir.WideFile("missing.tpc"), dir.WideFile("x.asc")},
        {source, dir.WideFile("missing/x.asc")},  // the save fails
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(PointCloudConversion(c.source.c_str(), c.target.c_str(), 0, 0))
            << platform::WideToUtf8(c.target);
        testing::internal::GetCapturedStdout();
    }
    // Null names are turned down before the first step is printed, so no output needs capturing
    // here.
    EXPECT_FALSE(PointCloudConversion(nullptr, source.c_str(), 0, 0));
    EXPECT_FALSE(PointCloudConversion(source.c_str(), nullptr, 0, 0));
    EXPECT_FALSE(ToolExists(dir.File("x.ASC")));
    // x.asc was the target of the missing source: its handle had been opened, but without a save
    // no file may appear.
    EXPECT_FALSE(ToolExists(dir.File("x.asc")));
}

TEST_F(Conversion, ProgressEveryTenThousandPoints)
{
    // 25000 points put a message at 0, 10000 and 20000; 10000 * 1000 / 25000 is 400 and 20000
    // gives 800. Another count changes the expected values below.
    const std::wstring source = MakeSource(25000);
    platform::MessageEndpoint window;
    ASSERT_TRUE(window.Create()) << window.LastError();
    const std::wstring target = dir.WideFile("big.asc");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(PointCloudConversion(source.c_str(), target.c_str(), 0, window.Handle()));
    testing::internal::GetCapturedStdout();
    std::vector<platform::Message> messages;
    // Drained after the conversion has returned, when all its messages have been posted.
    window.Drain(messages);
    std::vector<uint64_t> progress;
    for (const platform::Message& m : messages)
        if (m.message == WM_CLOUD_PROGRESS)
            progress.push_back(m.wParam);
    // The copy's own messages are 0, 400 and 800 per mille; the throttled messages of
    // loading and saving may come before and after them.
    const std::vector<uint64_t> copy = {0, 400, 800};
    bool found = false;
    // Looks for the three values next to each other, so a foreign progress message between them
    // fails the test. Writing the bound as i + 3 <= size avoids the unsigned wrap that size - 3
    // would have with fewer than three messages.
    for (size_t i = 0; i + 3 <= progress.size() && !found; ++i)
        found = std::equal(copy.begin(), copy.end(), progress.begin() + i);
    EXPECT_TRUE(found) << ::testing::PrintToString(progress);
}

}  // namespace
