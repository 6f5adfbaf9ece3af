// The colouring's steps: the image size from the point spacing, the detail filter against
// scipy (mirrored borders, with and without a mask, images smaller than its window), and the
// shift search on an image and its np.roll.
#include "ScanPrep/Colorize.h"

#include "ScanPrep/WorkerPool.h"

#include "Platform/Text.h"
#include "PointCloudBinder/PointCloud.h"
#include "RasterImage/RasterImage.h"
#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace {

std::string Data(const std::string& name)
{
    return std::string(TARVEN_TEST_DATA_DIR) + "/" + name;
}

bool WriteDoubles(const std::string& path, const std::vector<double>& v)
{
    const auto* b = reinterpret_cast<const uint8_t*>(v.data());
    return testsupport::WriteBytes(path, std::vector<uint8_t>(b, b + v.size() * sizeof(double)));
}

std::vector<double> ReadDoubles(const std::string& path)
{
    const std::vector<uint8_t> bytes = testsupport::ReadBytes(path);
    std::vector<double> v(bytes.size() / sizeof(double));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
    return v;
}

void ToImage(RasterImage& image, uint32_t width, uint32_t height, const std::vector<double>& v)
{
    ASSERT_EQ(image.Create(width, height, 0x38), 0u);
    std::vector<double> row(width);
    for (uint32_t y = 0; y < height; ++y) {
        std::copy_n(v.begin() + size_t(y) * width, width, row.begin());
        image.SetHLine(row.data(), 0, int32_t(width - 1), int32_t(y));
    }
}

