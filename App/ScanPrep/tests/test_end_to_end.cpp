// Runs the ScanPrep program on small synthetic captures and checks its console lines, its
// exit code and the task messages that a window endpoint receives.
#include "ScanPrep/Progress.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "Platform/Messages.h"
#include "Platform/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

namespace {

namespace sc = synthcapture;
using testsupport::ProgramRun;
using testsupport::RunScanPrep;

class ScanPrepProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new testsupport::TempDir;
        // The folder name holds "rem " and "exp ": keys inside paths must not count.
        s_Folder = s_Dir->Path() + "/Lorem ipsum exp mls";
        std::filesystem::create_directories(s_Folder);
        sc::Options o;
        o.profiles = 80;
        o.duplicateProfiles = {10};
        o.dropProfiles = {40};
        o.corruptProfiles = {60};
        std::string error;
        ASSERT_TRUE(sc::WriteCapture(o, s_Folder, "scan", s_Capture, error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }

    static void ExpectProgressThenFinished(const ProgramRun& run)
    {
        ASSERT_FALSE(run.messages.empty());
        int64_t last = -1;
        for (size_t i = 0; i + 1 < run.messages.size(); ++i) {
            const platform::Message& m = run.messages[i];
            EXPECT_EQ(m.message, WM_TASK_PROGRESS);
            EXPECT_EQ(m.wParam, static_cast<uint64_t>(run.pid));
            EXPECT_GE(m.lParam, last) << "progress must rise";
            EXPECT_LE(m.lParam, 100);
            last = m.lParam;
        }
        EXPECT_EQ(last, 100);
        EXPECT_EQ(run.messages.back().message, WM_TASK_FINISHED);
        EXPECT_EQ(run.messages.back().wParam, static_cast<uint64_t>(run.pid));
    }

    static testsupport::TempDir* s_Dir;
    static std::string s_Folder;
    static sc::Result s_Capture;
};

testsupport::TempDir* ScanPrepProgram::s_Dir = nullptr;
std::string ScanPrepProgram::s_Folder;
sc::Result ScanPrepProgram::s_Capture;

TEST_F(ScanPrepProgram, TaggedRecordingsWithGear)
{
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "gear=\"" + s_Capture.gearTagged + "\""});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::vector<std::string> lines = testsupport::Lines(run.out);
    const std::vector<std::string> expectedInOrder = {
        "Loading VORLAK TTS Laser binary",
        "80 profiles loaded",
        "Progress: 0.14",
        "Analyzing Laser profiles 1/4",
        "1 duplicates found",
        "Analyzing Laser profiles 2/4",
        "1 profiles corrupt",
        "Speed: 10.000Hz - 10.000Hz (Avg: 10.000Hz)",
        "Resolution: 2.000deg",
        "Analyzing Laser profiles 3/4",
        "Analyzing Laser profiles 4/4",
        // The corrupt profile, blanked in pass 2, leaves a gap too.
        "2 profiles dropped",
        "Progress: 0.29",
        "Analyzing Laser profiles 5/4",
        "Loading Gear binary",
        "Loading VORLAK TTS Gear binary",
        "Progress: 0.43",
        "Analyzing Gear data 1/5",
        "Analyzing Gear data 5/5",
        "Progress: 0.57",
        "Task successfully finished",
    };
    size_t at = 0;
    for (const std::string& want : expectedInOrder) {
        while (at < lines.size() && lines[at] != want)
            ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << run.out;
    }
    EXPECT_EQ(lines.back(), "Task successfully finished");
    ExpectProgressThenFinished(run);
}

TEST_F(ScanPrepProgram, RawLaserWithoutGear)
{
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserRaw, "tpcout=" + s_Folder + "/x.tpc"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Loading Laser binary")) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "80 profiles loaded"));
    EXPECT_TRUE(testsupport::HasLine(run.out, "No source Gear binary."));
    EXPECT_TRUE(testsupport::HasLine(run.out, "Assuming quadratic pixels..."));
    ExpectProgressThenFinished(run);
    // Two steps: the recordings step ends at 50 percent.
    bool half = false;
    for (const auto& m : run.messages)
        half |= m.message == WM_TASK_PROGRESS && m.lParam == 50;
    EXPECT_TRUE(half);
}

