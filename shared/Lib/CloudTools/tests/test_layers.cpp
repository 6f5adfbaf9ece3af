// The outputs of a resampling: which layer a request reads, the normalisation, the bitmap
// (checked with ImageMagick and a python reader of its own), the mirrored RasterImage and
// the grid cloud.
#include <gtest/gtest.h>

#include <sstream>

#include "Platform/Text.h"
#include "RasterImage/RasterImage.h"
#include "Resampling.h"
#include "ToolsTestSupport.h"

namespace {

// A resampler set up over a one-point cloud whose layers the test then writes row by row.
class Layers {
public:
    Layers(uint32_t width, uint32_t height, uint8_t mask, CloudHandle* grid = nullptr) : r(0)
    {
        cloud.Add(PolarDegrees(10, 10, 1000));
        ResamplingParameters p{};
        p.source = cloud.Handle();
        p.gridCloud = grid;
        p.width = width;
        p.height = height;
        p.azimuthBegin = 0;
        p.azimuthEnd = 360;
        p.elevationBegin = -90;
        p.elevationEnd = 90;
        p.layerMask = mask;
        ok = r.Setup(p);
    }
    // Fills a layer cell by cell from f(column, row).
    template <class F>
    void Fill(uint32_t layer, F f)
    {
        std::vector<double> row(r.Width());
        for (uint32_t y = 0; y < r.Height(); ++y) {
            for (uint32_t x = 0; x < r.Width(); ++x)
                row[x] = f(x, y);
            ASSERT_TRUE(r.WriteRow(layer, y, row.data(), r.Width()));
        }
    }
    std::vector<double> Image(uint8_t request)
    {
        RasterImage image;
        if (!r.GetRasterImage(request, &image))
            return {};
        EXPECT_EQ(image.GetColormodel(), 0x38);
        std::vector<double> out(size_t(r.Width()) * r.Height());
        for (uint32_t y = 0; y < r.Height(); ++y)
            image.GetHLine(out.data() + size_t(y) * r.Width(), 0, int32_t(r.Width() - 1), int32_t(y));
        return out;
    }