std::vector<double> FromImage(RasterImage& image)
{
    const uint32_t width = image.GetWidth(), height = image.GetHeight();
    std::vector<double> v(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        image.GetHLine(v.data() + size_t(y) * width, 0, int32_t(width - 1), int32_t(y));
    return v;
}

bool Python(const std::vector<std::string>& args)
{
    std::string out;
    int code = -1;
    std::vector<std::string> argv = {"/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunTool(argv, out, code) && code == 0;
}

TEST(Colouring, ImageSizeFromThePointSpacing)
{
    struct Row {
        double spacing;
        uint32_t width, height;
        bool unusual;
    } rows[] = {{0.02, 7200, 3600, false}, {0.0005, 3600, 1800, true}, {0.25, 1440, 720, false},
                {0.05, 7200, 3600, false}, {0.0, 3600, 1800, true},     {179.0, 2, 1, false}};
    for (const Row& r : rows) {
        uint32_t w = 0, h = 0;
        bool unusual = false;
        ASSERT_TRUE(ColourImageSize(r.spacing, w, h, unusual)) << r.spacing;
        EXPECT_EQ(w, r.width) << r.spacing;
        EXPECT_EQ(h, r.height) << r.spacing;
        EXPECT_EQ(unusual, r.unusual) << r.spacing;
    }
    uint32_t w, h;
    bool unusual;
    EXPECT_FALSE(ColourImageSize(181.0, w, h, unusual));  // no row at all
    EXPECT_FALSE(ColourImageSize(NAN, w, h, unusual));
}

struct FilterCase {
    const char* name;
    uint32_t width, height;
    bool masked;
};

class DetailFilterCase : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DetailFilterCase, EqualsScipy)
{
    if (!testsupport::HavePython(true))
        GTEST_SKIP() << "python3 with numpy missing";
    const FilterCase& c = GetParam();
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values, mask;
    for (uint32_t i = 0; i < c.width * c.height; ++i) {
        values.push_back(unit(random));
        mask.push_back(unit(random) < 0.3 ? 0.0 : unit(random));
    }
    RasterImage image, maskImage;
    ToImage(image, c.width, c.height, values);
    ToImage(maskImage, c.width, c.height, mask);
    ASSERT_TRUE(DetailFilter(c.masked ? &maskImage : nullptr, image));

    testsupport::TempDir dir;
    ASSERT_TRUE(WriteDoubles(dir.File("image"), values));
    ASSERT_TRUE(WriteDoubles(dir.File("mask"), mask));
    ASSERT_TRUE(Python({Data("detail_reference.py"), std::to_string(c.width), std::to_string(c.height),
                        dir.File("image"), c.masked ? dir.File("mask") : "none", dir.File("out")}));
    const std::vector<double> expected = ReadDoubles(dir.File("out"));
    const std::vector<double> got = FromImage(image);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], expected[i], 1e-9) << c.name << " pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(Images, DetailFilterCase,
                         ::testing::Values(FilterCase{"Plain", 53, 37, false}, FilterCase{"Masked", 53, 37, true},
                                           FilterCase{"Small", 7, 5, false}, FilterCase{"SmallMasked", 4, 9, true},
                                           FilterCase{"OnePixelHigh", 30, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Colouring, DetailFilterRefusals)
{
    RasterImage image, mask, rgb;
    ASSERT_EQ(image.Create(20, 10, 0x38), 0u);
    ASSERT_EQ(mask.Create(20, 11, 0x38), 0u);
    ASSERT_EQ(rgb.Create(20, 10, 0x51), 0u);
    image.SetPixel(3, 3, 0.5);
    EXPECT_FALSE(DetailFilter(&mask, image));
    EXPECT_FALSE(DetailFilter(&rgb, image));
    EXPECT_EQ(image.GetPixelGREYFP64(3, 3), 0.5);  // unchanged
    RasterImage empty;
    EXPECT_FALSE(DetailFilter(nullptr, empty));
}

// Index i mirrored into 0 .. n - 1 about the edge pixels, as often as needed.
int32_t Mirrored(int64_t i, int32_t n)
{
    if (n == 1)
        return 0;
    const int64_t period = 2 * int64_t(n) - 2;
    i %= period;
    if (i < 0)
        i += period;
    return int32_t(i < n ? i : period - i);
}

// The detail filter of every pixel on its own, its terms added in the window's order (each
// row's sums across, then those sums down): the filter gives these numbers bit for bit, on
// images wide enough for its side-by-side sums and too narrow for them, with and without a
// mask, with the scan workers and without.
TEST(Colouring, DetailFilterEqualsThePixelByPixelSums)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double w[21];
    for (int u = -10; u <= 10; ++u)
        w[u + 10] = std::pow(0.5, (0.3 * u) * (0.3 * u));
    for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{300, 45}, {25, 30}, {20, 12}, {1, 7}}) {
        for (bool masked : {false, true}) {
            for (uint32_t workers : {0u, 5u}) {
                std::vector<double> v(size_t(width) * height), m(v.size());
                for (size_t i = 0; i < v.size(); ++i) {
                    v[i] = unit(random) * 1000.0;
                    m[i] = unit(random) < 0.3 ? 0.0 : unit(random);
                }
                auto on = [&](int32_t y, int32_t x) { return !masked || m[size_t(y) * width + x] > 0.0; };
                std::vector<double> across(v.size()), weight(v.size()), expected(v.size());
                for (uint32_t y = 0; y < height; ++y)
                    for (uint32_t x = 0; x < width; ++x) {
                        double t = 0.0, s = 0.0;
                        for (int k = 0; k <= 20; ++k) {
                            const int32_t c = Mirrored(int64_t(x) + k - 10, int32_t(width));
                            if (on(int32_t(y), c)) {
                                t += w[k] * v[size_t(y) * width + c];
                                s += w[k];
                            }
                        }
                        across[size_t(y) * width + x] = t;
                        weight[size_t(y) * width + x] = s;
                    }
                for (uint32_t y = 0; y < height; ++y)
                    for (uint32_t x = 0; x < width; ++x) {
                        double t = 0.0, s = 0.0;
                        for (int k = 0; k <= 20; ++k) {
                            const size_t at = size_t(Mirrored(int64_t(y) + k - 10, int32_t(height))) * width + x;
                            t += w[k] * across[at];
                            s += w[k] * weight[at];
                        }
                        const size_t i = size_t(y) * width + x;
                        expected[i] = !on(int32_t(y), int32_t(x)) ? 0.0 : s > 0.0 ? std::fabs(v[i] - t / s) : t;
                    }
                RasterImage image, mask;
                ToImage(image, width, height, v);
                ToImage(mask, width, height, m);
                if (workers)
                    ScanPool().Start(workers);
                ASSERT_TRUE(DetailFilter(masked ? &mask : nullptr, image));
                ScanPool().Stop();
                const std::vector<double> got = FromImage(image);
                EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
                    << width << " x " << height << (masked ? " masked" : "") << ", " << workers << " workers";
            }
        }
    }
}

