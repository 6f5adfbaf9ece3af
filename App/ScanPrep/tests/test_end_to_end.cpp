// Runs the ScanPrep program on small synthetic captures and checks its console lines, its
// exit code and the task messages that a window endpoint receives.
#include "ScanPrep/Progress.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "Platform/Messages.h"
#include "Platform/Process.h"

#include <gtest/gtest.h>

#include <atomic>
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
    EXPECT_EQ(run.out, "ERROR: Opening Laser binary failed.\nAborting\n");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].message, WM_TASK_ERROR);
    EXPECT_EQ(run.messages[0].wParam, static_cast<uint64_t>(run.pid));
}

TEST_F(ScanPrepProgram, AStepThatIsNotAvailableFailsTheRun)
{
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "rem=" + s_Folder + "/remission.tif"});
    EXPECT_EQ(run.exitCode, 1);
    const auto lines = testsupport::Lines(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR: Writing the remission image is not available in this build.");
    EXPECT_EQ(lines.back(), "Aborting");
    ASSERT_GE(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[run.messages.size() - 2].lParam, 50);  // the recordings step done
    EXPECT_EQ(run.messages.back().message, WM_TASK_ERROR);
    for (const auto& m : run.messages)
        EXPECT_NE(m.message, WM_TASK_FINISHED);
}

TEST_F(ScanPrepProgram, SingleImageModeWins)
{
    // The source image cannot be loaded in this build: the mode fails, never passes.
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "-singleimage", "source=x.jpg", "eq=e.tif"});
    EXPECT_EQ(run.exitCode, 255);  // -1
    EXPECT_EQ(run.out, "Single Image Calibration Process\nLoading x.jpg\nERROR: Loading the source image is not "
                       "available in this build.\nAborting\n");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].message, WM_TASK_ERROR);
    EXPECT_EQ(run.messages[0].wParam, static_cast<uint64_t>(run.pid));
}

TEST_F(ScanPrepProgram, SingleImageModeWithoutSource)
{
    const ProgramRun run = RunScanPrep({"-singleimage", "calib=x.tmc"});
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.out, "Single Image Calibration Process\nNo source file specified.\n");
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

TEST_F(ScanPrepProgram, AProjectCannotBeLoadedInThisBuild)
{
    const ProgramRun run = RunScanPrep({"laser=" + s_Capture.laserTagged, "tpp=" + s_Folder + "/scan.tpp",
                                        "pano=" + s_Folder + "/pano.tif"});
    EXPECT_EQ(run.exitCode, 1);
    const auto lines = testsupport::Lines(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR: Loading a panorama project is not available in this build.");
    EXPECT_EQ(lines.back(), "Aborting");
    ASSERT_GE(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[run.messages.size() - 2].lParam, 33);  // one step of three done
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

}  // namespace
