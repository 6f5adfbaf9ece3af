// The colouring's steps: the image size from the point spacing, the detail filter against
// scipy (mirrored borders, with and without a mask, images smaller than its window), and the
// shift search on an image and its np.roll.
#include "ScanPrep/Colorize.h"

#include "ScanPrep/WorkerPool.h"

#include "RasterImage/RasterImage.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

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

}  // namespace
