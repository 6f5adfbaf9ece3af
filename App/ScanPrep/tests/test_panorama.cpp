// The panorama steps: loading and relocating a project, the exposure choice, the output files
// of a panorama, and ScanPrep end to end on a capture with camera tiles (tiffinfo for the
// size, a numpy oracle for the content) and in the "-singleimage" mode.
#include "ScanPrep/Panorama.h"
#include "ScanPrep/Progress.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "Platform/Text.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace sc = synthcapture;
using testsupport::ProgramRun;
using testsupport::RunScanPrep;

// The script that judges the picture. PanoramaShowsTheRoom runs it on the panorama converted to
// PPM together with the scene and camera files of the capture, and reads its figures from the
// printed text.
const std::string SceneScript = std::string(TARVEN_TEST_DATA_DIR) + "/panorama_on_scene.py";

// Test paths are kept as UTF-8 so that they can be joined with tool arguments and compared with
// console lines, while the panorama functions take wide strings. This is the crossing point.
std::wstring W(const std::string& s)
{
    return platform::Utf8ToWide(s);
}

// The console lines of fn without the "Progress:" lines.
std::vector<std::string> Said(const std::function<void()>& fn)
{
    // Comparing whole line lists shows missing, additional and reordered lines alike, which a
    // search for single lines would not.
    std::vector<std::string> lines;
    // The search starts at position 0 and can go no further back, so it matches at the start of a
    // line alone. A line with "Progress:" further in is kept.
    for (const std::string& line : testsupport::Lines(testsupport::CaptureStdout(fn)))
        if (line.rfind("Progress:", 0) != 0)
            lines.push_back(line);
    return lines;
}

// --- Output files ------------------------------------------------------------------------------

