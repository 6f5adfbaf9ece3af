// The panorama steps: loading and relocating a project, the exposure choice, the output files
// of a panorama, and ScanPrep end to end on a capture with camera tiles (tiffinfo for the
// size, a numpy oracle for the content) and in the "-singleimage" mode.
#include "ScanPrep/Panorama.h"
#include "ScanPrep/Progress.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "Platform/Text.h"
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

const std::string SceneScript = std::string(TARVEN_TEST_DATA_DIR) + "/panorama_on_scene.py";

std::wstring W(const std::string& s)
{
    return platform::Utf8ToWide(s);
}

// The console lines of fn without the "Progress:" lines.
std::vector<std::string> Said(const std::function<void()>& fn)
{
    std::vector<std::string> lines;
    for (const std::string& line : testsupport::Lines(testsupport::CaptureStdout(fn)))
        if (line.rfind("Progress:", 0) != 0)
            lines.push_back(line);
    return lines;
}

// --- Output files ------------------------------------------------------------------------------

TEST(PanoramaFiles, LargePanoramasAreTiled)
{
    const std::vector<PanoramaTile> tiles = PlanPanoramaTiles(40000, 20000, L"/out/v1.2/pano.tif");
    ASSERT_EQ(tiles.size(), 6u);
    const char* names[6] = {"_0x0", "_1x0", "_2x0", "_0x1", "_1x1", "_2x1"};
    for (size_t i = 0; i < 6; ++i) {
        const PanoramaTile& t = tiles[i];
        EXPECT_EQ(t.file, L"/out/v1.2/pano" + W(names[i]) + L".tif");
        EXPECT_EQ(t.format, L"tif");
        EXPECT_EQ(t.x, t.column * 16384u);
        EXPECT_EQ(t.y, t.row * 16384u);
        EXPECT_EQ(t.width, t.column == 2 ? 40000u - 32768u : 16384u);
        EXPECT_EQ(t.height, t.row == 1 ? 20000u - 16384u : 16384u);
    }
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
        if (!c.count)
            continue;
        EXPECT_EQ(got[0].file, c.first) << c.w;
        EXPECT_EQ(got[0].format, c.format) << c.w;
    }
}

// --- Project ------------------------------------------------------------------------------------

TEST(PanoramaProjectStep, ImageNamesFollowTheProject)
{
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

    EXPECT_EQ(ProjectFolder(L"/data/captures/a.tpp"), L"/data/captures");
    EXPECT_EQ(ProjectFolder(L"/data/./x/../captures/a.tpp"), L"/data/captures");
    EXPECT_EQ(ProjectFolder(L"a.tpp"), platform::Utf8ToWide(std::filesystem::current_path().string()));
}

class PanoramaProjectFile : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    std::string WriteProject(const std::string& meta, const std::string& tiles)
    {
        const std::string path = dir.File("shoot.tpp");
        std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_PANORAMA_PROJECT rev=\"1\">" << meta
                            << tiles << "</TARVEN_PANORAMA_PROJECT>\n";
        return path;
    }
};

TEST_F(PanoramaProjectFile, LoadingRelocatesAndReports)
{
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
    EXPECT_EQ(platform::WideToUtf8(project.project_path.Get()), folder);
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(0));
    auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(0));
    EXPECT_EQ(platform::WideToUtf8(bracket->GetImage(0)->GetFilename()), folder + "/a.tif");
    EXPECT_EQ(platform::WideToUtf8(bracket->GetImage(1)->GetFilename()), "E:\\Other\\b.tif");

    // Loaded where it was saved (folders compared without regard to case): nothing moves.
    TARVENPanoramaProject same;
    std::string upper = folder;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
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
    const std::string garbage = dir.File("garbage.tpp");
    std::ofstream(garbage) << "this is no project <<<";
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
        {garbage, {"Reading (" + garbage + ")", "ERROR: Corrupted file"}},
    };
    for (const Case& c : cases) {
        TARVENPanoramaProject project;
        bool ok = true;
        EXPECT_EQ(Said([&] { ok = LoadPanoramaProject(W(c.path), project); }), c.lines) << c.path;
        EXPECT_FALSE(ok);
    }
}