    TestCloud cloud;
    CResampling r;
    bool ok = false;
};

// Pixels of a bitmap read by the python reader: "x y value" lines after the header line.
std::string BitmapPixels(const std::string& file, const std::vector<std::string>& points)
{
    std::string out;
    EXPECT_TRUE(RunPython("bmp_pixels.py", [&] {
        std::vector<std::string> args = {file};
        args.insert(args.end(), points.begin(), points.end());
        return args;
    }(), out)) << out;
    return out;
}

TEST(CloudLayerOutput, RequestChoosesTheLayer)
{
    struct Row {
        uint8_t mask, request;
        int layer;  // -1: refused
    } rows[] = {{0x04, 0x04, 2}, {0x04, 0x01, 0}, {0x04, 0x08, -1}, {0x04, 0x05, 0}, {0x07, 0x06, 1},
                {0x07, 0x00, -1}, {0x3F, 0xC0, -1}, {0x05, 0x06, -1}, {0x3F, 0x30, 4}};
    for (const Row& row : rows) {
        Layers l(4, 2, row.mask);
        ASSERT_TRUE(l.ok);
        // Coverage 1 in every cell but one, which has 2; layer j holds the value j + 1 in
        // every cell but that one, which holds 10 j + 1.
        for (uint32_t j = 0; j < 6; ++j) {
            if (!(row.mask & (1u << j)) && j != 0)
                continue;
            l.Fill(j, [j](uint32_t x, uint32_t y) {
                const bool odd = x == 1 && y == 0;
                if (j == 0)
                    return odd ? 2.0 : 1.0;
                return odd ? 2.0 * (10.0 * j + 1) : double(j) + 1;
            });
        }
        const std::vector<double> image = l.Image(row.request);
        if (row.layer < 0) {
            EXPECT_TRUE(image.empty()) << int(row.mask) << " " << int(row.request);
            continue;
        }
        ASSERT_EQ(image.size(), 8u);
        // The odd cell (layer column 1) is the maximum: image column 4 - 1 - 1 = 2.
        EXPECT_EQ(image[2], 1.0) << int(row.request);
        const double layer = row.layer;
        EXPECT_EQ(l.r.Maximum(row.layer), row.layer ? 10 * layer + 1 : 2.0);
        EXPECT_EQ(l.r.Minimum(row.layer), layer + 1);
    }
}

TEST(CloudLayerOutput, NormalisationAndItsEdges)
{
    // Coverage 2.5 in a layer whose maximum is 5 and minimum 0: 0.5 in the image and 127 in
    // the bitmap. Cells without coverage count with their raw sum 0 in an intensity layer
    // whose covered cells all have the value 5. A layer with one value throughout gives 0.
    Layers l(6, 3, 0x0E);
    ASSERT_TRUE(l.ok);
    l.Fill(0, [](uint32_t x, uint32_t) { return x == 0 ? 0.0 : x == 1 ? 2.5 : 5.0; });
    l.Fill(1, [](uint32_t x, uint32_t) { return x == 0 ? 0.0 : x == 1 ? 7.5 : 15.0; });  // 3 everywhere covered
    l.Fill(2, [](uint32_t x, uint32_t) { return x == 0 ? 0.0 : x == 1 ? 12.5 : 25.0; });  // 5 where covered
    l.Fill(3, [](uint32_t, uint32_t) { return 0.0; });
    const std::vector<double> coverage = l.Image(0x01);
    ASSERT_EQ(coverage.size(), 18u);
    EXPECT_EQ(coverage[5], 0.0);  // mirrored: layer column 0 is image column 5
    EXPECT_EQ(coverage[4], 0.5);
    EXPECT_EQ(coverage[0], 1.0);
    const std::vector<double> intensity = l.Image(0x04);
    EXPECT_EQ(l.r.Minimum(2), 0.0);
    EXPECT_EQ(l.r.Maximum(2), 5.0);
    EXPECT_EQ(intensity[5], 0.0);
    EXPECT_EQ(intensity[4], 1.0);
    // Range: 0 in the uncovered cell, 3 elsewhere; red: a single value everywhere.
    EXPECT_EQ(l.Image(0x02)[4], 1.0);
    for (double v : l.Image(0x08))
        EXPECT_EQ(v, 0.0);

    if (!HavePythonNumpy())
        GTEST_SKIP() << "python3 missing";
    TempFolder dir;
    const std::string file = dir.File("coverage.bmp");
    ASSERT_TRUE(l.r.SaveResampledImage(0x01, platform::Utf8ToWide(file).c_str()));
    ASSERT_TRUE(l.r.SaveResampledImage(0x08, platform::Utf8ToWide(dir.File("red.bmp")).c_str()));
    const std::string out = BitmapPixels(file, {"0,0", "1,0", "2,2"});
    EXPECT_NE(out.find("\n0 0 0\n1 0 127\n2 2 255\n"), std::string::npos) << out;
    EXPECT_NE(BitmapPixels(dir.File("red.bmp"), {"3,1"}).find("\n3 1 0\n"), std::string::npos);
}

TEST(CloudLayerOutput, BitmapRowsArePaddedAndNotMirrored)
{
    if (!ToolExists("/usr/bin/identify") || !HavePythonNumpy())
        GTEST_SKIP() << "ImageMagick or python3 missing";
    Layers l(1001, 3, 0x01);
    ASSERT_TRUE(l.ok);
    l.Fill(0, [](uint32_t x, uint32_t y) { return double(x % 256) + y; });
    TempFolder dir;
    const std::string file = dir.File("layer.bmp");
    ASSERT_TRUE(l.r.SaveResampledImage(0x01, platform::Utf8ToWide(file).c_str()));
    EXPECT_EQ(ReadFileBytes(file).size(), 54u + 3004u * 3u);
    std::string identify;
    ASSERT_TRUE(RunTool({"/usr/bin/identify", "-format", "%m %w %h", file}, identify));
    EXPECT_EQ(identify, "BMP3 1001 3");  // the 40-byte header
    // Values 0 .. 257 over minimum 0 and maximum 257: byte trunc(v / 257 x 255).
    const std::string out = BitmapPixels(file, {"0,0", "255,0", "255,2", "1000,1"});
    std::ostringstream expected;
    expected << "row=3004\n0 0 0\n255 0 " << int(255.0 / 257 * 255) << "\n255 2 255\n1000 1 "
             << int((1000 % 256 + 1) / 257.0 * 255) << "\n";
    EXPECT_NE(out.find(expected.str()), std::string::npos) << out;
    // Refused: no name, a bad request, a folder that does not exist.
    EXPECT_FALSE(l.r.SaveResampledImage(0x01, nullptr));
    EXPECT_FALSE(l.r.SaveResampledImage(0x02, platform::Utf8ToWide(file).c_str()));
    EXPECT_FALSE(l.r.SaveResampledImage(0x01, platform::Utf8ToWide(dir.File("no/such.bmp")).c_str()));
}

TEST(CloudLayerOutput, GridCloudOfAFinishedRun)
{
    // Two points of different range and intensity, one cell apart; the run writes the grid
    // cloud: one point per cell, row by row, range and intensity divided by the coverage.
    TestCloud source;
    source.Add(PolarDegrees(45.0, 44.0, 1000.0, 0.25));
    source.Add(PolarDegrees(135.0, -46.0, 3000.0, 0.75));
    TestCloud grid("tpc", "grid");
    MessageSink sink;
    CResampling r(sink.Handle());
    ResamplingParameters p{};
    p.source = source.Handle();
    p.gridCloud = grid.Handle();
    p.width = 8;
    p.height = 4;
    p.azimuthEnd = 360;
    p.elevationBegin = -90;
    p.elevationEnd = 90;
    p.layerMask = 0x06;
    p.smallKernel = 1;
    ASSERT_TRUE(r.Setup(p));
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(sink.WaitFor(WM_RESAMPLING_DONE));
    r.Abort();
    ASSERT_EQ(grid.Count(), 32u);
    CloudGrid g{};
    CloudArea a{};
    grid.Binder().PointCloud_GetMeta(grid.Handle(), MetaGrid, sizeof g, &g);
    grid.Binder().PointCloud_GetMeta(grid.Handle(), MetaArea, sizeof a, &a);
    EXPECT_EQ(g.columns, 8u);
    EXPECT_EQ(g.rows, 4u);
    EXPECT_EQ(g.orientation, 4);
    EXPECT_EQ(a.lastAzimuth, 360.0);
    EXPECT_EQ(a.firstElevation, -90.0);
    // The first point: column 1 (45 degrees), row 4 - trunc(134 / 45) = 2; the second point's
    // kernel (column 3, row 4) does not reach that cell.
    const _PointCloud_Point centre = grid.Get(2 * 8 + 1);
    EXPECT_EQ(centre.system, CoordPolarDegrees);
    ASSERT_TRUE(centre.component[CompRange].present);
    const float range = centre.component[CompRange].value.f;
    const float azimuth = centre.component[CompAzimuth].value.f;
    const float elevation = centre.component[CompElevation].value.f;
    const float intensity = centre.component[CompIntensity].value.f;
    EXPECT_FLOAT_EQ(range, 1000.0f);
    EXPECT_FLOAT_EQ(azimuth, 45.0f);
    EXPECT_FLOAT_EQ(elevation, 0.0f);
    EXPECT_FLOAT_EQ(intensity, 0.25f);
    EXPECT_FALSE(centre.component[CompRed].present);
    // A cell without coverage: nothing present but the record itself.
    const _PointCloud_Point far = grid.Get(0 * 8 + 6);
    EXPECT_FALSE(far.component[CompRange].present);
    EXPECT_FALSE(far.component[CompIntensity].present);

    // Into a cloud that holds points already nothing is written; the run still ends.
    sink.received.clear();
    ASSERT_TRUE(r.Setup(p));
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(sink.WaitFor(WM_RESAMPLING_DONE));
    r.Abort();
    EXPECT_EQ(grid.Count(), 32u);
}

}  // namespace