TEST(PanoramaFiles, LargePanoramasAreTiled)
{
    // 800,000,000 pixels are more than the 2^29 = 536,870,912 that go into one file, so the
    // picture is cut into squares of 16384: 40000 / 16384 gives 3 columns and 20000 / 16384 gives
    // 2 rows, 6 files. The dot in the folder "v1.2" must not be taken for the start of an
    // extension.
    const std::vector<PanoramaTile> tiles = PlanPanoramaTiles(40000, 20000, L"/out/v1.2/pano.tif");
    ASSERT_EQ(tiles.size(), 6u);
    // The suffix is column x row, and the plan runs through a row before it starts the next one,
    // so the index of a tile is row * 3 + column here.
    const char* names[6] = {"_0x0", "_1x0", "_2x0", "_0x1", "_1x1", "_2x1"};
    for (size_t i = 0; i < 6; ++i) {
        const PanoramaTile& t = tiles[i];
        EXPECT_EQ(t.file, L"/out/v1.2/pano" + W(names[i]) + L".tif");
        EXPECT_EQ(t.format, L"tif");
        EXPECT_EQ(t.x, t.column * 16384u);
        EXPECT_EQ(t.y, t.row * 16384u);
        // The last column and the last row hold what is left over: 40000 - 32768 = 7232 pixels
        // across and 20000 - 16384 = 3616 down. Full tiles there would reach beyond the picture.
        EXPECT_EQ(t.width, t.column == 2 ? 40000u - 32768u : 16384u);
        EXPECT_EQ(t.height, t.row == 1 ? 20000u - 16384u : 16384u);
    }
    // The pixel count decides whether to split, not the sides: 70000 x 2 stays one file although
    // it is wider than a tile. One column more than 2^29 pixels allow gives 3 tiles, the third 1
    // pixel wide. 100000 / 16384 rounds up to 7 each way, hence 49. A side of 0 gives no tiles.
    struct Case {
        uint32_t w, h;
        const wchar_t* target;
        size_t count;
        const wchar_t* first;
        const wchar_t* format;
    } cases[] = {
        {32768, 16384, L"p.jpg", 1, L"p.jpg", L"jpg"},  // exactly 2^29 pixels: one file
        {32769, 16384, L"p.jpg", 3, L"p_0x0.jpg", L"jpg"},
        {70000, 2, L"p.exr", 1, L"p.exr", L"exr"},
        {1000, 500, L"/a/v1.2/panorama", 1, L"/a/v1.2/panorama.tif", L"tif"},  // no extension: TIFF
        {100000, 100000, L"out", 49, L"out_0x0.tif", L"tif"},
        {0, 10, L"p.tif", 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const auto got = PlanPanoramaTiles(c.w, c.h, c.target);
        ASSERT_EQ(got.size(), c.count) << c.w;
        // An empty plan has no first tile, so the checks on got[0] below must be skipped for it.
        if (!c.count)
            continue;
        EXPECT_EQ(got[0].file, c.first) << c.w;
        EXPECT_EQ(got[0].format, c.format) << c.w;
    }
}

// The dangerous step is rounding up to whole tiles. In 32 bits 4294967294 + 16383 wraps to 16381,
// and 16381 / 16384 is 0, a plan without files. In 64 bits the same sum gives 262144 columns.
TEST(PanoramaFiles, SizesAreCountedIn64Bits)
{
    // A width near 2^32: the tile count does not wrap to 0.
    const std::vector<PanoramaTile> tiles = PlanPanoramaTiles(4294967294u, 1, L"p.tif");
    ASSERT_EQ(tiles.size(), 262144u);
    // The last tile starts at 262143 * 16384 = 4294950912, which still fits 32 bits, and
    // 4294967294 - 4294950912 leaves it 16382 pixels.
    EXPECT_EQ(tiles.back().x, 4294950912u);
    EXPECT_EQ(tiles.back().width, 16382u);
    EXPECT_EQ(tiles.back().file, L"p_262143x0.tif");
}

// The reasons are tried with free space out of the way first, then with limits set close to or far
// from what the files need, so that each refusal can be traced to one cause.
TEST(PanoramaFiles, PanoramasBeyondWhatCanBeWrittenAreRefused)
{
    // The largest possible amount of free space, so that a case using it can be refused for its
    // dimensions alone.
    const uint64_t plenty = UINT64_MAX;
    // Worked needs: 40000 x 20000 x 3 bytes are 2,400,000,000, so one byte less free is refused.
    // 215999999 x 107999999 pixels are about 2.33e16, at one bit per 64 pixels about 45.6 TB as
    // JPEG. As OpenEXR a full tile of 16384 rows needs 512 x 16 = 8192 bytes, and 13184 x 6592
    // tiles about 712 GB, which lies between the two limits tried.
    struct Case {
        uint32_t w, h;
        const wchar_t* target;
        uint64_t free;
        const char* problem;  // the start of the reason, or "" when it can be written
    } cases[] = {
        {4294967295u, 10, L"p.tif", plenty, "Panorama too large to be written: more than 4294967295"},
        {10, 4294967295u, L"p.exr", plenty, "Panorama too large to be written: more than 4294967295"},
        {70000, 1944, L"p.jpg", plenty, "Panorama too large to be written as JPEG: a file of 70000 x 1944"},
        {65500, 1944, L"p.jpg", plenty, ""},
        {70000, 1944, L"p.tif", plenty, ""},
        {70000, 1944, L"p.exr", plenty, ""},
        {40000, 20000, L"p.jpg", plenty, ""},  // tiles of 16384 a side
        // What the files need at the least against what the drive has free: TIFF its pixels,
        // JPEG a bit per 8 x 8 block, OpenEXR 16 bytes per 32 rows of each file.
        {40000, 20000, L"p.tif", 2400000000u, ""},
        {40000, 20000, L"p.tif", 2399999999u, "Panorama too large to be written: the files of 40000 x 20000 pixels need"},
        {215999999, 107999999, L"p.tif", 1000000000000u, "Panorama too large to be written: the files of 215999999"},
        {215999999, 107999999, L"p.jpg", 1000000000000u, "Panorama too large to be written: the files of 215999999"},
        {215999999, 107999999, L"p.exr", 100000000000u, "Panorama too large to be written: the files of 215999999"},
        {215999999, 107999999, L"p.exr", 1000000000000u, ""},
    };
    for (const Case& c : cases) {
        const std::string got = platform::WideToUtf8(PanoramaSizeProblem(c.w, c.h, c.target, c.free));
        // Matches the start of the reason, as the rest of the text is not fixed here. An empty
        // expectation matches whatever comes, so the next check is needed to catch a refusal where
        // none is due.
        EXPECT_EQ(got.rfind(c.problem, 0), 0u) << c.w << " x " << c.h << ": " << got;
        EXPECT_EQ(got.empty(), !*c.problem) << c.w << " x " << c.h << ": " << got;
    }
}

// --- Project ------------------------------------------------------------------------------------

TEST(PanoramaProjectStep, ImageNamesFollowTheProject)
{
    // name is what the project stores for an image and stored the folder it was saved in. An empty
    // result means that the name is to be left as it is: that holds for images in another folder,
    // in a subfolder of the stored one, and without a name.
    struct Case {
        const wchar_t *name, *stored, *result;
    } cases[] = {
        {L"C:\\Shots\\Pano\\IMG_1.JPG", L"C:\\Shots\\Pano", L"/new/IMG_1.JPG"},
        {L"c:\\shots\\PANO\\IMG_1.JPG", L"C:\\Shots\\Pano\\", L"/new/IMG_1.JPG"},  // case, trailing separator
        {L"C:/Shots/Pano/IMG_1.JPG", L"C:\\Shots\\Pano", L"/new/IMG_1.JPG"},       // either separator
        {L"IMG_2.JPG", L"C:\\Shots\\Pano", L"/new/IMG_2.JPG"},                     // no folder
        {L"C:\\Shots\\Other\\IMG_3.JPG", L"C:\\Shots\\Pano", L""},                 // another folder stays
        {L"C:\\Shots\\Pano\\Sub\\IMG_4.JPG", L"C:\\Shots\\Pano", L""},
        {L"", L"C:\\Shots\\Pano", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RelocatedImageName(c.name, c.stored, L"/new"), c.result) << platform::WideToUtf8(c.name);

    // The folder is made absolute and normalised: "." and ".." are resolved, and a bare file name
    // yields the current directory. Image names are built from it, so it must not depend on how
    // the path was typed.
    EXPECT_EQ(ProjectFolder(L"/data/captures/a.tpp"), L"/data/captures");
    EXPECT_EQ(ProjectFolder(L"/data/./x/../captures/a.tpp"), L"/data/captures");
    EXPECT_EQ(ProjectFolder(L"a.tpp"), platform::Utf8ToWide(std::filesystem::current_path().string()));
}

// Tests of the loader called directly, without starting the program. GoogleTest makes a new
// fixture object for each test, so the tests do not share a folder.
class PanoramaProjectFile : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // Writes to the same shoot.tpp on each call, so a second project in one test replaces the
    // first, and the path returned earlier then leads to the new content.
    std::string WriteProject(const std::string& meta, const std::string& tiles)
    {
        const std::string path = dir.File("shoot.tpp");
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete on disk before the path is handed out.
        std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_PANORAMA_PROJECT rev=\"1\">" << meta
                            << tiles << "</TARVEN_PANORAMA_PROJECT>\n";
        return path;
    }
};

TEST_F(PanoramaProjectFile, LoadingRelocatesAndReports)
{
    // The stored folder differs in case from the image name that lies in it. The four images cover
    // the outcomes: a.tif is in the stored folder and moves, b.tif is elsewhere and stays, c.tif
    // has no folder and gets one, and the last has no name at all.
    const std::string path = WriteProject(
        "<META project_path=\"d:\\old\\shots\"><capture_time year=\"2019\" month=\"11\" day=\"04\"/>"
        "<hdri enabled=\"1\" count=\"3\" step=\"2\"/></META>",
        "<TILE pos_x=\"0\"><BRACKETING images=\"2\"><IMAGE filename=\"D:\\Old\\Shots\\a.tif\"/>"
        "<IMAGE filename=\"E:\\Other\\b.tif\"/></BRACKETING></TILE>"
        "<TILE pos_x=\"90\"><BRACKETING images=\"1\"><IMAGE filename=\"c.tif\"/></BRACKETING>"
        "<BRACKETING images=\"1\"><IMAGE/></BRACKETING></TILE>");
    TARVENPanoramaProject project;
    bool ok = false;
    const auto lines = Said([&] { ok = LoadPanoramaProject(W(path), project); });
    EXPECT_TRUE(ok);
    const std::string folder = dir.Path();
    // Images that stay where they are get no arrow line, so b.tif and the nameless image do not
    // appear. The 3 behind "Tiles:" matches the three BRACKETING elements, not the two TILE
    // elements, and the 4 images include the nameless one.
    const std::vector<std::string> want = {"Reading (" + path + ")",
                                           "Path changed d:\\old\\shots -> " + folder,
                                           "D:\\Old\\Shots\\a.tif -> " + folder + "/a.tif",
                                           "c.tif -> " + folder + "/c.tif",
                                           "Captured at: 11/04/2019",
                                           "Tiles: 3",
                                           "Images: 4",
                                           "HDR (3 brackets, 2 f-stops)",
                                           "Done"};
    EXPECT_EQ(lines, want);
    // The console lines alone do not show that the loaded project was changed. From here on the
    // objects are checked: the project path and the image names must hold the new folder, and the
    // foreign name must be untouched.
    EXPECT_EQ(platform::WideToUtf8(project.project_path.Get()), folder);
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(0));
    auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(0));
    EXPECT_EQ(platform::WideToUtf8(bracket->GetImage(0)->GetFilename()), folder + "/a.tif");
    EXPECT_EQ(platform::WideToUtf8(bracket->GetImage(1)->GetFilename()), "E:\\Other\\b.tif");

    // Loaded where it was saved (folders compared without regard to case): nothing moves.
    TARVENPanoramaProject same;
    // The stored path gets upper case letters and a trailing slash, so a plain string comparison
    // with the real folder would find a difference and report a move.
    std::string upper = folder;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // This project also checks a broken number of f-stops. The expected texts agree with count
    // times step in thirds: 2 x 2 = 4 thirds print as 1 1/3, while 3 x 2 = 6 thirds in the project
    // above print as a plain 2.
    const std::string again = WriteProject("<META project_path=\"" + upper + "/\"><hdri enabled=\"1\" count=\"2\" step=\"2\"/></META>",
                                           "<TILE><BRACKETING images=\"1\"><IMAGE filename=\"x.tif\"/></BRACKETING></TILE>");
    const auto quiet = Said([&] { ok = LoadPanoramaProject(W(again), same); });
    EXPECT_TRUE(ok);
    for (const std::string& line : quiet)
        EXPECT_EQ(line.find("->"), std::string::npos) << line;
    EXPECT_NE(std::find(quiet.begin(), quiet.end(), "HDR (2 brackets, 1 1/3 f-stops)"), quiet.end());
}