TEST_F(ScanPrepProgram, WithoutWindowTheRunIsTheSame)
{
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserRaw, "gear=" + s_Capture.gearRaw}, false);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Task successfully finished"));
}

TEST_F(ScanPrepProgram, AMissingLaserFileFails)
{
    const ProgramRun run = RunScanPrep({"laser=" + s_Folder + "/none.tts", "gear=" + s_Capture.gearTagged});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "WARNING: No output specified (exp, pano or rem): nothing will be written!\n"
                       "ERROR: Opening Laser binary failed: " + s_Folder + "/none.tts (it does not exist).\nAborting\n");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].message, WM_TASK_ERROR);
    EXPECT_EQ(run.messages[0].wParam, static_cast<uint64_t>(run.pid));
}

TEST_F(ScanPrepProgram, AFailingStepAbortsTheRun)
{
    // The remission image goes to a device that takes no byte: its write fails after the work.
    testsupport::TempDir dir;
    ASSERT_EQ(symlink("/dev/full", dir.File("remission.tif").c_str()), 0);
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "rem=" + dir.File("remission.tif")});
    EXPECT_EQ(run.exitCode, 1);
    const auto lines = testsupport::Lines(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "ERROR: Unable to write file: " + dir.File("remission.tif") + " (the disk is full).");
    EXPECT_EQ(lines.back(), "Aborting");
    ASSERT_GE(run.messages.size(), 2u);
    bool recordingsDone = false;  // the recordings step done, then the failing step
    for (const auto& m : run.messages)
        recordingsDone |= m.message == WM_TASK_PROGRESS && m.lParam == 50;
    EXPECT_TRUE(recordingsDone);
    EXPECT_GT(run.messages[run.messages.size() - 2].lParam, 50);
    EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
    for (const auto& m : run.messages)
        EXPECT_NE(m.message, WM_TASK_FINISHED);
}

TEST_F(ScanPrepProgram, SingleImageModeWins)
{
    // There is no such image: the mode fails, whatever else the command line asks for.
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "-singleimage", "source=x.jpg", "eq=e.tif"});
    EXPECT_EQ(run.exitCode, 1);  // as every failed run (the designed -1 was 255)
    EXPECT_EQ(run.out, "Single Image Calibration Process\nLoading x.jpg\nError loading source image file.\nAborting\n");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].message, WM_TASK_ERROR);
    EXPECT_EQ(run.messages[0].wParam, static_cast<uint64_t>(run.pid));
}

TEST_F(ScanPrepProgram, SingleImageModeWithoutSource)
{
    const ProgramRun run = RunScanPrep({"-singleimage", "calib=x.tmc"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "Single Image Calibration Process\nNo source file specified.\nAborting\n");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].message, WM_TASK_ERROR);
}

TEST_F(ScanPrepProgram, PanoramaWithoutProjectOnlyWarns)
{
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "pano=" + s_Folder + "/pano.tif"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const auto lines = testsupport::Lines(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "WARNING: No panorama project specified. No panorama Image to export!");
    EXPECT_EQ(lines.back(), "Task successfully finished");
    ExpectProgressThenFinished(run);
    bool half = false;
    for (const auto& m : run.messages)
        half |= m.message == WM_TASK_PROGRESS && m.lParam == 50;
    EXPECT_TRUE(half);
    EXPECT_FALSE(std::filesystem::exists(s_Folder + "/pano.tif"));
}

TEST_F(ScanPrepProgram, AMissingProjectFailsThePanoramaStep)
{
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + s_Folder + "/scan.tpp",
                                        "pano=" + s_Folder + "/pano.tif"});
    EXPECT_EQ(run.exitCode, 1);
    const auto lines = testsupport::Lines(run.out);
    ASSERT_GE(lines.size(), 2u);
    // The project step only says so, naming the file and that it is missing; the panorama
    // step fails because of that project.
    EXPECT_TRUE(testsupport::HasLine(
        run.out, "ERROR: Can't open file for reading: " + s_Folder + "/scan.tpp (it does not exist)."))
        << run.out;
    EXPECT_EQ(lines[lines.size() - 2],
              "ERROR: No panorama to render: the panorama project " + s_Folder + "/scan.tpp could not be loaded.");
    EXPECT_EQ(lines.back(), "Aborting");
    ASSERT_GE(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[run.messages.size() - 2].lParam, 66);  // two steps of three done
    EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
}