// The correlations of the horizontal search against those of every shift summed on its own,
// sample after sample (as the search was written first): the same numbers bit for bit, for
// widths that are no multiple of the shifts summed together, with and without the workers.
TEST(Colouring, ShiftCorrelationsEqualThoseOfEachShiftAlone)
{
    std::mt19937 random(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const auto& [width, rows] : {std::pair<uint32_t, uint32_t>{203, 7}, {64, 3}, {9, 5}, {1, 2}}) {
        std::vector<double> cov(size_t(width) * rows), info(cov.size()), pano(cov.size());
        for (size_t i = 0; i < cov.size(); ++i) {
            cov[i] = unit(random) < 0.25 ? 0.0 : 1.0;
            info[i] = unit(random) * 50.0;
            pano[i] = unit(random) * 3.0;
        }
        double m = 0, sa = 0, saa = 0;
        for (size_t i = 0; i < cov.size(); ++i)
            if (cov[i] != 0.0) {
                m += 1;
                sa += info[i];
                saa += info[i] * info[i];
            }
        std::vector<double> expected(width);
        for (uint32_t shift = 0; shift < width; ++shift) {
            double sb = 0, sbb = 0, sab = 0;
            for (uint32_t k = 0; k < rows; ++k)
                for (uint32_t x = 0; x < width; ++x) {
                    const size_t at = size_t(k) * width + x;
                    const double b = pano[size_t(k) * width + (x + shift) % width];
                    if (cov[at] != 0.0) {
                        sb += b;
                        sbb += b * b;
                        sab += info[at] * b;
                    }
                }
            expected[shift] = 0.0;
            if (m != 0.0) {
                const double cv = sab - sa * sb / m;
                const double d = std::sqrt((saa - sa * sa / m) * (sbb - sb * sb / m));
                expected[shift] = d > 0.0 ? cv / d : 0.0;
            }
        }
        for (uint32_t workers : {0u, 4u}) {
            if (workers)
                ScanPool().Start(workers);
            const std::vector<double> got = ShiftCorrelations(cov.data(), info.data(), pano.data(), rows, width);
            ScanPool().Stop();
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
                << width << " x " << rows << ", " << workers << " workers";
        }
    }
}

TEST(Colouring, ShiftOfARolledImageIsFoundExactly)
{
    if (!testsupport::HavePython(true))
        GTEST_SKIP() << "python3 with numpy missing";
    ScanPool().Start(4);
    struct Shift {
        uint32_t width, height;
        int32_t dx, dy;
    } shifts[] = {{360, 180, 37, 5}, {360, 180, 0, 0}, {300, 150, 299, -7}, {240, 120, 150, 12}, {240, 120, 3, -15}};
    for (const Shift& s : shifts) {
        testsupport::TempDir dir;
        ASSERT_TRUE(Python({Data("shifted_pair.py"), std::to_string(s.width), std::to_string(s.height),
                            std::to_string(s.dx), std::to_string(s.dy), "3", dir.File("a"), dir.File("b")}));
        RasterImage coverage, info, pano;
        ToImage(info, s.width, s.height, ReadDoubles(dir.File("a")));
        ToImage(pano, s.width, s.height, ReadDoubles(dir.File("b")));
        // Coverage on the upper three quarters only.
        std::vector<double> c(size_t(s.width) * s.height, 0.0);
        std::fill(c.begin(), c.begin() + c.size() * 3 / 4, 1.0);
        ToImage(coverage, s.width, s.height, c);
        int32_t dx = -1, dy = -1;
        ASSERT_TRUE(FindImageShift(coverage, info, pano, dx, dy));
        EXPECT_EQ(dx, s.dx);
        EXPECT_EQ(dy, s.dy);
    }
    // Identical images: no shift.
    RasterImage a, b, coverage;
    std::vector<double> ramp;
    for (int i = 0; i < 64 * 32; ++i)
        ramp.push_back(std::sin(i * 0.37) + std::cos(i * 0.011));
    ToImage(a, 64, 32, ramp);
    ToImage(b, 64, 32, ramp);
    ToImage(coverage, 64, 32, std::vector<double>(64 * 32, 1.0));
    int32_t dx = -1, dy = -1;
    ASSERT_TRUE(FindImageShift(coverage, a, b, dx, dy));
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
    RasterImage other;
    ASSERT_EQ(other.Create(64, 31, 0x38), 0u);
    EXPECT_FALSE(FindImageShift(coverage, a, other, dx, dy));
    ScanPool().Stop();
}