TEST_F(PanoramaProjectFile, LoadingFailuresSayWhy)
{
    // Three files that can be opened but hold no project, each for its own reason: text that is
    // not XML, no bytes at all, and well-formed XML with another root element.
    const std::string garbage = dir.File("garbage.tpp"), empty = dir.File("empty.tpp"), other = dir.File("other.tpp");
    std::ofstream(garbage) << "this is no project <<<";
    std::ofstream(empty) << "";
    std::ofstream(other) << "<?xml version=\"1.0\"?>\n<OTHER><TILE/></OTHER>\n";
    // The lines are the complete output of a failed load, so nothing may follow the error. An
    // empty path is refused before the "Reading" line, whereas a missing file and a folder are
    // named first and then explained.
    struct Case {
        std::string path;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {"ERROR: No panorama project source file."}},
        {dir.File("missing.tpp"),
         {"Reading (" + dir.File("missing.tpp") + ")",
          "ERROR: Can't open file for reading: " + dir.File("missing.tpp") + " (it does not exist)."}},
        {dir.Path(),
         {"Reading (" + dir.Path() + ")", "ERROR: Can't open file for reading: " + dir.Path() + " (it is a folder)."}},
        {garbage, {"Reading (" + garbage + ")", "ERROR: Corrupted file: " + garbage + " (line 1: Document is empty)."}},
        {empty, {"Reading (" + empty + ")", "ERROR: Corrupted file: " + empty + " (it holds no TARVEN_PANORAMA_PROJECT element)."}},
        {other, {"Reading (" + other + ")", "ERROR: Corrupted file: " + other + " (it holds no TARVEN_PANORAMA_PROJECT element)."}},
    };
    for (const Case& c : cases) {
        TARVENPanoramaProject project;
        // Starts with the opposite of the expected result, so the check below can pass only if the
        // loader itself returned false.
        bool ok = true;
        EXPECT_EQ(Said([&] { ok = LoadPanoramaProject(W(c.path), project); }), c.lines) << c.path;
        EXPECT_FALSE(ok);
    }
}

// --- Exposure ---------------------------------------------------------------------------------

// A project of tiles whose brackets hold images of the given exposure values in order.
void AddBracket(TARVENPanoramaProject& project, const std::vector<int32_t>& evs)
{
    // Each call makes one tile with one bracket, so the number of calls is the number of tiles.
    // The raw pointers are handed to the lists and not deleted here.
    auto* tile = new TARVENPanoramaTile();
    auto* bracket = new TARVENPanoramaBracketing();
    // The images must exist before their values can be set, so the count comes first.
    bracket->SetImageCnt(static_cast<uint32_t>(evs.size()));
    for (size_t i = 0; i < evs.size(); ++i)
        bracket->GetImage(static_cast<uint32_t>(i))->ev = evs[i];
    // The bracket goes to position 0 of its new tile and the tile behind those already in the
    // project. The order matters, as SelectExposure lists the values from the end and settles ties
    // by that order.
    tile->brackets.AddItem(bracket, 0, false);
    project.AddItem(tile, project.GetItemCnt(), false);
}

TEST(PanoramaExposure, NearestValueWins)
{
    // Values are thirds of a stop: -4 prints as -1 1/3 and 6 as 2 0/3. The listing runs backwards
    // over brackets and images, so {-3, 0, 3} prints 1, 0, -1. The index is a position within a
    // bracket. A requested mark ends the listing when it is met: asking for HDR stops after "HDR",
    // while asking for LDR goes on through HDR and 5.
    struct Case {
        std::vector<std::vector<int32_t>> brackets;
        ExposureSelection request;
        uint32_t index;
        std::vector<std::string> lines;
    } cases[] = {
        {{{-3, 0, 3}}, 0, 1, {"Available EVs:", "1 0/3", "0 0/3", "-1 0/3", "Using: 0 0/3"}},
        // Only -3 and 3: the one listed first, which was found last.
        {{{-3, 3}}, 0, 1, {"Available EVs:", "1 0/3", "-1 0/3", "Using: 1 0/3"}},
        {{{3, -3}}, 0, 1, {"Available EVs:", "-1 0/3", "1 0/3", "Using: -1 0/3"}},
        // HDR asked, none there: the value nearest 0.
        {{{-4, 2, 6}}, ExposureHDR, 1, {"Available EVs:", "2 0/3", "0 2/3", "-1 1/3", "Using: 0 2/3"}},
        {{{ExposureLDR, 5}, {ExposureHDR}}, ExposureLDR, 0,
         {"Available EVs:", "HDR", "1 2/3", "LDR", "Using LDR"}},
        {{{ExposureLDR, 5}, {ExposureHDR}}, ExposureHDR, 0, {"Available EVs:", "HDR", "Using HDR"}},
        // A mark held as the choice is farther than any number.
        {{{9, ExposureLDR}}, -1, 0, {"Available EVs:", "LDR", "3 0/3", "Using: 3 0/3"}},
        {{}, 0, 0, {"No image present."}},
    };
    for (const Case& c : cases) {
        TARVENPanoramaProject project;
        for (const auto& b : c.brackets)
            AddBracket(project, b);
        // No case expects 99, so a value left unset could not pass for an answer.
        uint32_t index = 99;
        EXPECT_EQ(Said([&] { index = SelectExposure(project, c.request); }), c.lines) << c.request;
        EXPECT_EQ(index, c.index) << c.request;
    }
}

// --- The program --------------------------------------------------------------------------------

class PanoramaProgram : public ::testing::Test {
protected:
    // Runs once ahead of the tests of this fixture, which share one capture because making it and
    // its camera tiles afresh for each test would be slow. The tests therefore write into a common
    // folder and need file names that do not get in each other's way.
    static void SetUpTestSuite()
    {
        s_Dir = new testsupport::TempDir;
        // The space in the folder name goes into the arguments of each run, so paths with spaces
        // are tried throughout.
        s_Folder = s_Dir->Path() + "/Camera shots";
        std::filesystem::create_directories(s_Folder);
        // The tests below rely on these options: 320 pixels across set the panorama size expected
        // by PanoramaShowsTheRoom, and the tiles come out as 320 x 240 in
        // SingleImagePrintsTheImageSize.
        sc::Options o;
        o.profiles = 40;
        o.camera = true;
        o.cameraWidth = 320;
        std::string error;
        ASSERT_TRUE(sc::WriteCapture(o, s_Folder, "room", s_Capture, error)) << error;
    }
    static void TearDownTestSuite()
    {
        // Cleared after the delete so that no stale pointer is left in the static member.
        delete s_Dir;
        s_Dir = nullptr;
    }

    // Width and height that tiffinfo reports; 0 when it cannot read the file.
    static std::pair<long, long> TiffSize(const std::string& path)
    {
        // An independent tool reads the file, so an error in the program's own TIFF code cannot
        // hide itself. A tool that does not start, a failing exit code and missing labels all give
        // 0 x 0, which the callers' size checks reject.
        std::string text;
        int code = -1;
        if (!testsupport::RunTool({"/usr/bin/tiffinfo", path}, text, code) || code != 0)
            return {0, 0};
        const size_t w = text.find("Image Width: "), h = text.find("Image Length: ");
        if (w == std::string::npos || h == std::string::npos)
            return {0, 0};
        // 13 and 14 are the lengths of the two labels with their trailing space. atol stops at the
        // first character that is not a digit, so text behind a number does no harm.
        return {std::atol(text.c_str() + w + 13), std::atol(text.c_str() + h + 14)};
    }