// --- Exposure ---------------------------------------------------------------------------------

// A project of tiles whose brackets hold images of the given exposure values in order.
void AddBracket(TARVENPanoramaProject& project, const std::vector<int32_t>& evs)
{
    auto* tile = new TARVENPanoramaTile();
    auto* bracket = new TARVENPanoramaBracketing();
    bracket->SetImageCnt(static_cast<uint32_t>(evs.size()));
    for (size_t i = 0; i < evs.size(); ++i)
        bracket->GetImage(static_cast<uint32_t>(i))->ev = evs[i];
    tile->brackets.AddItem(bracket, 0, false);
    project.AddItem(tile, project.GetItemCnt(), false);
}

TEST(PanoramaExposure, NearestValueWins)
{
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
        uint32_t index = 99;
        EXPECT_EQ(Said([&] { index = SelectExposure(project, c.request); }), c.lines) << c.request;
        EXPECT_EQ(index, c.index) << c.request;
    }
}

// --- The program --------------------------------------------------------------------------------

class PanoramaProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new testsupport::TempDir;
        s_Folder = s_Dir->Path() + "/Camera shots";
        std::filesystem::create_directories(s_Folder);
        sc::Options o;
        o.profiles = 40;
        o.camera = true;
        o.cameraWidth = 320;
        std::string error;
        ASSERT_TRUE(sc::WriteCapture(o, s_Folder, "room", s_Capture, error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }

    // Width and height that tiffinfo reports; 0 when it cannot read the file.
    static std::pair<long, long> TiffSize(const std::string& path)
    {
        std::string text;
        int code = -1;
        if (!testsupport::RunTool({"/usr/bin/tiffinfo", path}, text, code) || code != 0)
            return {0, 0};
        const size_t w = text.find("Image Width: "), h = text.find("Image Length: ");
        if (w == std::string::npos || h == std::string::npos)
            return {0, 0};
        return {std::atol(text.c_str() + w + 13), std::atol(text.c_str() + h + 14)};
    }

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
    for (const std::string& line :
         {"Reading (" + s_Capture.project + ")", "Path changed C:\\Captures\\room -> " + s_Folder,
          "C:\\Captures\\room\\room_cam00.tif -> " + s_Folder + "/room_cam00.tif", std::string("Tiles: 22"),
          std::string("Images: 22"), std::string("No HDR"), std::string("Using: 0 0/3"),
          std::string("Rendering Tile 1x1/1x1..."), std::string("Task successfully finished")})
        EXPECT_TRUE(testsupport::HasLine(run.out, line)) << line << "\n" << run.out;
    EXPECT_EQ(run.messages.back().message, WM_TASK_FINISHED);

    // The size follows the finest tile pixel: 90 degrees over 320 pixels.
    const double r = std::atan(2.0 / 320.0) * 180.0 / M_PI;
    const auto [width, height] = TiffSize(pano);
    EXPECT_EQ(width, static_cast<long>(360.0 / r));
    EXPECT_EQ(height, static_cast<long>(180.0 / r));

    // Every wall, the floor, the ceiling and the boxes where the geometry puts them.
    if (!testsupport::HavePython(true))
        GTEST_SKIP() << "python3-numpy is missing";
    std::string text;
    int code = -1;
    ASSERT_TRUE(testsupport::RunTool({"/usr/bin/convert", pano, s_Folder + "/pano.ppm"}, text, code));
    ASSERT_EQ(code, 0) << text;
    ASSERT_TRUE(testsupport::RunTool({"/usr/bin/python3", SceneScript, s_Folder + "/pano.ppm", s_Capture.scene,
                                      s_Capture.camera},
                                     text, code));
    ASSERT_EQ(code, 0) << text;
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
        EXPECT_GE(median, 0.0) << surface << " not seen\n" << text;
        EXPECT_LE(median, 3.0) << surface << "\n" << text;
    }
}