TEST(Colouring, ShiftOnAnImageOfFewRows)
{
    // A colour image of fewer than 100 rows. The true shift is 0, but the information
    // image's last rows repeat the panorama's first rows exactly: a shift of nearly the
    // image's height overlaps just those rows and correlates perfectly by chance. The search
    // stays within the image and scores a shift only over a fair part of the covered samples.
    ScanPool().Start(4);
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{119, 59}, {160, 80}, {60, 30}}) {
        // Noise smoothed over 5 x 9 pixels (wrapping), and the same with noise of its own.
        std::vector<double> raw(size_t(width) * height), info(raw.size()), pano(raw.size());
        for (double& v : raw)
            v = noise(random);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                double sum = 0.0;
                for (uint32_t v = 0; v < 9; ++v)
                    for (uint32_t u = 0; u < 5; ++u)
                        sum += raw[size_t((y + v) % height) * width + (x + u) % width];
                info[size_t(y) * width + x] = sum / 45;
            }
        for (size_t i = 0; i < info.size(); ++i)
            pano[i] = info[i] + 0.15 * noise(random);
        for (uint32_t r = 0; r < 2; ++r)
            std::copy_n(info.begin() + size_t(height - 2 + r) * width, width, pano.begin() + size_t(1 + r) * width);
        RasterImage a, b, coverage;
        ToImage(a, width, height, info);
        ToImage(b, width, height, pano);
        ToImage(coverage, width, height, std::vector<double>(info.size(), 1.0));
        int32_t dx = -1, dy = -1;
        ASSERT_TRUE(FindImageShift(coverage, a, b, dx, dy));
        EXPECT_EQ(dx, 0) << width << " x " << height;
        EXPECT_EQ(dy, 0) << width << " x " << height;
        // A true shift of a few rows is still found.
        std::vector<double> rolled(info.size());
        for (uint32_t y = 0; y < height; ++y)
            std::copy_n(info.begin() + size_t(y) * width, width, rolled.begin() + size_t((y + 2) % height) * width);
        ToImage(b, width, height, rolled);
        ASSERT_TRUE(FindImageShift(coverage, a, b, dx, dy));
        EXPECT_EQ(dx, 0) << width << " x " << height;
        EXPECT_EQ(dy, 2) << width << " x " << height;
    }
    ScanPool().Stop();
}

TEST(Colouring, PanoramaPositionOfAPoint)
{
    auto polar = [](uint8_t system, float a, float e) {
        _PointCloud_Point p{};
        p.system = system;
        SetPointComponentFloat(p.component[0], a);
        SetPointComponentFloat(p.component[1], e);
        SetPointComponentFloat(p.component[2], 1000.0f);
        return p;
    };
    double x = 0, y = 0;
    // The renderer's grid: polar degrees azimuth a at column (360 - a) / 360 W, elevation e
    // at row (90 - e) / 180 H from the top, pixel centres at whole numbers.
    const struct {
        float azimuth, elevation;
        double x, y;
    } cases[] = {{90.0f, 90.0f, 270.0, 0.0},  {90.0f, -90.0f, 270.0, 180.0}, {359.5f, 0.0f, 0.5, 90.0},
                 {0.0f, 0.0f, 0.0, 90.0},      // azimuth 0 is column 0, not W
                 {0.25f, 45.25f, 359.75, 44.75}, {180.0f, -30.0f, 180.0, 120.0}};
    for (const auto& c : cases) {
        ASSERT_TRUE(PanoramaPosition(polar(CoordPolarDegrees, c.azimuth, c.elevation), 360, 180, 0, 0, x, y));
        EXPECT_NEAR(x, c.x, 1e-4) << c.azimuth;
        EXPECT_NEAR(y, c.y, 1e-4) << c.elevation;
        EXPECT_LT(x, 360.0);
    }
    // Radians: 2 pi - a; an offset that puts x at -0.5 takes it to W - 0.5. An elevation
    // offset of one row moves the point one row down (the panorama was moved up).
    const double half = 0.5 * 2 * M_PI / 360, row = M_PI / 180;
    ASSERT_TRUE(PanoramaPosition(polar(CoordPolarRadians, float(2 * M_PI), 0.0f), 360, 180, half, row, x, y));
    EXPECT_NEAR(x, 359.5, 1e-3);
    EXPECT_NEAR(y, 91.0, 1e-4);
    // Cartesian: the direction of (x, y, z) as the mathematics library gives it.
    _PointCloud_Point c = polar(CoordCartesian, 0.0f, 1000.0f);
    ASSERT_TRUE(PanoramaPosition(c, 360, 180, 0, 0, x, y));
    EXPECT_NEAR(x, 90.0, 1e-6);
    // No direction: a missing coordinate, a ratio over 0, another system.
    _PointCloud_Point missing = polar(CoordPolarDegrees, 1, 1);
    missing.component[1].present = 0;
    _PointCloud_Point zero = polar(CoordPolarDegrees, 1, 1);
    SetPointComponentRatio(zero.component[0], 3, 0);
    for (const auto& p : {missing, zero, polar(5, 1, 1)})
        EXPECT_FALSE(PanoramaPosition(p, 360, 180, 0, 0, x, y));
}