    // Static because the set-up and tear-down of a suite run without a fixture object. The capture
    // result holds the paths that the tests pass to the program: the tagged laser file, the
    // project, the scene, the camera file and the tiles.
    static testsupport::TempDir* s_Dir;
    static std::string s_Folder;
    static sc::Result s_Capture;
};

testsupport::TempDir* PanoramaProgram::s_Dir = nullptr;
std::string PanoramaProgram::s_Folder;
sc::Result PanoramaProgram::s_Capture;

TEST_F(PanoramaProgram, PanoramaShowsTheRoom)
{
    const std::string pano = s_Folder + "/room pano.tif";
    const ProgramRun run =
        RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + s_Capture.project, "pano=" + pano});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // The std::string around the plain literals is needed: a braced list in a range-for must have
    // one element type, and the other entries are already strings.
    for (const std::string& line :
         {"Reading (" + s_Capture.project + ")", "Path changed C:\\Captures\\room -> " + s_Folder,
          "C:\\Captures\\room\\room_cam00.tif -> " + s_Folder + "/room_cam00.tif", std::string("Tiles: 22"),
          std::string("Images: 22"), std::string("No HDR"), std::string("Using: 0 0/3"),
          std::string("Rendering Tile 1x1/1x1..."), std::string("Task successfully finished")})
        EXPECT_TRUE(testsupport::HasLine(run.out, line)) << line << "\n" << run.out;
    // The last message must be the finish, so that whoever listens is not told of more progress or
    // an error afterwards.
    EXPECT_EQ(run.messages.back().message, WM_TASK_FINISHED);

    // The size follows the finest tile pixel: 90 degrees over 320 pixels.
    const double r = std::atan(2.0 / 320.0) * 180.0 / M_PI;
    // A 90 degree picture plane at distance 1 is 2 wide, so a pixel at its centre covers atan(2 /
    // 320) = 0.3581 degrees. 360 / 0.3581 is 1005.3 and 180 / 0.3581 is 502.7. The casts cut both,
    // giving 1005 x 502.
    const auto [width, height] = TiffSize(pano);
    EXPECT_EQ(width, static_cast<long>(360.0 / r));
    EXPECT_EQ(height, static_cast<long>(180.0 / r));

    // Every wall, the floor, the ceiling and the boxes where the geometry puts them.
    if (!testsupport::HavePython(true))
        GTEST_SKIP() << "python3-numpy is missing";
    // The content check comes last because a skip leaves the test at once. Exit code, console
    // lines and size have been checked by then even where numpy is not installed.
    std::string text;
    int code = -1;
    ASSERT_TRUE(testsupport::RunTool({"/usr/bin/convert", pano, s_Folder + "/pano.ppm"}, text, code));
    ASSERT_EQ(code, 0) << text;
    ASSERT_TRUE(testsupport::RunTool({"/usr/bin/python3", SceneScript, s_Folder + "/pano.ppm", s_Capture.scene,
                                      s_Capture.camera},
                                     text, code));
    ASSERT_EQ(code, 0) << text;
    // A small lookup in the script's JSON text: it finds the place named by after, then the first
    // key behind it. The 4 added to the key length are its two quotes, the colon and the space. It
    // returns -1 when either is missing, so an absent figure fails the lower bounds below.
    const auto number = [&](const std::string& after, const std::string& key) {
        const size_t at = text.find(after);
        const size_t k = at == std::string::npos ? at : text.find("\"" + key + "\": ", at);
        return k == std::string::npos ? -1.0 : std::strtod(text.c_str() + k + key.size() + 4, nullptr);
    };
    // A panorama turned by two pixels already falls below 0.985.
    EXPECT_GT(number("{", "stable"), 0.75) << text;
    EXPECT_GT(number("{", "within_8"), 0.985) << text;
    for (const char* surface : {"floor", "ceiling", "wall x-", "wall x+", "wall y-", "wall y+", "box 0", "box 1", "box 2"}) {
        const double median = number(std::string("\"") + surface + "\"", "median_error");
        // Tells a surface that does not appear in the output, which gives -1, from one that is
        // merely drawn badly. Without this check -1 would pass the upper limit of 3.
        EXPECT_GE(median, 0.0) << surface << " not seen\n" << text;
        EXPECT_LE(median, 3.0) << surface << "\n" << text;
    }
}

TEST_F(PanoramaProgram, TargetWithoutExtensionBecomesTiff)
{
    // The dot is in the folder name and the file has no extension. Cutting at the last dot of the
    // whole path would take "2 out/panorama" for the extension and write v1.tif, which the last
    // check of this test rules out.
    const std::string target = s_Folder + "/v1.2 out/panorama";
    std::filesystem::create_directories(s_Folder + "/v1.2 out");
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + s_Capture.project, "pano=" + target},
                                       false);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // The panorama is 1005 pixels wide with this capture, so the bound holds for a complete
    // picture and fails for the 0 of an unreadable one.
    EXPECT_GT(TiffSize(target + ".tif").first, 1000);
    EXPECT_FALSE(std::filesystem::exists(s_Folder + "/v1.tif"));
}

TEST_F(PanoramaProgram, FailuresOfThePanoramaFailTheRun)
{
    // error is the start of the line that must stand directly before "Aborting". For the
    // unwritable target the project is good and the failure comes when writing; for the missing
    // project it comes before rendering.
    struct Case {
        const char* what;
        std::string project, target, error;
    } cases[] = {
        {"unwritable target", s_Capture.project, s_Folder + "/no such folder/pano.tif", "ERROR: Unable to write file"},
        // The project step names the file and says it is missing; the panorama step says
        // that this project is why there is no panorama (not that a project is corrupted).
        {"missing project", s_Folder + "/none.tpp", s_Folder + "/pano2.tif",
         "ERROR: No panorama to render: the panorama project " + s_Folder + "/none.tpp could not be loaded."},
    };
    for (const Case& c : cases) {
        const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + c.project, "pano=" + c.target});
        EXPECT_EQ(run.exitCode, 1) << c.what << "\n" << run.out;
        const auto lines = testsupport::Lines(run.out);
        // An assertion and not an expectation: size() - 2 is unsigned and would wrap to a huge
        // index if fewer than two lines were printed.
        ASSERT_GE(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[lines.size() - 2].rfind(c.error, 0), 0u) << c.what << "\n" << run.out;
        EXPECT_EQ(lines.back(), "Aborting") << c.what;
        EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR) << c.what;
        EXPECT_FALSE(testsupport::HasLine(run.out, "Task successfully finished")) << c.what;
    }
    // The reason given by the project step stands earlier in the output than the closing error, so
    // this run is searched as a whole for it.
    const ProgramRun run = RunScanPrep(
        {"laser=" + s_Capture.laserTagged, "tpp=" + s_Folder + "/none.tpp", "pano=" + s_Folder + "/pano2.tif"});
    EXPECT_TRUE(testsupport::HasLine(
        run.out, "ERROR: Can't open file for reading: " + s_Folder + "/none.tpp (it does not exist)."))
        << run.out;
}

