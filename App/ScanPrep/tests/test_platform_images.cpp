// The programs, run as a user runs them, on pictures that only the platform's codecs read or
// that they must refuse, and on file names that are not UTF-8:
//  - TIFFs compressed as ImageMagick and tiffcp write them load in ScanPrep's single image mode,
//    as panorama tiles and in ShotConverter's "-convert" and "-small";
//  - JPEGs cut short, and a small JPEG whose header claims 16000 x 16000 pixels, fail in both
//    programs instead of giving a picture completed with grey;
//  - a capture whose file names carry the byte 0xFF runs through ScanPrep.
#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

namespace sc = synthcapture;
using testsupport::ProgramRun;
using testsupport::RunScanPrep;

bool Have(const char* tool) { return access(tool, X_OK) == 0; }

// Runs an outside tool or one of our programs; its standard output, or "" when it cannot start.
std::string Tool(const std::vector<std::string>& argv, int* exitCode = nullptr)
{
    std::string out;
    int code = -1;
    EXPECT_TRUE(testsupport::RunTool(argv, out, code)) << argv[0];
    if (exitCode)
        *exitCode = code;
    return out;
}

std::string ShotConverter() { return std::string(TARVEN_BIN_DIR) + "/ShotConverter"; }

// ImageMagick's count of pixels that differ between two pictures (-1 when it cannot tell).
long DifferentPixels(const std::string& a, const std::string& b)
{
    std::string out;
    int code = -1;
    testsupport::RunTool({"/bin/sh", "-c", "/usr/bin/compare -metric AE \"$0\" \"$1\" null: 2>&1", a, b}, out, code);
    char* end = nullptr;
    const long n = std::strtol(out.c_str(), &end, 10);
    return end == out.c_str() ? -1 : n;
}

// What ScanPrep's single image mode prints for a source that loads.
std::string Loaded(const std::string& path, const char* size)
{
    return "Single Image Calibration Process\nLoading " + path + "\nImage size: " + size + "\nDone\n";
}

class PlatformImages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new testsupport::TempDir;
        sc::Options o;
        o.profiles = 40;
        o.camera = true;
        o.cameraWidth = 320;
        std::string error;
        std::filesystem::create_directories(s_Dir->File("plain"));
        ASSERT_TRUE(sc::WriteCapture(o, s_Dir->File("plain"), "room", s_Plain, error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }
    void SetUp() override
    {
        if (!Have("/usr/bin/tiffcp") || !Have("/usr/bin/convert") || !Have("/usr/bin/compare"))
            GTEST_SKIP() << "tiffcp or ImageMagick is missing";
    }

    static testsupport::TempDir* s_Dir;
    static sc::Result s_Plain;
};

testsupport::TempDir* PlatformImages::s_Dir = nullptr;
sc::Result PlatformImages::s_Plain;

// A camera tile compressed by tiffcp and by ImageMagick: ScanPrep reports its size, "-convert"
// writes the same pixels, "-small" a preview of its size (not the black placeholder).
TEST_F(PlatformImages, CompressedTiffsLoadInBothPrograms)
{
    const std::string tile = s_Plain.cameraTiles.at(3);
    const struct {
        const char* name;
        std::vector<std::string> writer;  // the output path is appended
    } kinds[] = {
        {"tiffcp lzw", {"/usr/bin/tiffcp", "-c", "lzw", tile}},
        {"tiffcp zip", {"/usr/bin/tiffcp", "-c", "zip", tile}},
        {"tiffcp packbits", {"/usr/bin/tiffcp", "-c", "packbits", tile}},
        {"ImageMagick LZW", {"/usr/bin/convert", tile, "-compress", "LZW"}},
        {"ImageMagick Deflate", {"/usr/bin/convert", tile, "-compress", "Zip"}},
    };
    int n = 0;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string file = s_Dir->File("kind" + std::to_string(n++) + ".tif");
        std::vector<std::string> writer = k.writer;
        writer.push_back(file);
        int code = -1;
        Tool(writer, &code);
        ASSERT_EQ(code, 0);

        const ProgramRun single = RunScanPrep({"-singleimage", "source=" + file}, false);
        EXPECT_EQ(single.exitCode, 0);
        EXPECT_EQ(single.out, Loaded(file, "320x240"));

        // ShotConverter tries its native reader three times, a second apart: two kinds will do.
        if (n != 1 && n != 5)
            continue;
        const std::string converted = file + ".converted.tif";
        Tool({ShotConverter(), "-convert", file, converted});
        ASSERT_TRUE(std::filesystem::exists(converted));
        EXPECT_EQ(DifferentPixels(converted, tile), 0);
    }
    const std::string preview = s_Dir->File("preview.jpg");
    Tool({ShotConverter(), "-small", s_Dir->File("kind0.tif"), preview});
    EXPECT_EQ(Tool({"/usr/bin/identify", "-format", "%w %h", preview}), "320 240");
}