TEST(Colouring, ColourOfAPositionIsThePixelThere)
{
    // Pixel centres at whole numbers: a position on a pixel gives that pixel, one between
    // two gives their mean; the seam wraps from the last column to the first; beyond the
    // first and last row that row alone.
    RasterImage image;
    ASSERT_EQ(image.Create(4, 3, 0x51), 0u);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            image.SetPixel(x, y, pixel_argb8{uint8_t(10 * x), uint8_t(100 + 50 * y), 0, 255});
    const PanoramaColours colours(image);
    const struct {
        double x, y;
        int b, g;
    } cases[] = {{0, 0, 0, 100},   {2, 1, 20, 150}, {3, 2, 30, 200}, {1.5, 1, 15, 150}, {2, 0.5, 20, 125},
                 {3.5, 1, 15, 150}, {0, -0.4, 0, 100}, {1, 2.3, 10, 200}};
    for (const auto& c : cases) {
        const pixel_argb8 p = colours.At(c.x, c.y);
        EXPECT_EQ(int(p.b), c.b) << c.x << ", " << c.y;
        EXPECT_EQ(int(p.g), c.g) << c.x << ", " << c.y;
        EXPECT_EQ(int(p.a), 255);
    }
}

TEST(Colouring, PanoramaReducedFromALargerOne)
{
    // 8 x 4 to 4 x 2: a target pixel spans 2 source pixels around its centre, a quarter, a
    // half and a quarter of three (the columns wrapping at the seam); the first row takes
    // source rows 0 and 1 at 2/3 and 1/3, its span cut at the image's top edge.
    RasterImage large;
    ASSERT_EQ(large.Create(8, 4, 0x51), 0u);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            large.SetPixel(x, y, pixel_argb8{uint8_t(x == 0 ? 200 : 0), uint8_t(60 * y), uint8_t(20 * x), 255});
    std::unique_ptr<RasterImage, void (*)(RasterImage*)> small(ReducedPanorama(large, 4, 2), delete_RasterImage);
    ASSERT_TRUE(small);
    ASSERT_EQ(small->GetWidth(), 4u);
    ASSERT_EQ(small->GetHeight(), 2u);
    const int blue[4] = {100, 0, 0, 0};  // source column 0 (200) counts half in column 0 only
    const int red[4] = {40, 40, 80, 120};  // 20 x weighed 1/4, 1/2, 1/4 around 2 X (column 7 wraps into 0)
    const int green[2] = {20, 120};        // 60 y: 2/3 0 + 1/3 60; 1/4 60 + 1/2 120 + 1/4 180
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const pixel_argb8 p = small->GetPixelARGB8(x, y);
            EXPECT_EQ(int(p.b), blue[x]) << x;
            EXPECT_EQ(int(p.r), red[x]) << x;
            EXPECT_EQ(int(p.g), green[y]) << y;
            EXPECT_EQ(int(p.a), 255);
        }
    // The same size is the same image; a smaller one is no source.
    std::unique_ptr<RasterImage, void (*)(RasterImage*)> same(ReducedPanorama(large, 8, 4), delete_RasterImage);
    ASSERT_TRUE(same);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(same->GetPixelARGB8(x, y).r, large.GetPixelARGB8(x, y).r);
    EXPECT_EQ(ReducedPanorama(large, 9, 4), nullptr);
    EXPECT_EQ(ReducedPanorama(large, 8, 5), nullptr);
}