// A named pipe given as project is refused at once: opening it for reading would wait for a
// writer for ever. A thread releases a reader blocked on it after a grace time, so that a
// program that waits fails this test instead of hanging it.
TEST_F(PanoramaProgram, ANamedPipeAsProjectFailsAtOnce)
{
    const std::string pipe = s_Folder + "/pipe.tpp";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Written by one thread while the other reads, hence atomic. done tells the helper that the
    // program has ended, released tells the test that the helper had to step in.
    std::atomic<bool> done{false}, released{false};
    std::thread release([&] {
        // The grace time is at most 1000 x 10 ms = 10 s, and it ends early once the program has
        // finished. A refusal in time therefore never meets a writer.
        for (int waited = 0; !done && waited < 1000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (!done) {
            // Opened without blocking, a pipe for writing fails while nobody reads it, so success
            // proves that a reader was there. Closing it again gives that reader the end of the
            // file and lets it go on. The loop repeats this in case the pipe is opened again.
            const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
                released = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + pipe, "pano=" + s_Folder + "/pano3.tif"});
    // Must come before the join, since the helper's second loop ends on this flag alone and the
    // join would otherwise never return.
    done = true;
    release.join();
    EXPECT_FALSE(released) << "ScanPrep waited on the pipe";
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "ERROR: Can't open file for reading: " + pipe +
                                                  " (it is not a regular file (a pipe, device or socket)).")) << run.out;
    EXPECT_EQ(testsupport::Lines(run.out).back(), "Aborting") << run.out;
    EXPECT_FALSE(testsupport::HasLine(run.out, "Task successfully finished"));
}

// A project that declares entities (one of 100 KB referenced a thousand times in the
// description, which libxml2 expanded: 35 s and 890 MB) is refused as corrupted, at once.
TEST_F(PanoramaProgram, AProjectThatDeclaresEntitiesFailsAtOnce)
{
    // 1000 references to an entity of 102,400 characters would expand to about 102 MB, from a file
    // of little more than 100 KB.
    std::string refs;
    for (int i = 0; i < 1000; ++i)
        refs += "&a;";
    const std::string project = s_Folder + "/entities.tpp";
    std::ofstream(project) << "<?xml version=\"1.0\"?>\n<!DOCTYPE TARVEN_PANORAMA_PROJECT [<!ENTITY a \""
                           << std::string(100 * 1024, 'x') << "\">]>\n<TARVEN_PANORAMA_PROJECT rev=\"1\"><META description=\""
                           << refs << "\"/></TARVEN_PANORAMA_PROJECT>\n";
    // A steady clock, so a change of the system time during the run cannot upset the limit. The
    // bound of 30 s is below the 35 s noted for expanding the entities, and wide enough for a slow
    // machine.
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run =
        RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + project, "pano=" + s_Folder + "/pano4.tif"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(testsupport::HasLine(
        run.out, "ERROR: Corrupted file: " + project + " (it declares XML entities, which a panorama project may not)."))
        << run.out;
    EXPECT_FALSE(testsupport::HasLine(run.out, "Task successfully finished"));
}

// A project file with the given META content and TILE elements.
std::string WriteTileProject(const std::string& path, const std::string& meta, const std::vector<std::string>& tiles)
{
    // The stream closes when the function returns, so the caller can pass the returned path
    // straight to a run.
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_PANORAMA_PROJECT rev=\"1\"><META>" << meta << "</META>";
    for (const std::string& tile : tiles)
        out << tile;
    out << "</TARVEN_PANORAMA_PROJECT>\n";
    return path;
}

// A tile with these attributes and one image.
std::string TileOf(const std::string& attributes, const std::string& image)
{
    // Attributes and file name are pasted in unescaped. That is what lets the tests write values
    // such as nan or 1e300, but the text must bring its own quotes and be valid XML.
    return "<TILE " + attributes + "><BRACKETING images=\"1\"><IMAGE filename=\"" + image +
           "\"/></BRACKETING></TILE>";
}

// A project file that does not parse says what is wrong: the entity refusal, or the XML error
// with its line; one whose data end early says so. What came before the fault stays loaded.
TEST_F(PanoramaProgram, ProjectsThatDoNotParseSayWhatIsWrong)
{
    std::ifstream in(s_Capture.project);
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For a tile at position p the line break goes to p, the tile moves to p + 1 and at becomes p
    // + 1 too. The next search starts at p + 3, beyond that tag, so the same tile is not found
    // again and the loop ends.
    for (size_t at = doc.find("<TILE"); at != std::string::npos; at = doc.find("<TILE", at + 2))
        doc.insert(at++, "\n");  // a tile a line: line k + 2 holds tile k
    // The line number is one more than the line breaks ahead of the position. Expected numbers are
    // worked out from the damaged text itself, so they stay right if the project's layout changes.
    // A position equal to the length counts the whole text.
    const auto lineOf = [](const std::string& text, size_t at) {
        return std::to_string(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n') + 1);
    };
    // Works on a copy of doc, so each case has exactly one fault. The search starts at the given
    // position, which chooses the tile to be damaged. The text to replace must occur from there
    // on.
    const auto replaced = [&](size_t at, const std::string& from, const std::string& to) {
        std::string d = doc;
        at = d.find(from, at);
        d.replace(at, from.size(), to);
        return d;
    };
    // tile2 is the start of the second tile and tile5 the first line break after it. The closing
    // tag is damaged from the one and the attribute from the other, so at least one tile ahead of
    // the fault is intact and can be loaded.
    const size_t tile2 = doc.find("<TILE", doc.find("<TILE") + 1), tile5 = doc.find("\n", tile2 + 1);
    // Cut at the first fov_y past the middle, hence inside a tag, so that the text ends where the
    // parser still expects more.
    const std::string half = doc.substr(0, doc.find("fov_y", doc.size() / 2));
    const std::string mismatch = replaced(tile2, "</TILE>", "</TILEX>");
    const std::string unquoted = replaced(tile5, "pos_y=\"0.000000000\"", "pos_y=0");
    // A fault in the root or a declared entity refuses the project with an error. A fault further
    // on gives a warning, and what was read before it is used. The @ stands for the project's
    // path, which is put in when the case runs.
    struct Case {
        const char* what;
        std::string text;
        bool fails;        // the project is not loaded
        std::string line;  // what the operator reads (the path follows where it is marked)
    } cases[] = {
        {"entities",
         replaced(0, "<TARVEN_PANORAMA_PROJECT", "<!DOCTYPE TARVEN_PANORAMA_PROJECT [<!ENTITY a \"b\">]>\n<TARVEN_PANORAMA_PROJECT"),
         true, "ERROR: Corrupted file: @ (it declares XML entities, which a panorama project may not)."},
        {"unquoted attribute of the root", replaced(0, "rev=\"1\"", "rev=1"), true,
         "ERROR: Corrupted file: @ (line 2: AttValue: \" or ' expected)."},
        {"unquoted attribute of a tile", unquoted, false,
         "WARNING: The panorama project is not well-formed at line " + lineOf(unquoted, unquoted.find("pos_y=0")) +
             " (AttValue: \" or ' expected): @. Loading stopped there."},
        {"cut in half", half, false,
         "WARNING: The panorama project ends before its document does, at line " + lineOf(half, half.size()) +
             ": @. Loading stopped there."},
        {"mismatched closing tag", mismatch, false,
         "WARNING: The panorama project is not well-formed at line " + lineOf(mismatch, tile2 + 1) +
             " (Opening and ending tag mismatch: TILE line " + lineOf(mismatch, tile2 + 1) + " and TILEX): @. Loading stopped there."},
    };
    for (const Case& c : cases) {
        const std::string project = s_Folder + "/broken.tpp";
        std::ofstream(project) << c.text;
        const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + project, "pano=" + s_Folder + "/broken.tif"});
        std::string want = c.line;
        want.replace(want.find('@'), 1, project);
        EXPECT_TRUE(testsupport::HasLine(run.out, want)) << c.what << ": " << want << "\n" << run.out;
        // The message without path and reason must not appear as a line of its own, in the refused
        // cases as well as in the warned ones.
        EXPECT_FALSE(testsupport::HasLine(run.out, "ERROR: Corrupted file")) << c.what;  // never bare
        if (c.fails) {
            EXPECT_EQ(run.exitCode, 1) << c.what;
            EXPECT_TRUE(testsupport::HasLine(run.out, "ERROR: No panorama to render: the panorama project " + project +
                                                          " could not be loaded.")) << c.what << "\n" << run.out;
        } else {
            // Loaded as far as it reads, never the whole shoot of 22 tiles.
            EXPECT_TRUE(testsupport::HasLine(run.out, "Done")) << c.what << "\n" << run.out;
            // The shoot has 22 tiles, so this count would mean that the fault had been passed over
            // instead of ending the load.
            EXPECT_FALSE(testsupport::HasLine(run.out, "Tiles: 22")) << c.what << "\n" << run.out;
        }
        // The cases share one output name, and a file left by one must not be there for the next.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(s_Folder + "/broken.tif");
    }
}