TEST_F(PanoramaProgram, TargetWithoutExtensionBecomesTiff)
{
    const std::string target = s_Folder + "/v1.2 out/panorama";
    std::filesystem::create_directories(s_Folder + "/v1.2 out");
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + s_Capture.project, "pano=" + target},
                                       false);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_GT(TiffSize(target + ".tif").first, 1000);
    EXPECT_FALSE(std::filesystem::exists(s_Folder + "/v1.tif"));
}

TEST_F(PanoramaProgram, FailuresOfThePanoramaFailTheRun)
{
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
        ASSERT_GE(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[lines.size() - 2].rfind(c.error, 0), 0u) << c.what << "\n" << run.out;
        EXPECT_EQ(lines.back(), "Aborting") << c.what;
        EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR) << c.what;
        EXPECT_FALSE(testsupport::HasLine(run.out, "Task successfully finished")) << c.what;
    }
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
    std::atomic<bool> done{false}, released{false};
    std::thread release([&] {
        for (int waited = 0; !done && waited < 1000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (!done) {
            const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
                released = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + pipe, "pano=" + s_Folder + "/pano3.tif"});
    done = true;
    release.join();
    EXPECT_FALSE(released) << "ScanPrep waited on the pipe";
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "ERROR: Can't open file for reading.")) << run.out;
    EXPECT_EQ(testsupport::Lines(run.out).back(), "Aborting") << run.out;
    EXPECT_FALSE(testsupport::HasLine(run.out, "Task successfully finished"));
}

// A project that declares entities (one of 100 KB referenced a thousand times in the
// description, which libxml2 expanded: 35 s and 890 MB) is refused as corrupted, at once.
TEST_F(PanoramaProgram, AProjectThatDeclaresEntitiesFailsAtOnce)
{
    std::string refs;
    for (int i = 0; i < 1000; ++i)
        refs += "&a;";
    const std::string project = s_Folder + "/entities.tpp";
    std::ofstream(project) << "<?xml version=\"1.0\"?>\n<!DOCTYPE TARVEN_PANORAMA_PROJECT [<!ENTITY a \""
                           << std::string(100 * 1024, 'x') << "\">]>\n<TARVEN_PANORAMA_PROJECT rev=\"1\"><META description=\""
                           << refs << "\"/></TARVEN_PANORAMA_PROJECT>\n";
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run =
        RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + project, "pano=" + s_Folder + "/pano4.tif"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "ERROR: Corrupted file")) << run.out;
    EXPECT_FALSE(testsupport::HasLine(run.out, "Task successfully finished"));
}

TEST_F(PanoramaProgram, SingleImagePrintsTheImageSize)
{
    const std::string tile = s_Capture.cameraTiles.at(3);
    const ProgramRun run = RunScanPrep({"-singleimage", "source=" + tile, "calib=x.tmc", "eq=e.tif"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "Single Image Calibration Process\nLoading " + tile + "\nImage size: 320x240\nDone\n");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].message, WM_TASK_PROGRESS);
    EXPECT_EQ(run.messages[0].lParam, 50);  // step 1 of 2

    // A failure ends with 1, as every failed run does (it ended with 255 before).
    const ProgramRun broken = RunScanPrep({"-singleimage", "source=" + s_Capture.scene});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_EQ(broken.out, "Single Image Calibration Process\nLoading " + s_Capture.scene +
                              "\nError loading source image file.\nAborting\n");
    ASSERT_EQ(broken.messages.size(), 1u);
    EXPECT_EQ(broken.messages[0].message, WM_TASK_ERROR);
}

}  // namespace