// The colours of a cloud's points set a block at a time (the points coloured on the scan
// workers) are those set point by point: every record the same, with one worker and with
// several; deleted points and points without direction stay as they were.
TEST(Colouring, PointsColouredInBlocksAsPointByPoint)
{
    std::mt19937 random(4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    RasterImage panorama;
    ASSERT_EQ(panorama.Create(180, 90, 0x51), 0u);
    std::vector<pixel_argb8> row(180);
    for (uint32_t y = 0; y < 90; ++y) {
        for (pixel_argb8& p : row)
            p = pixel_argb8{uint8_t(unit(random) * 255), uint8_t(unit(random) * 255), uint8_t(unit(random) * 255), 255};
        panorama.SetHLine(row.data(), 0, 179, int32_t(y));
    }
    const PanoramaColours colours(panorama);
    const ColourPoint colour = [&](_PointCloud_Point& p) {
        double x, y;
        if (!PanoramaPosition(p, 180, 90, 0.01, -0.02, x, y))
            return false;
        const pixel_argb8 pixel = colours.At(x, y);
        SetPointComponentRatio(p.component[CompRed], pixel.r, 255);
        SetPointComponentRatio(p.component[CompGreen], pixel.g, 255);
        SetPointComponentRatio(p.component[CompBlue], pixel.b, 255);
        return true;
    };
    constexpr uint32_t kPoints = 60000;
    testsupport::TempDir dir;
    std::vector<std::vector<_PointCloud_Point>> results;
    for (const auto& [blocks, workers] : {std::pair<bool, uint32_t>{false, 0}, {true, 1}, {true, 5}}) {
        PointCloud binder(L"CloudFormat_PLY.dll");
        ASSERT_TRUE(binder.IsBound()) << binder.Why();
        ASSERT_TRUE(binder.PointCloud_SetPoints && binder.PointCloud_GetPoints);
        if (!blocks)
            binder.PointCloud_GetPoints = nullptr;  // point by point
        const std::wstring name = platform::Utf8ToWide(dir.File("c.ply"));
        CloudHandle* h = binder.PointCloud_Init(name.c_str(), false, false, 0, 0);
        ASSERT_NE(h, nullptr);
        std::mt19937 points(8);
        for (uint32_t i = 0; i < kPoints; ++i) {
            _PointCloud_Point p{};
            p.size = sizeof p;
            p.system = CoordPolarRadians;
            SetPointComponentFloat(p.component[CompAzimuth], float(unit(points) * 7.0));
            SetPointComponentFloat(p.component[CompElevation], float(unit(points) * 3.2 - 1.6));
            SetPointComponentFloat(p.component[CompRange], float(1000.0 + i));
            SetPointComponentFloat(p.component[CompIntensity], 0.5f);
            if (i % 97 == 3)
                p.component[CompElevation].present = 0;  // no direction
            ASSERT_EQ(binder.PointCloud_SetPoint(h, -1, p), int32_t(i));
            if (i % 89 == 7) {
                ASSERT_TRUE(binder.PointCloud_DeletePoint(h, int32_t(i)));
            }
        }
        if (workers)
            ScanPool().Start(workers);
        ColourPoints(h, binder, kPoints, colour);
        ScanPool().Stop();
        std::vector<_PointCloud_Point> all(kPoints);
        for (uint32_t i = 0; i < kPoints; ++i)
            ASSERT_TRUE(binder.PointCloud_GetPoint(h, int32_t(i), &all[i]));
        EXPECT_EQ(all[7].component[CompRed].present, 0);  // deleted
        EXPECT_EQ(all[3].component[CompRed].present, 0);  // no direction
        EXPECT_EQ(all[5].component[CompRed].present, 1);
        results.push_back(all);
        binder.PointCloud_DeInit(h);
    }
    for (size_t k = 1; k < results.size(); ++k)
        EXPECT_EQ(std::memcmp(results[k].data(), results[0].data(), kPoints * sizeof(_PointCloud_Point)), 0) << k;
}

TEST(Colouring, TilesMoveByTheOffset)
{
    EXPECT_NEAR(MovedPan(359.9, 0.25), 0.15, 1e-9);
    EXPECT_NEAR(MovedPan(0.1, -0.25), 359.85, 1e-9);
    EXPECT_EQ(MovedPan(350.0, 10.0), 360.0);  // 360 itself stays
    EXPECT_NEAR(MovedPan(10.0, -725.0), 5.0, 1e-9);
}

// A capture with the camera head's tiles, coloured by the program.
class ColouredRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new testsupport::TempDir;
        synthcapture::Options o;
        o.profiles = 360;
        o.dirStep16 = 16;
        o.turns = 1.0996564;
        o.startAngle = -20;
        o.seed = 7;
        o.camera = true;
        std::string error;
        ASSERT_TRUE(synthcapture::WriteCapture(o, s_Dir->Path(), "c", s_Capture, error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }
    static std::vector<std::string> Inputs(const std::string& project)
    {
        return {"laser=" + s_Capture.laserTagged, "gear=" + s_Capture.gearTagged, "calib=" + s_Capture.calibration,
                "tpp=" + project, "colorize"};
    }
    // The colour oracle's line; "" without numpy.
    static std::string Colours(const std::string& ply)
    {
        std::string out;
        int code = -1;
        if (!testsupport::HavePython(true) ||
            !testsupport::RunTool({"/usr/bin/python3", Data("colour_on_walls.py"), ply, s_Capture.scene, s_Capture.camera},
                                  out, code))
            return "";
        EXPECT_EQ(code, 0) << out;
        return out;
    }
    // Where the colours of a cloud come from in pixels of pixelDegrees (colour_offset.py's
    // line); "" without numpy.
    static std::string Offset(const std::string& ply, double pixelDegrees)
    {
        std::string out;
        int code = -1;
        if (!testsupport::HavePython(true) ||
            !testsupport::RunTool({"/usr/bin/python3", Data("colour_offset.py"), ply, s_Capture.scene,
                                   s_Capture.camera, std::to_string(pixelDegrees), "20000"},
                                  out, code))
            return "";
        EXPECT_EQ(code, 0) << out;
        return out;
    }
    static double Number(const std::string& text, const std::string& key)
    {
        const size_t at = text.find("\"" + key + "\": ");
        return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + key.size() + 4, nullptr);
    }
    static testsupport::TempDir* s_Dir;
    static synthcapture::Result s_Capture;
};

testsupport::TempDir* ColouredRun::s_Dir = nullptr;
synthcapture::Result ColouredRun::s_Capture;