// A tile whose position or field of view is not a number in its range (NaN, inf, 1e300) is a
// corrupted project: it would render nothing or black, so the project is refused, naming it.
TEST_F(PanoramaProgram, TilesOutOfRangeAreRefusedByName)
{
    const std::string image = s_Capture.cameraTiles.at(0);
    const std::string sphere = "<fov begin_theta=\"0\" end_theta=\"360\" begin_phi=\"-90\" end_phi=\"90\"/>";
    // Attributes of a sound tile: 73.74 degrees is 2 * atan(240 / 320), the height that belongs to
    // 90 degrees across at 320 x 240.
    const std::string good = "pos_x=\"0\" pos_y=\"0\" fov_x=\"90\" fov_y=\"73.74\"";
    // The limits differ in kind: -720 and 720 for pos_x and -90 and 90 for pos_y are allowed
    // themselves, while a field of view may be 0 but not 180. Tiles count from 1 in the text. With
    // several bad tiles the first is described and the rest are given as a number.
    struct Case {
        std::string first, second;  // the two tiles' attributes
        std::string problem;        // "" when the project loads
    } cases[] = {
        {good, "pos_x=\"nan\" pos_y=\"0\" fov_x=\"90\" fov_y=\"73.74\"", "tile 2: pos_x is nan, outside -720 to 720 degrees"},
        {good, "pos_x=\"1e300\" fov_x=\"90\" fov_y=\"73.74\"", "tile 2: pos_x is 1e+300, outside -720 to 720 degrees"},
        {good, "pos_x=\"90\" pos_y=\"inf\" fov_x=\"90\" fov_y=\"73.74\"", "tile 2: pos_y is inf, outside -90 to 90 degrees"},
        {good, "pos_x=\"90\" pos_y=\"-90.5\"", "tile 2: pos_y is -90.5, outside -90 to 90 degrees"},
        {good, "pos_x=\"90\" fov_x=\"-1\" fov_y=\"73.74\"", "tile 2: fov_x is -1, outside 0 to below 180 degrees"},
        {good, "pos_x=\"90\" fov_x=\"90\" fov_y=\"180\"", "tile 2: fov_y is 180, outside 0 to below 180 degrees"},
        {"pos_x=\"-inf\"", "pos_y=\"nan\"", "tile 1: pos_x is -inf, outside -720 to 720 degrees; 1 more tile is out of range too"},
        // The edges of the ranges, and fields of view of 0 (the lookup's 30 by 40 degrees).
        {good, "pos_x=\"-720\" pos_y=\"90\" fov_x=\"0\" fov_y=\"0\"", ""},
    };
    for (const Case& c : cases) {
        const std::string project =
            WriteTileProject(s_Folder + "/range.tpp", sphere, {TileOf(c.first, image), TileOf(c.second, image)});
        const std::string pano = s_Folder + "/range.tif";
        const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + project, "pano=" + pano});
        if (c.problem.empty()) {
            EXPECT_EQ(run.exitCode, 0) << c.second << "\n" << run.out;
            EXPECT_TRUE(std::filesystem::exists(pano)) << c.second;
            // Taken away so that a later refused case, which expects no file of this name, does
            // not find this one.
            std::filesystem::remove(pano);
            continue;
        }
        EXPECT_EQ(run.exitCode, 1) << c.second << "\n" << run.out;
        EXPECT_TRUE(testsupport::HasLine(run.out, "ERROR: Corrupted file: " + project + " (" + c.problem + ")."))
            << c.second << "\n" << run.out;
        // Neither the rendering line nor an output file may exist, which shows that the ranges are
        // checked before any picture work.
        EXPECT_FALSE(testsupport::HasLine(run.out, "Rendering Tile 1x1/1x1...")) << c.second;
        EXPECT_FALSE(std::filesystem::exists(pano)) << c.second;
    }
}

TEST_F(PanoramaProgram, PanoramasTooLargeToBeWrittenFailBeforeRendering)
{
    const std::string image = s_Capture.cameraTiles.at(0);
    const std::string sphere = "<fov begin_theta=\"0\" end_theta=\"360\" begin_phi=\"-90\" end_phi=\"90\"/>";
    // The strip case in numbers: 1.6457 degrees over 320 pixels is about 0.005143 degrees each, so
    // 360 degrees take about 70,000 pixels and 10 degrees about 1,944. That is some 136 million
    // pixels, below 2^29, so the strip is not split into tiles that JPEG could hold.
    struct Case {
        const char* what;
        std::string meta, tile, target, error;
    } cases[] = {
        // The finest pixel makes a size beyond 32 bits: GetDimension holds it at 4294967295.
        {"size beyond 32 bits", sphere, "pos_x=\"10\" fov_x=\"0.000001\" fov_y=\"0.00000075\"", "huge.tif",
         "ERROR: Panorama too large to be written: more than 4294967295 pixels across or down."},
        // 215,999,999 x 107,999,999 pixels: 13,184 x 6,592 files of 805 MB.
        {"petabytes", sphere, "pos_x=\"10\" fov_x=\"0.001\" fov_y=\"0.00075\"", "huge.tif",
         "ERROR: Panorama too large to be written: the files of "},
        // A strip of 70,000 x 1,944 pixels is one file, wider than JPEG allows.
        {"JPEG side", "<fov begin_theta=\"0\" end_theta=\"360\" begin_phi=\"0\" end_phi=\"10\"/>",
         "pos_x=\"10\" fov_x=\"1.6457\" fov_y=\"1.2343\"", "strip.jpg",
         "ERROR: Panorama too large to be written as JPEG: a file of "},
    };
    for (const Case& c : cases) {
        const std::string project = WriteTileProject(s_Folder + "/large.tpp", c.meta, {TileOf(c.tile, image)});
        const ProgramRun run =
            RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + project, "pano=" + s_Folder + "/" + c.target});
        EXPECT_EQ(run.exitCode, 1) << c.what << "\n" << run.out;
        const auto lines = testsupport::Lines(run.out);
        ASSERT_GE(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[lines.size() - 2].rfind(c.error, 0), 0u) << c.what << "\n" << run.out;
        EXPECT_EQ(lines.back(), "Aborting") << c.what;
        // The size can be judged from the project alone, so the refusal must come before the first
        // tile is rendered and not after hours of work.
        EXPECT_FALSE(testsupport::HasLine(run.out, "Rendering Tile 1x1/1x1...")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(s_Folder + "/" + c.target)) << c.what;
    }
}