TEST_F(ScanPrepProgram, UpscaleCountsAStepAndSwitchesTheSurfaceFilterOff)
{
    // Two steps (recordings, "upscale"); nothing runs for "upscale", so the progress ends at
    // the recordings step's 50 percent and the task finishes.
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "mls", "upscale"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find("MLS-Filter"), std::string::npos) << run.out;
    EXPECT_TRUE(testsupport::HasLine(run.out, "Progress: 0.50")) << run.out;
    ASSERT_GE(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[run.messages.size() - 2].message, WM_TASK_PROGRESS);
    EXPECT_EQ(run.messages[run.messages.size() - 2].lParam, 50);
    EXPECT_EQ(run.messages.back().message, WM_TASK_FINISHED);
}

TEST_F(ScanPrepProgram, DamagedRecordingFails)
{
    auto bytes = testsupport::ReadBytes(s_Capture.laserTagged);
    bytes[bytes.size() / 2] ^= 0x40;
    const std::string damaged = s_Folder + "/damagedLaser.tts";
    ASSERT_TRUE(testsupport::WriteBytes(damaged, bytes));
    const ProgramRun run = RunScanPrep({"laser=" + damaged});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(testsupport::HasLine(run.out, "ERROR: Checksum mismatch (0x01)")) << run.out;
    EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
}

// ---- what an operator meets: full and unusable folders, runs that cannot give a result ----

// Sets an environment variable for the programs a test starts, until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_Name(name)
    {
        const char* old = getenv(name);
        m_Had = old != nullptr;
        if (old)
            m_Old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_Had)
            setenv(m_Name, m_Old.c_str(), 1);
        else
            unsetenv(m_Name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_Name;
    std::string m_Old;
    bool m_Had = false;
};

std::vector<std::string> ErrorLines(const std::string& out)
{
    std::vector<std::string> errors;
    for (const std::string& line : testsupport::Lines(out))
        if (line.rfind("ERROR: ", 0) == 0)
            errors.push_back(line);
    return errors;
}

// A run that ends with one error line: that line, then "Aborting", exit code 1, the error
// message last to the window.
void ExpectOneErrorThenAbort(const ProgramRun& run, const std::string& error)
{
    EXPECT_EQ(run.exitCode, 1) << run.out;
    const std::vector<std::string> lines = testsupport::Lines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[lines.size() - 2], error) << run.out;
    EXPECT_EQ(lines.back(), "Aborting");
    EXPECT_EQ(ErrorLines(run.out).size(), 1u) << run.out;
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
}

// The matrix and the recordings are swapped to the temporary folder. On a small one (a tmpfs
// where the test may mount one) the run says the folder is full, naming it, at whichever step
// the room runs out: loading the recording, the point matrix, the cloud of the export.
TEST_F(ScanPrepProgram, AFullTemporaryFolderIsSaidAndNamed)
{
    struct Case {
        const char* size;
        const char* stepLine;  // the last line of the step that runs out of room
    };
    const Case cases[] = {
        {"size=32k", "Loading VORLAK TTS Laser binary"},
        {"size=400k", "Computing Pointcloud"},
        {"size=1500k", "Exporting Pointcloud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        testsupport::TempDir dir;
        const std::string tmp = dir.File("tmp");
        std::filesystem::create_directory(tmp);
        if (mount("tmpfs", tmp.c_str(), "tmpfs", 0, c.size) != 0)
            GTEST_SKIP() << "no tmpfs mount permitted";
        struct Unmount {
            std::string at;
            ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
        } unmount{tmp};
        ScopedEnv env("TMPDIR", tmp);
        const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "exp=" + dir.File("cloud.ply")});
        ExpectOneErrorThenAbort(run, "ERROR: The temporary folder is full: " + tmp);
        const std::vector<std::string> lines = testsupport::Lines(run.out);
        if (lines.size() >= 3) {
            EXPECT_EQ(lines[lines.size() - 3], c.stepLine) << run.out;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.File("cloud.ply")));
    }
}