TEST_F(ColouredRun, PointsTakeTheColourOfTheirWall)
{
    const std::string ply = s_Dir->File("coloured.ply");
    auto args = Inputs(s_Capture.project);
    args.push_back("exp=" + ply);
    const testsupport::ProgramRun run = testsupport::RunScanPrep(args);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    for (const char* line : {"Image Size 360x180", "Extracting Pointcloud data...", "Extracting coverage layer",
                             "Extracting information layer", "Computing Image Data...", "Adjusting geometry...",
                             "Adjusting by 0.00\u00b0 x 0.00\u00b0", "Colorizing...", "Task successfully finished"})
        EXPECT_TRUE(testsupport::HasLine(run.out, line)) << line << "\n" << run.out;
    const std::string colours = Colours(ply);
    if (colours.empty())
        GTEST_SKIP() << "python3 with numpy missing";
    EXPECT_GT(Number(colours, "compared"), 0.6) << colours;
    EXPECT_GT(Number(colours, "within_12"), 0.85) << colours;
    EXPECT_LT(Number(colours, "median"), 3.0) << colours;
    // Where the colours land, every point counted (those on grid lines and edges too): within
    // half a pixel (1 degree) of their points.
    const std::string offset = Offset(ply, 1.0);
    EXPECT_LT(std::fabs(Number(offset, "pan")), 0.5) << offset;
    EXPECT_LT(std::fabs(Number(offset, "tilt")), 0.5) << offset;
}

TEST_F(ColouredRun, ThePanoramaOfTheRenderingStepColoursTheCloud)
{
    // With "pano" the colouring reduces that step's panorama instead of rendering its own:
    // the colours land as well, the panorama file is written as before.
    const std::string ply = s_Dir->File("withpano.ply"), tif = s_Dir->File("withpano.tif");
    auto args = Inputs(s_Capture.project);
    args.push_back("pano=" + tif);
    args.push_back("exp=" + ply);
    const testsupport::ProgramRun run = testsupport::RunScanPrep(args);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Image Size 360x180")) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Adjusting by 0.00\u00b0 x 0.00\u00b0")) << run.out;
    EXPECT_GT(testsupport::ReadBytes(tif).size(), 100000u);
    const std::string offset = Offset(ply, 1.0);
    if (offset.empty())
        GTEST_SKIP() << "python3 with numpy missing";
    EXPECT_LT(std::fabs(Number(offset, "pan")), 0.5) << offset;
    EXPECT_LT(std::fabs(Number(offset, "tilt")), 0.5) << offset;
    const std::string colours = Colours(ply);
    EXPECT_GT(Number(colours, "within_12"), 0.85) << colours;
}

TEST_F(ColouredRun, AColourImageOfFewRowsFindsNoShiftOnAlignedData)
{
    // synthcapture's default small capture (glitches, noise and dropouts on): its colour
    // image has fewer than 100 rows.
    testsupport::TempDir dir;
    synthcapture::Options o;
    o.camera = true;
    synthcapture::Result capture;
    std::string error;
    ASSERT_TRUE(synthcapture::WriteCapture(o, dir.Path(), "s", capture, error)) << error;
    const std::string ply = dir.File("small.ply");
    const testsupport::ProgramRun run =
        testsupport::RunScanPrep({"laser=" + capture.laserTagged, "gear=" + capture.gearTagged,
                                  "calib=" + capture.calibration, "tpp=" + capture.project, "colorize", "exp=" + ply});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Image Size 119x59")) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Adjusting by 0.00\u00b0 x 0.00\u00b0")) << run.out;
    if (!testsupport::HavePython(true))
        GTEST_SKIP() << "python3 with numpy missing";
    std::string out;
    int code = -1;
    ASSERT_TRUE(testsupport::RunTool({"/usr/bin/python3", Data("colour_offset.py"), ply, capture.scene,
                                      capture.camera, std::to_string(360.0 / 119), "10000"},
                                     out, code));
    ASSERT_EQ(code, 0) << out;
    EXPECT_LT(std::fabs(Number(out, "pan")), 0.5) << out;
    EXPECT_LT(std::fabs(Number(out, "tilt")), 0.5) << out;
}