TEST_F(PanoramaProgram, MissingImagesAreNamedAndNoReadableImageFailsTheRun)
{
    const std::string image = s_Capture.cameraTiles.at(0), missing = s_Folder + "/not here.tif";
    const std::string sphere = "<fov begin_theta=\"0\" end_theta=\"360\" begin_phi=\"-90\" end_phi=\"90\"/>";
    // The attributes shared by the tiles here. The position is put in front of them, which places
    // the two tiles on opposite sides, at 0 and 180 degrees.
    const std::string tile = "pos_y=\"0\" fov_x=\"90\" fov_y=\"73.74\"";

    const std::string some = WriteTileProject(s_Folder + "/some.tpp", sphere,
                                              {TileOf("pos_x=\"0\" " + tile, image), TileOf("pos_x=\"180\" " + tile, missing)});
    const ProgramRun partly = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + some, "pano=" + s_Folder + "/some.tif"});
    // One missing picture is a warning and not a failure: its tile is named by number and path,
    // and the panorama is made from the other.
    EXPECT_EQ(partly.exitCode, 0) << partly.out;
    EXPECT_TRUE(testsupport::HasLine(partly.out, "WARNING: Image of tile 2 cannot be read: " + missing)) << partly.out;
    EXPECT_TRUE(testsupport::HasLine(partly.out, "Task successfully finished")) << partly.out;
    EXPECT_GT(TiffSize(s_Folder + "/some.tif").first, 1000);

    // Two ways for a picture to be unreadable: a path that does not exist, and one that exists but
    // is a folder. With no picture left the run must fail.
    const std::string none = WriteTileProject(s_Folder + "/none.tpp", sphere,
                                              {TileOf("pos_x=\"0\" " + tile, missing), TileOf("pos_x=\"180\" " + tile, s_Folder)});
    const ProgramRun nothing = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + none, "pano=" + s_Folder + "/none.tif"});
    EXPECT_EQ(nothing.exitCode, 1) << nothing.out;
    EXPECT_TRUE(testsupport::HasLine(nothing.out, "WARNING: Image of tile 1 cannot be read: " + missing)) << nothing.out;
    EXPECT_TRUE(testsupport::HasLine(nothing.out, "WARNING: Image of tile 2 cannot be read: " + s_Folder)) << nothing.out;
    const auto lines = testsupport::Lines(nothing.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR: No image of the panorama project can be read.") << nothing.out;
    EXPECT_EQ(nothing.messages.back().message, WM_TASK_ERROR);
    EXPECT_FALSE(std::filesystem::exists(s_Folder + "/none.tif"));
}

// The share of pure black pixels of a panorama (numpy on ImageMagick's PPM); -1 when it cannot
// be measured.
double BlackShare(const std::string& pano)
{
    // A PPM starts with three header lines, so the script splits at the first three line breaks
    // alone; byte 10 also occurs among the pixel values and must not split them. A pixel is black
    // when the largest of its three channels is 0.
    std::string out;
    const std::string script =
        "import subprocess, sys, numpy as np\n"
        "d = subprocess.run(['/usr/bin/convert', sys.argv[1], 'ppm:-'], capture_output=True, check=True).stdout\n"
        "magic, size, depth, pixels = d.split(b'\\n', 3)\n"
        "w, h = map(int, size.split())\n"
        "a = np.frombuffer(pixels, dtype=np.uint8).reshape(h, w, 3)\n"
        "print((a.max(axis=2) == 0).mean())\n";
    // The path is pasted between single quotes into Python source, so it must hold neither a quote
    // nor a backslash. A failed measurement returns -1, which the callers' comparison with 0.0
    // does not accept.
    if (!testsupport::RunPython("import sys\nsys.argv = ['', '" + pano + "']\n" + script, out))
        return -1.0;
    return std::strtod(out.c_str(), nullptr);
}

// A copy of the capture's shoot in its own folder: the project and the tiles, tile k replaced
// by the file make(k, tile, folder) writes there (its name; "" keeps the tile).
std::string CopyShoot(const std::string& folder, const std::vector<std::string>& tiles, const std::string& project,
                      const std::function<std::string(size_t, const std::string&, const std::string&)>& make)
{
    // The folder must exist before the loop, because make writes its replacement files into it.
    std::filesystem::create_directories(folder);
    std::ifstream in(project);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t k = 0; k < tiles.size(); ++k) {
        const std::string name = std::filesystem::path(tiles[k]).filename().string();
        const std::string made = make(k, tiles[k], folder);
        if (made.empty()) {
            std::filesystem::copy_file(tiles[k], folder + "/" + name);
            continue;
        }
        // Just the file name is exchanged and the folder stored in front of it stays. The copied
        // project still names the folder it was saved in, and the loader moves the images to the
        // new one by itself.
        const size_t at = text.find(name);
        if (at != std::string::npos)
            text.replace(at, name.size(), made);
    }
    const std::string path = folder + "/shoot.tpp";
    std::ofstream(path) << text;
    return path;
}