// Every way a run aborts prints its reason first: filters given a matrix too small for their
// window, and a matrix left empty (no profile lies within the gear data), which would
// otherwise be exported as a cloud of no points.
TEST_F(ScanPrepProgram, EveryAbortSaysWhy)
{
    struct Case {
        uint32_t profiles;
        std::vector<std::string> args;
        std::string error;
    };
    testsupport::TempDir dir;
    // Gear samples that start long after the last laser profile.
    std::vector<sc::GearSample> late;
    for (uint32_t i = 0; i < 20; ++i)
        late.push_back({40000 + 100 * i, 3.15 * i});
    std::vector<uint8_t> gear = {12, 0, 0, 0};
    const std::vector<uint8_t> records = sc::EncodeGearRecords(late);
    gear.insert(gear.end(), records.begin(), records.end());
    ASSERT_TRUE(testsupport::WriteBytes(dir.File("lateGear.bin"), gear));
    const Case cases[] = {
        {4, {"mls"}, "ERROR: The point matrix of 4 x 181 points is too small for the MLS-Filter (at least 5 x 5)."},
        {2, {"saltnpepper", "mls"},
         "ERROR: The point matrix of 2 x 181 points is too small for the SNP-Filter (at least 3 x 3)."},
        {40, {"gear=" + dir.File("lateGear.bin"), "exp=" + dir.File("empty.ply")},
         "ERROR: The point matrix is empty: no laser profile could be used."},
        {40, {"gear=" + dir.File("lateGear.bin"), "exp=" + dir.File("empty.ptx")},
         "ERROR: The point matrix is empty: no laser profile could be used."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + " " + c.args.back());
        sc::Options o;
        o.profiles = c.profiles;
        o.laserTimerStart = 100;  // the laser timer does not wrap: the late gear stays late
        o.writeTagged = o.writeCalibration = o.writeScene = false;
        sc::Result capture;
        std::string error;
        ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "p" + std::to_string(c.profiles), capture, error)) << error;
        std::vector<std::string> args = {"laser=" + capture.laserRaw};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun run = RunScanPrep(args);
        ExpectOneErrorThenAbort(run, c.error);
        EXPECT_FALSE(std::filesystem::exists(dir.File("empty.ply")));
        EXPECT_FALSE(std::filesystem::exists(dir.File("empty.ptx")));
    }
}

// A target that cannot be written is refused before the recordings are read, with the error
// of the writing step, the file and the reason; a folder given as the laser recording is named
// as a folder.
TEST_F(ScanPrepProgram, UnusableFilesAreFoundBeforeTheWork)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::WriteBytes(dir.File("file"), {1}));
    std::filesystem::create_directory(dir.File("folder.ply"));
    const struct {
        std::string argument, file, reason;
    } cases[] = {
        {"exp=", dir.File("missing/cloud.ply"), "the folder " + dir.File("missing") + " does not exist"},
        {"exp=", dir.File("folder.ply"), "it is a folder"},
        {"exp=", dir.File("file/cloud.ply"), dir.File("file") + " is not a folder"},
        {"rem=", dir.File("missing/rem.tif"), "the folder " + dir.File("missing") + " does not exist"},
        {"pano=", dir.File("file/pano"), dir.File("file") + " is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument + c.file);
        const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, c.argument + c.file});
        EXPECT_EQ(run.exitCode, 1);
        // The panorama without an extension is its TIFF file.
        const std::string file = c.argument == "pano=" ? c.file + ".tif" : c.file;
        EXPECT_EQ(run.out, "ERROR: Unable to write file: " + file + " (" + c.reason + ").\nAborting\n");
    }
    const ProgramRun run = RunScanPrep({"laser=" + dir.Path(), "exp=" + dir.File("cloud.ply")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "ERROR: Opening Laser binary failed: " + dir.Path() + " (it is a folder).\nAborting\n");
    EXPECT_EQ(std::filesystem::directory_iterator(dir.File("folder.ply")), std::filesystem::directory_iterator());
}