TEST_F(ColouredRun, AProjectTurnedAgainstTheScanIsTurnedBack)
{
    // Every tile claims a pan 8 degrees more than it was shot at: the panorama turns against
    // the cloud, the search finds the turn (8 columns of 1 degree) and the colours still fit.
    std::ifstream in(s_Capture.project);
    std::stringstream text;
    text << in.rdbuf();
    std::string project = text.str();
    std::string turned;
    const std::string key = "pos_x=\"";
    size_t last = 0;
    for (size_t at = project.find(key); at != std::string::npos; at = project.find(key, last)) {
        const size_t value = at + key.size(), end = project.find('"', value);
        turned += project.substr(last, value - last);
        turned += std::to_string(std::fmod(std::stod(project.substr(value, end - value)) + 8.0, 360.0));
        last = end;
    }
    turned += project.substr(last);
    const std::string path = s_Dir->File("turned.tpp");
    std::ofstream(path) << turned;
    const std::string ply = s_Dir->File("turned.ply");
    auto args = Inputs(path);
    args.push_back("exp=" + ply);
    const testsupport::ProgramRun run = testsupport::RunScanPrep(args);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Adjusting by -8.00\u00b0 x 0.00\u00b0") ||
                testsupport::HasLine(run.out, "Adjusting by 8.00\u00b0 x 0.00\u00b0"))
        << run.out;
    const std::string colours = Colours(ply);
    if (colours.empty())
        GTEST_SKIP() << "python3 with numpy missing";
    EXPECT_GT(Number(colours, "within_12"), 0.85) << colours;
}

TEST_F(ColouredRun, ColouringThatFailsLeavesTheCloudUncoloured)
{
    // Without a project, or with one that is missing: no panorama to take colours from. The
    // run says so (before the work when no project is named) instead of an error about image
    // data and a success; it goes on, as "pano" without a project does, and the cloud is saved
    // as it is.
    const std::string missing = s_Dir->File("none.tpp");
    const struct {
        std::vector<std::string> args;
        std::string warning;
    } cases[] = {
        {{}, "WARNING: Colorizing needs a panorama project (tpp). The point cloud is exported without colour!"},
        {{"tpp=" + missing},
         "WARNING: Colorizing needs a panorama project: " + missing +
             " could not be loaded. The point cloud is exported without colour!"},
    };
    for (const auto& c : cases) {
        const std::string ply = s_Dir->File("plain.ply");
        std::vector<std::string> args = {"laser=" + s_Capture.laserTagged, "gear=" + s_Capture.gearTagged,
                                         "colorize", "exp=" + ply};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const testsupport::ProgramRun run = testsupport::RunScanPrep(args);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        EXPECT_TRUE(testsupport::HasLine(run.out, c.warning)) << run.out;
        EXPECT_EQ(run.out.find("Something went wrong"), std::string::npos) << run.out;
        if (c.args.empty()) {
            EXPECT_EQ(testsupport::Lines(run.out).front(), c.warning) << run.out;
        }
        EXPECT_TRUE(testsupport::HasLine(run.out, "Task successfully finished")) << run.out;
        std::ifstream in(ply, std::ios::binary);
        std::string header((std::istreambuf_iterator<char>(in)), {});
        header = header.substr(0, header.find("end_header"));
        EXPECT_EQ(header.find("red"), std::string::npos);
    }
}

// The cloud and the remission image of a coloured run are those of the build before the
// block functions, the chunked resampling and the shifts summed together (the digests of its
// files of this capture), run with every processor and with one (the work spread over the
// processors does not change them). sha256sum makes the digests.
TEST_F(ColouredRun, OutputsAreThoseOfBeforeOnAnyNumberOfProcessors)
{
    if (!std::filesystem::exists("/usr/bin/sha256sum") || !std::filesystem::exists("/usr/bin/taskset"))
        GTEST_SKIP() << "sha256sum or taskset missing";
    auto digest = [](const std::string& file) {
        std::string out;
        int code = -1;
        EXPECT_TRUE(testsupport::RunTool({"/usr/bin/sha256sum", file}, out, code));
        return out.substr(0, out.find(' '));
    };
    for (const char* processors : {"", "0"}) {
        const std::string ply = s_Dir->File(std::string("before") + processors + ".ply");
        const std::string tif = s_Dir->File(std::string("before") + processors + ".tif");
        std::vector<std::string> argv;
        if (*processors)
            argv = {"/usr/bin/taskset", "-c", processors};
        argv.push_back(std::string(TARVEN_BIN_DIR) + "/ScanPrep");
        for (const std::string& a : Inputs(s_Capture.project))
            argv.push_back(a);
        argv.push_back("exp=" + ply);
        argv.push_back("rem=" + tif);
        std::string out;
        int code = -1;
        ASSERT_TRUE(testsupport::RunTool(argv, out, code));
        ASSERT_EQ(code, 0) << out;
        EXPECT_EQ(digest(ply), "adc3a8eb988576fe13bfefe667ffcd07b3b2354047991b02d780c2b9544fa5d4") << processors;
        EXPECT_EQ(digest(tif), "55176b3fe12cd4140ff96b25ada25e686d0247c8e788b4871428c5822e9eb343") << processors;
    }
}

}  // namespace