// The panorama of tiles compressed with LZW is the panorama of the plain tiles.
TEST_F(PlatformImages, CompressedPanoramaTilesAreNotLost)
{
    const std::string folder = s_Dir->File("lzw");
    std::filesystem::create_directories(folder);
    std::filesystem::copy(s_Dir->File("plain"), folder, std::filesystem::copy_options::recursive);
    for (const std::string& tile : s_Plain.cameraTiles) {
        const std::string copy = folder + "/" + std::filesystem::path(tile).filename().string();
        int code = -1;
        Tool({"/usr/bin/tiffcp", "-c", "lzw", tile, copy + ".lzw"}, &code);
        ASSERT_EQ(code, 0);
        std::filesystem::rename(copy + ".lzw", copy);
    }
    const std::string tiffinfo = Tool({"/usr/bin/tiffinfo", folder + "/room_cam05.tif"});
    ASSERT_NE(tiffinfo.find("Compression Scheme: LZW"), std::string::npos) << tiffinfo;

    const std::string plain = s_Dir->File("pano plain.tif"), lzw = s_Dir->File("pano lzw.tif");
    for (const auto& [project, pano] : {std::pair{s_Plain.project, plain}, std::pair{folder + "/room.tpp", lzw}}) {
        const ProgramRun run = RunScanPrep({"laser=" + s_Plain.laserTagged, "tpp=" + project, "pano=" + pano}, false);
        ASSERT_EQ(run.exitCode, 0) << run.out;
    }
    EXPECT_EQ(DifferentPixels(plain, lzw), 0);
}

// JPEG data that ends early, and a header that claims far more than the data holds, fail in
// ScanPrep and in ShotConverter, which write nothing; the whole file still loads.
TEST_F(PlatformImages, JpegsThatEndEarlyOrClaimTooMuchFail)
{
    const std::string whole = s_Dir->File("tile.jpg");
    int code = -1;
    Tool({"/usr/bin/convert", s_Plain.cameraTiles.at(3), "-quality", "90", whole}, &code);
    ASSERT_EQ(code, 0);
    const std::vector<uint8_t> bytes = testsupport::ReadBytes(whole);
    ASSERT_GT(bytes.size(), 1000u);
    const std::string cut = s_Dir->File("cut.jpg");
    ASSERT_TRUE(testsupport::WriteBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)));
    // A small picture whose frame header says 16000 x 16000.
    const std::string small = s_Dir->File("small.jpg"), claim = s_Dir->File("claim.jpg");
    Tool({"/usr/bin/convert", "-size", "64x48", "gradient:red-blue", "-quality", "80", small}, &code);
    ASSERT_EQ(code, 0);
    std::vector<uint8_t> claimed = testsupport::ReadBytes(small);
    bool patched = false;
    for (size_t i = 2; i + 8 < claimed.size() && !patched; ++i)
        if (claimed[i] == 0xFF && (claimed[i + 1] == 0xC0 || claimed[i + 1] == 0xC2)) {
            claimed[i + 5] = 0x3E, claimed[i + 6] = 0x80, claimed[i + 7] = 0x3E, claimed[i + 8] = 0x80;
            patched = true;
        }
    ASSERT_TRUE(patched);
    ASSERT_TRUE(testsupport::WriteBytes(claim, claimed));

    const ProgramRun good = RunScanPrep({"-singleimage", "source=" + whole}, false);
    EXPECT_EQ(good.out, Loaded(whole, "320x240"));
    for (const std::string& file : {cut, claim}) {
        SCOPED_TRACE(file);
        const ProgramRun single = RunScanPrep({"-singleimage", "source=" + file}, false);
        EXPECT_EQ(single.exitCode, 1);
        const std::vector<std::string> lines = testsupport::Lines(single.out);
        ASSERT_GE(lines.size(), 2u) << single.out;
        EXPECT_EQ(lines[lines.size() - 2], "Error loading source image file.") << single.out;
        EXPECT_EQ(lines.back(), "Aborting");
        EXPECT_FALSE(testsupport::HasLine(single.out, "Done")) << single.out;
        const std::string converted = file + ".tif";
        const std::string said = Tool({ShotConverter(), "-v", "-convert", file, converted});
        EXPECT_FALSE(std::filesystem::exists(converted)) << said;
        EXPECT_NE(said.find("WIC load attempt... FAILED"), std::string::npos) << said;
    }
}

// Linux names are bytes, and media from other systems bring names that are not UTF-8: a
// capture in a folder named so, with such names, runs through ScanPrep like any other.
TEST_F(PlatformImages, NamesThatAreNotUtf8)
{
    const std::string folder = s_Dir->File("caf\xE9 \xFF");
    std::filesystem::create_directories(folder);
    sc::Options o;
    o.profiles = 40;
    sc::Result capture;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, folder, "scan\xFF", capture, error)) << error;
    ASSERT_NE(capture.laserTagged.find("\xFF"), std::string::npos);
    const std::string cloud = folder + "/cloud\xFF.ply";
    const ProgramRun run = RunScanPrep({"laser=" + capture.laserTagged, "gear=" + capture.gearTagged,
                                        "calib=" + capture.calibration, "exp=" + cloud}, false);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Task successfully finished")) << run.out;
    EXPECT_TRUE(std::filesystem::exists(cloud));

    const std::string tile = folder + "/tile\xFF.tif";
    std::filesystem::copy_file(s_Plain.cameraTiles.at(3), tile);
    const ProgramRun single = RunScanPrep({"-singleimage", "source=" + tile}, false);
    EXPECT_EQ(single.exitCode, 0);
    // Shown as text, the bytes that are not UTF-8 are replacement characters.
    std::string shown = tile;
    for (size_t at; (at = shown.find_first_of("\xE9\xFF")) != std::string::npos;)
        shown.replace(at, 1, "\xEF\xBF\xBD");
    EXPECT_EQ(single.out, Loaded(shown, "320x240"));
}

}  // namespace