// A target on a read-only file system is refused before the work; one on a drive that fills
// while the cloud is written fails the write: both say which file and why (tmpfs mounts where
// the test may make them).
TEST_F(ScanPrepProgram, ReadOnlyAndFullDrivesAreSaidAsSuch)
{
    testsupport::TempDir dir;
    struct Case {
        unsigned long flags;
        const char* options;
        std::string target;  // the key and the file in the drive
        std::string reason;
        bool beforeTheWork;
    };
    const std::string mount = dir.File("drive");
    const Case cases[] = {
        {MS_RDONLY, "size=1m", "exp=cloud.ply", "the folder " + mount + " lies on a read-only file system", true},
        {0, "size=64k", "exp=cloud.ply", "the disk is full", false},
        {0, "size=8k", "rem=rem.tif", "the disk is full", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + ": " + c.reason);
        std::filesystem::create_directory(mount);
        if (::mount("tmpfs", mount.c_str(), "tmpfs", c.flags, c.options) != 0)
            GTEST_SKIP() << "no tmpfs mount permitted";
        struct Unmount {
            std::string at;
            ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
        } unmount{mount};
        const size_t key = c.target.find('=') + 1;
        const std::string target = mount + "/" + c.target.substr(key);
        const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, c.target.substr(0, key) + target});
        ExpectOneErrorThenAbort(run, "ERROR: Unable to write file: " + target + " (" + c.reason + ").");
        EXPECT_EQ(run.out.find("Computing Pointcloud") == std::string::npos, c.beforeTheWork) << run.out;
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// Files that cannot be used are named with the reason: which file, and whether it is missing,
// a folder, empty or no calibration file (the texts of the steps followed by both).
TEST_F(ScanPrepProgram, FailuresNameTheFileAndTheReason)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::WriteBytes(dir.File("empty.bin"), {}));
    ASSERT_TRUE(testsupport::WriteBytes(dir.File("word.bin"), {0x10, 0x27, 0, 0, 1, 2, 3}));
    ASSERT_TRUE(testsupport::WriteBytes(dir.File("bad.tmc"), {'<', 'x'}));
    const std::string laser = "laser=" + s_Capture.laserTagged;
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"laser=" + dir.File("none.bin")}, "ERROR: Opening Laser binary failed: " + dir.File("none.bin") +
                                                " (it does not exist)."},
        {{laser, "gear=" + dir.File("none.bin")},
         "ERROR: Opening Gear binary failed: " + dir.File("none.bin") + " (it does not exist)."},
        {{"laser=" + dir.File("empty.bin")},
         "ERROR: The laser recording holds no usable profile: " + dir.File("empty.bin") + " (the file is empty)."},
        {{"laser=" + dir.File("word.bin")},
         "ERROR: The laser recording holds no usable profile: " + dir.File("word.bin") +
             " (it ends before its first record of 10000 bytes)."},
        {{laser, "calib=" + dir.File("none.tmc")},
         "ERROR: Unable to load calibration: " + dir.File("none.tmc") + " (it does not exist)."},
        {{laser, "calib=" + dir.Path()}, "ERROR: Unable to load calibration: " + dir.Path() + " (it is a folder)."},
        {{laser, "calib=" + dir.File("bad.tmc")},
         "ERROR: Unable to load calibration: " + dir.File("bad.tmc") + " (it is not a calibration file)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ExpectOneErrorThenAbort(RunScanPrep(c.args), c.error);
    }
}