// Tiles whose file is there but whose pixels are not all there: a JPEG cut short, and TIFFs cut
// short with their directory ahead of the pixels (the header reads) and behind them (it does
// not). Each is named; a panorama that decodes no tile fails instead of being written black.
TEST_F(PanoramaProgram, UndecodableTilesAreNamedAndNoDecodedTileFailsTheRun)
{
    // tile -> file, made in the folder of the shoot.
    const auto cutJpeg = [](const std::string& tile, const std::string& folder, const std::string& name) {
        std::string text;
        int code = -1;
        const std::string jpeg = folder + "/" + name + ".jpg";
        EXPECT_TRUE(testsupport::RunTool({"/usr/bin/convert", tile, "-quality", "92", jpeg}, text, code) && code == 0) << text;
        // A quarter of the file is kept, enough for the header to give the size while most of the
        // pixels are gone. The expected warning is therefore "cannot be decoded" and not "cannot
        // be read".
        std::filesystem::resize_file(jpeg, std::filesystem::file_size(jpeg) / 4);
        return name + ".jpg";
    };
    const auto cutTiffDirectoryFirst = [](const std::string& tile, const std::string& folder, const std::string& name) {
        RasterImage image;
        const std::string tiff = folder + "/" + name + "_d.tif";
        // Read and Write return 0 on success. The tile is rewritten through RasterImage because
        // its files carry the directory ahead of the pixels, so it survives the cut to a third.
        EXPECT_EQ(image.Read(tile.c_str()), 0u);
        EXPECT_EQ(image.Write(W(tiff).c_str(), L"tif"), 0u);  // the directory at offset 8
        std::filesystem::resize_file(tiff, std::filesystem::file_size(tiff) / 3);
        return name + "_d.tif";
    };
    const auto cutTiff = [](const std::string& tile, const std::string& folder, const std::string& name) {
        const std::string tiff = folder + "/" + name + "_c.tif";  // the directory behind the pixels
        std::filesystem::copy_file(tile, tiff);
        // 320 x 240 pixels of 3 bytes are 230,400 bytes uncompressed, so 100,000 bytes end within
        // the pixels and the directory behind them is lost. Without it not even the size is known,
        // hence "cannot be read".
        std::filesystem::resize_file(tiff, 100000);
        return name + "_c.tif";
    };
    const std::vector<std::string>& tiles = s_Capture.cameraTiles;
    const auto stem = [&](size_t k) { return std::filesystem::path(tiles[k]).stem().string(); };

    // Three tiles of 22 cut: each named, the rest of the panorama rendered.
    const std::string some = s_Folder + "/cut some";
    const std::string project = CopyShoot(some, tiles, s_Capture.project, [&](size_t k, const std::string& tile, const std::string& folder) {
        // k counts from 0 and the messages from 1, so the damaged tiles 3, 8 and 12 are reported
        // as 4, 9 and 13. An empty string tells CopyShoot to copy the tile unchanged.
        return k == 3 ? cutJpeg(tile, folder, stem(k)) : k == 8 ? cutTiffDirectoryFirst(tile, folder, stem(k))
               : k == 12 ? cutTiff(tile, folder, stem(k)) : std::string();
    });
    const ProgramRun partly = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + project, "pano=" + some + "/pano.tif"});
    EXPECT_EQ(partly.exitCode, 0) << partly.out;
    for (const std::string& line : {"WARNING: Image of tile 4 cannot be decoded: " + some + "/" + stem(3) + ".jpg",
                                    "WARNING: Image of tile 9 cannot be decoded: " + some + "/" + stem(8) + "_d.tif",
                                    "WARNING: Image of tile 13 cannot be read: " + some + "/" + stem(12) + "_c.tif",
                                    std::string("Task successfully finished")})
        EXPECT_TRUE(testsupport::HasLine(partly.out, line)) << line << "\n" << partly.out;
    // Counts the warnings as well as looking for them, so a tile named twice or a sound tile
    // reported as bad also fails the test.
    size_t warnings = 0;
    for (const std::string& line : testsupport::Lines(partly.out))
        warnings += line.rfind("WARNING: Image of tile", 0) == 0;
    EXPECT_EQ(warnings, 3u) << partly.out;  // each once, the others decode

    // Every tile cut: the run fails before anything is written.
    const std::string all = s_Folder + "/cut all";
    const std::string none = CopyShoot(all, tiles, s_Capture.project, [&](size_t k, const std::string& tile, const std::string& folder) {
        return cutJpeg(tile, folder, stem(k));
    });
    const ProgramRun nothing = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + none, "pano=" + all + "/pano.tif"});
    EXPECT_EQ(nothing.exitCode, 1) << nothing.out;
    // Each of the tiles must be named, not just the first, so the program has to go through the
    // whole list before it gives up.
    for (size_t k = 0; k < tiles.size(); ++k)
        EXPECT_TRUE(testsupport::HasLine(nothing.out, "WARNING: Image of tile " + std::to_string(k + 1) +
                                                         " cannot be decoded: " + all + "/" + stem(k) + ".jpg"))
            << k << "\n" << nothing.out;
    const auto lines = testsupport::Lines(nothing.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR: No image of the panorama project can be decoded.") << nothing.out;
    EXPECT_EQ(lines.back(), "Aborting");
    EXPECT_EQ(nothing.messages.back().message, WM_TASK_ERROR);
    EXPECT_FALSE(std::filesystem::exists(all + "/pano.tif"));

    // The tiles that decode make the panorama: their neighbours overlap the three lost ones,
    // so no pixel is black.
    if (!testsupport::HavePython(true))
        GTEST_SKIP() << "python3-numpy is missing";
    EXPECT_EQ(BlackShare(some + "/pano.tif"), 0.0);
}

// A shoot of 32-bit floating-point TIFFs (an HDR exchange format, as ImageMagick writes it)
// renders the same room as its 8-bit tiles: no tile is named, no pixel is black. Read as
// integers, or not at all, these tiles gave a black panorama with success.
TEST_F(PanoramaProgram, FloatTiffTilesRenderTheirPictures)
{
    const std::vector<std::string>& tiles = s_Capture.cameraTiles;
    const std::string folder = s_Folder + "/float shoot";
    // Deflate-compressed as ImageMagick writes them; every other tile uncompressed by tiffcp.
    const std::string project = CopyShoot(folder, tiles, s_Capture.project, [&](size_t k, const std::string& tile, const std::string& at) {
        const std::string stem = std::filesystem::path(tile).stem().string();
        // Two names, because the compressed file is an intermediate step: tiles with an odd index
        // are renamed from it and the others are unpacked into the final name. Both ways of
        // storing floats thus occur in one panorama.
        const std::string zip = at + "/" + stem + "_zip.tif", name = stem + "_f32.tif";
        std::string text;
        int code = -1;
        EXPECT_TRUE(testsupport::RunTool({"/usr/bin/convert", tile, "-define", "quantum:format=floating-point", "-depth",
                                          "32", "-compress", "zip", zip},
                                         text, code) &&
                    code == 0)
            << text;
        if (k % 2)
            std::filesystem::rename(zip, at + "/" + name);
        else
            EXPECT_TRUE(testsupport::RunTool({"/usr/bin/tiffcp", "-c", "none", zip, at + "/" + name}, text, code) && code == 0)
                << text;
        return name;
    });
    std::string info;
    int code = -1;
    // Confirms that the tools really produced 32-bit floats. If they had fallen back to integers,
    // the run below would pass without having tried anything new.
    ASSERT_TRUE(testsupport::RunTool({"/usr/bin/tiffinfo", folder + "/" + std::filesystem::path(tiles[0]).stem().string() + "_f32.tif"},
                                     info, code));
    ASSERT_NE(info.find("Sample Format: IEEE floating point"), std::string::npos) << info;
    ASSERT_NE(info.find("Bits/Sample: 32"), std::string::npos) << info;

    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + project, "pano=" + folder + "/pano.tif"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Task successfully finished")) << run.out;
    // With 22 tiles overlapping, one that failed could be covered by its neighbours and leave no
    // black pixel, so the absence of warnings has to be checked separately.
    for (const std::string& line : testsupport::Lines(run.out))
        EXPECT_NE(line.rfind("WARNING: Image of tile", 0), 0u) << line;
    if (!testsupport::HavePython(true))
        GTEST_SKIP() << "python3-numpy is missing";
    EXPECT_EQ(BlackShare(folder + "/pano.tif"), 0.0);
}

TEST_F(PanoramaProgram, SingleImagePrintsTheImageSize)
{
    // One of the capture's own tiles, 320 x 240, so the printed size is known beforehand.
    const std::string tile = s_Capture.cameraTiles.at(3);
    const ProgramRun run = RunScanPrep({"-singleimage", "source=" + tile, "calib=x.tmc", "eq=e.tif"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // The whole output is compared, so an additional line fails the test as well as a missing one.
    EXPECT_EQ(run.out, "Single Image Calibration Process\nLoading " + tile + "\nImage size: 320x240\nDone\n");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].message, WM_TASK_PROGRESS);
    EXPECT_EQ(run.messages[0].lParam, 50);  // step 1 of 2

    // A failure ends with 1, as every failed run does (it ended with 255 before).
    const ProgramRun broken = RunScanPrep({"-singleimage", "source=" + s_Capture.scene});
    // The scene file exists but is no picture, so the failure comes from decoding and not from a
    // missing path.
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_EQ(broken.out, "Single Image Calibration Process\nLoading " + s_Capture.scene +
                              "\nError loading source image file.\nAborting\n");
    // The error is the sole message: no progress may be reported for a picture that was not
    // loaded.
    ASSERT_EQ(broken.messages.size(), 1u);
    EXPECT_EQ(broken.messages[0].message, WM_TASK_ERROR);
}

}  // namespace