// What the run will not do is said first, and it goes on: words that are neither keys nor
// switches (a misspelt switch would otherwise be ignored without a word), and a run that
// names no output at all.
TEST_F(ScanPrepProgram, WhatTheRunWillNotDoIsSaidFirst)
{
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "MLS", "salt", "gear"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::vector<std::string> lines = testsupport::Lines(run.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "WARNING: Unknown argument ignored: MLS");
    EXPECT_EQ(lines[1], "WARNING: Unknown argument ignored: salt");
    EXPECT_EQ(lines[2], "WARNING: Unknown argument ignored: gear");  // a key without a value
    EXPECT_EQ(lines[3], "WARNING: No output specified (exp, pano or rem): nothing will be written!");
    EXPECT_EQ(run.out.find("MLS-Filter"), std::string::npos);
    EXPECT_EQ(lines.back(), "Task successfully finished");
    ExpectProgressThenFinished(run);

    // Every key and switch, keys with "=" or a blank: no warning.
    testsupport::TempDir dir;
    const ProgramRun quiet = RunScanPrep({"laser " + s_Capture.laserTagged, "gear=" + s_Capture.gearTagged,
                                          "saltnpepper", "mls", "aae", "ev=-3", "tpcout=x.tpc",
                                          "exp=" + dir.File("cloud.ply"), "rem=" + dir.File("rem.tif")});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.out;
    EXPECT_EQ(quiet.out.find("WARNING: Unknown"), std::string::npos) << quiet.out;
    EXPECT_EQ(quiet.out.find("WARNING: No output"), std::string::npos) << quiet.out;
}

// A named pipe given as the cloud file is written into, as any program writes into one: the
// reader gets the bytes a plain file would hold, and the pipe stays a pipe.
TEST_F(ScanPrepProgram, ANamedPipeAsTargetIsWrittenInto)
{
    testsupport::TempDir dir;
    const std::string pipe = dir.File("cloud.ply");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::atomic<bool> ended{false};
    std::string got;
    std::thread drain([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
            else if (n == 0 && ended)
                return;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "exp=" + pipe});
    ended = true;
    drain.join();
    close(reader);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    struct stat st {};
    ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const ProgramRun plain = RunScanPrep({"laser=" + s_Capture.laserTagged, "exp=" + dir.File("plain.ply")});
    ASSERT_EQ(plain.exitCode, 0) << plain.out;
    const std::vector<uint8_t> file = testsupport::ReadBytes(dir.File("plain.ply"));
    EXPECT_GT(file.size(), 100000u);
    EXPECT_TRUE(got == std::string(file.begin(), file.end()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 2);
}

// SIGTERM or SIGINT while the cloud is written: the hidden temporary file beside the target
// goes, the program ends by the signal. The program is stopped while the temporary file is
// there, so the signal meets the write under way.
TEST_F(ScanPrepProgram, ASignalWhileWritingLeavesNoTemporaryFile)
{
    testsupport::TempDir dir;
    sc::Options o;
    o.profiles = 300;
    o.dirStep16 = 8;  // 721 points per profile: a write that lasts
    o.writeTagged = o.writeCalibration = o.writeScene = false;
    sc::Result capture;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "big", capture, error)) << error;
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);
    auto hidden = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(out))
            if (e.path().filename().string().rfind(".cloud.asc.", 0) == 0)
                names.push_back(e.path().filename());
        return names;
    };
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        platform::Process process;
        ASSERT_TRUE(process.Start({std::string(TARVEN_BIN_DIR) + "/ScanPrep", "laser=" + capture.laserRaw,
                                   "exp=" + out + "/cloud.asc"}));
        std::string lines;
        bool stopped = false;
        while (!stopped && process.IsRunning()) {
            process.ReadStdout(lines);
            if (lines.find("Writing out") != std::string::npos && !hidden().empty()) {
                ASSERT_EQ(kill(process.Pid(), SIGSTOP), 0);
                // Stopped: the write is still under way when its file is still there.
                stopped = !hidden().empty();
                if (!stopped)
                    kill(process.Pid(), SIGCONT);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        ASSERT_TRUE(stopped) << "the write ended before it could be stopped\n" << lines;
        ASSERT_EQ(kill(process.Pid(), signal), 0);
        ASSERT_EQ(kill(process.Pid(), SIGCONT), 0);
        int code = 0;
        ASSERT_TRUE(process.Wait(20000, &code));
        EXPECT_EQ(code, 128 + signal);
        EXPECT_TRUE(hidden().empty());
    }
}

}  // namespace
