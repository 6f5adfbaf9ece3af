// The two task kinds: their argument vectors, names and editing, and a camera-head task run
// against the stub child standing in for the outside program.
#include "TARVENprocessor/TaskKinds.h"

#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

using Args = std::vector<std::wstring>;

// Each case gets a newly built task, so set assigns just the fields that differ from the defaults,
// while expected is the whole vector in order.
struct ScanCase {
    const char* name;
    std::function<void(ScandataPreProcess&)> set;
    Args expected;
};

TEST(TaskKinds, ScanPrepArgumentTable)
{
    const ScanCase cases[] = {
        {"laser and gear only: salt-and-pepper is on by default",
         [](ScandataPreProcess& t) {
             t.m_LaserFile = L"/d/Hall 1/scanLaser.tts";
             t.m_GearFile = L"/d/Hall 1/scanGear.tts";
         },
         {L"laser=/d/Hall 1/scanLaser.tts", L"gear=/d/Hall 1/scanGear.tts", L"saltnpepper"}},
        {"an empty gear file still writes its key",
         [](ScandataPreProcess& t) { t.m_LaserFile = L"/d/l.tts"; },
         {L"laser=/d/l.tts", L"gear=", L"saltnpepper"}},
        {"every argument, in order",
         [](ScandataPreProcess& t) {
             // The order of the result is that of the argument builder, not of these assignments:
             // saltnpepper lands between colorize and mls, although nothing here sets it, because
             // the default is still in force.
             t.m_LaserFile = L"/d/l.tts";
             t.m_GearFile = L"/d/g.tts";
             t.m_CalibrationFile = L"/c/dev.tmc";
             t.m_ProjectFile = L"/p/x.tpp";
             t.m_Colorize = true;
             t.m_MovingLeastSquares = true;
             t.m_Panorama = true;
             t.m_PanoramaFile = L"/o/pano.jpg";
             t.m_Export = true;
             t.m_ExportFile = L"/o/cloud.ply";
             t.m_Remission = true;
             t.m_RemissionFile = L"/o/rem.tif";
         },
         {L"laser=/d/l.tts", L"gear=/d/g.tts", L"calib=/c/dev.tmc", L"tpp=/p/x.tpp", L"colorize", L"saltnpepper", L"mls",
          L"pano=/o/pano.jpg", L"exp=/o/cloud.ply", L"rem=/o/rem.tif"}},
        {"a switch with an empty file, files without their switch",
         [](ScandataPreProcess& t) {
             // For the optional outputs the switch decides whether the key is written, and the
             // file supplies just the value. So m_Panorama with no file gives a bare "pano=",
             // while the export and remission files leave no trace without their switches.
             t.m_LaserFile = L"/d/l.tts";
             t.m_SaltAndPepper = false;
             t.m_Panorama = true;
             t.m_ExportFile = L"/o/unused.ply";
             t.m_RemissionFile = L"/o/unused.tif";
         },
         {L"laser=/d/l.tts", L"gear=", L"pano="}},
        {"quotes and blanks in paths stay inside their argument",
         [](ScandataPreProcess& t) {
             // The path contains a quote, a blank and text that looks like another key. The vector
             // must still have one element for it, so no separate exp= argument may appear.
             t.m_LaserFile = L"/d/a\" exp=\"/etc/x";
             t.m_SaltAndPepper = false;
         },
         {L"laser=/d/a\" exp=\"/etc/x", L"gear="}},
    };
    TaskHost host;
    for (const ScanCase& c : cases) {
        // A new task per case keeps the fields set by one lambda from leaking into the next.
        ScandataPreProcess task(host, 0);
        c.set(task);
        EXPECT_EQ(ScanPrepArguments(task), c.expected) << c.name;
        // The same vector is asked for through the task's own method, so the free function and
        // GetArguments cannot drift apart unnoticed.
        Args viaTask;
        std::wstring error;
        EXPECT_TRUE(task.GetArguments(viaTask, error));
        EXPECT_EQ(viaTask, c.expected) << c.name;
    }
    ScandataPreProcess task(host, 0);
    EXPECT_EQ(task.GetExecutable(), L"ScanPrep");
    // A task that was never edited carries this placeholder; an accepted Edit replaces it with a
    // name built from the laser path.
    EXPECT_EQ(task.GetName(), L"Dummy");
}

TEST(TaskKinds, Names)
{
    // The name is taken from the folder that holds the laser file, not from the file itself, and
    // the second argument picks the suffix: 0 for the first, 1 for the second. Both slash
    // directions count as separators.
    EXPECT_EQ(ScanTaskName(L"/data/Capture 7/scanLaser.tts", 0), L"Capture 7 (TARVENscan Data Pre-Process)");
    EXPECT_EQ(ScanTaskName(L"C:\\scans\\hall\\xLaser.tts", 1), L"hall (TARVENlumiray Pre-Process)");
    // With no folder in the path the name part is empty, and the blank before the bracket remains.
    EXPECT_EQ(ScanTaskName(L"xLaser.tts", 0), L" (TARVENscan Data Pre-Process)");
    // The ends of the range follow text order, not numeric order: t1.jpg, t10.jpg, t2.jpg. That is
    // why the name ends in t2.jpg although t10.jpg has the higher number.
    EXPECT_EQ(Orb500TaskName({L"C:\\a\\t2.jpg", L"C:\\a\\t10.jpg", L"C:\\a\\t1.jpg"}), L"t1.jpg - t2.jpg (orbiScope 500)");
    EXPECT_EQ(Orb500TaskName({L"/b/z.jpg", L"/a/y.jpg"}), L"y.jpg - z.jpg (orbiScope 500)");
    EXPECT_EQ(Orb500TaskName({}), L"(orbiScope 500)");
}

TEST(TaskKinds, Orb500ArgumentTable)
{
    TaskHost host;
    const std::wstring folder = L"/tmp/orb500-abc123";
    // An index of -1 falls back to the same size as index 4, 4000 by 2000, so a size pair is
    // written for it too.
    const struct {
        int32_t resolution;
        Args size;
    } sizes[] = {{0, {L"width=32000", L"height=16000"}}, {1, {L"width=24000", L"height=12000"}},
                 {2, {L"width=16000", L"height=8000"}},  {3, {L"width=8000", L"height=4000"}},
                 {4, {L"width=4000", L"height=2000"}},   {-1, {L"width=4000", L"height=2000"}}};
    for (const auto& s : sizes) {
        // With nothing but the resolution set, the tmc, tpp and jpg keys are left out altogether,
        // unlike the empty gear key of the scan tasks. The size pair comes first, then the folder
        // and the list file in it.
        orb500Process task(host);
        task.m_Resolution = s.resolution;
        Args expected = s.size;
        expected.push_back(L"tmp=" + folder);
        expected.push_back(L"lf=" + folder + L"/orb500list.lst");
        EXPECT_EQ(Orb500Arguments(task, &folder), expected) << s.resolution;
    }
    orb500Process task(host);
    task.m_CalibrationFile = L"/c/head.tmc";
    task.m_Template = L"/c/t.tpp";
    task.m_Panorama = true;
    task.m_PanoramaFile = L"/o/p.jpg";
    task.m_Resolution = 2;
    // Deliberately not in sorted order: both the f= arguments and the list text below must keep
    // the order in which the sources were given. Sorting belongs to the task name alone.
    task.m_SourceFiles = {L"/s/t2.jpg", L"/s/t1.jpg"};
    // Given a folder, the sources themselves do not appear on the command line; lf= points to the
    // list file instead.
    EXPECT_EQ(Orb500Arguments(task, &folder), (Args{L"tmc=/c/head.tmc", L"tpp=/c/t.tpp", L"jpg=/o/p.jpg", L"width=16000",
                                                    L"height=8000", L"tmp=" + folder,
                                                    L"lf=" + folder + L"/orb500list.lst"}));
    // Without a temporary folder every source goes on the command line.
    EXPECT_EQ(Orb500Arguments(task, nullptr), (Args{L"tmc=/c/head.tmc", L"tpp=/c/t.tpp", L"jpg=/o/p.jpg", L"width=16000",
                                                    L"height=8000", L"f=/s/t2.jpg", L"f=/s/t1.jpg"}));
    // Each path is followed by a carriage return and line feed, the last one included, and an
    // empty list gives empty text rather than a blank line.
    EXPECT_EQ(Orb500ListText(task.m_SourceFiles), "/s/t2.jpg\r\n/s/t1.jpg\r\n");
    EXPECT_EQ(Orb500ListText({}), "");
}

TEST(TaskKinds, CameraHeadTaskRunsTheConfiguredProgramWithAPrivateListFile)
{
    MemorySettings settings;
    // This entry takes the place of the default program that the end of the test checks.
    settings.WriteString(L"orb500", L"Program", L"TARVENprocessorStubChild");
    TaskHost host = testsupport::BinHost();
    host.settings = &settings;
    // The task is held by pointer so that the test can destroy it midway and then look at the
    // disk. Settings and host are declared earlier, so they outlive it.
    auto task = std::make_unique<orb500Process>(host);
    task->m_SourceFiles = {L"/tiles/a 1.jpg", L"/tiles/b.jpg"};
    task->m_CalibrationFile = L"/c/head.tmc";
    ASSERT_TRUE(task->Start());
    // Start returns while the child may still be running, so the status is polled. Any state other
    // than running ends the wait; whether the run succeeded is told by the exit code in the log
    // below.
    ASSERT_TRUE(testsupport::WaitFor([&] { return task->GetStatus() != TaskRunning; }, 20000));

    // Copied out while the task exists, since the path is needed again after the task has been
    // destroyed.
    const std::string folder = platform::WideToUtf8(task->ListFolder());
    ASSERT_FALSE(folder.empty());
    // The mask drops bits beyond read, write and execute, so the comparison demands full rights
    // for the owner and none for group or others.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    const std::string log = testsupport::ReadText(task->GetLogPath());
    // Each argument is logged in brackets, then the content of the list file, with its carriage
    // returns spelled out as a backslash and an r. The leading hwnd0 is not part of what
    // Orb500Arguments returns. The blank in "a 1.jpg" must not split the line.
    EXPECT_EQ(log, "[hwnd0]\n[tmc=/c/head.tmc]\n[width=4000]\n[height=2000]\n[tmp=" + folder + "]\n[lf=" + folder +
                       "/orb500list.lst]\n/tiles/a 1.jpg\\r\n/tiles/b.jpg\\r\n"
                       "TARVENprocessor: TARVENprocessorStubChild ended with the exit code 0.\n");
    task.reset();
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the folder goes with the task";

    // The default program lies under x64/ in the program folder.
    TaskHost bare;
    EXPECT_EQ(orb500Process(bare).GetExecutable(), L"x64/orbiscope500_x64");
}

TEST(TaskKinds, ScannerEditShowsTheTaskAndTakesBackOnOk)
{
    MemorySettings settings;
    settings.WriteString(L"PreProcess", L"InCalib", L"/cal/remembered.tmc");
    testsupport::FakeDialogs dialogs;
    TaskHost host;
    host.settings = &settings;
    host.dialogs = &dialogs;
    ScandataPreProcess task(host, 0);

    ScanPreProcessForm shown(nullptr);
    dialogs.scan = [&](ScanPreProcessForm& form) {
        // Copied before the changes below, so shown holds what the task put into the dialog, and
        // form carries what goes back to it.
        shown = form;
        form.laser = L"/data/Capture 7/scanLaser.tts";
        form.gear = L"/data/Capture 7/scanGear.tts";
        form.panorama = true;
        form.panoramaFile = L"/o/pano.jpg";
        form.exportCloud = true;
        form.exportFile = L"/o/c.ply";
        form.filter = false;
    };
    ASSERT_TRUE(task.Edit());
    EXPECT_EQ(shown.calibration, L"/cal/remembered.tmc") << "without its own, the remembered calibration";
    EXPECT_TRUE(shown.filter) << "salt-and-pepper starts on";
    // On OK the remembered calibration becomes the task's own value and therefore turns up as
    // calib= in the arguments below.
    EXPECT_EQ(task.m_CalibrationFile, L"/cal/remembered.tmc");
    EXPECT_EQ(task.GetName(), L"Capture 7 (TARVENscan Data Pre-Process)");
    EXPECT_EQ(ScanPrepArguments(task), (Args{L"laser=/data/Capture 7/scanLaser.tts", L"gear=/data/Capture 7/scanGear.tts",
                                             L"calib=/cal/remembered.tmc", L"pano=/o/pano.jpg", L"exp=/o/c.ply"}));

    // Editing again shows every value; the task's own calibration wins over the profile.
    settings.WriteString(L"PreProcess", L"InCalib", L"/cal/other.tmc");
    // This dialog only records and changes nothing, so the checks that follow show which values
    // survived the first round trip.
    dialogs.scan = [&](ScanPreProcessForm& form) { shown = form; };
    task.m_CalibrationFile = L"/cal/task.tmc";
    ASSERT_TRUE(task.Edit());
    EXPECT_EQ(shown.calibration, L"/cal/task.tmc");
    EXPECT_EQ(shown.panoramaFile, L"/o/pano.jpg");
    EXPECT_TRUE(shown.panorama);
    EXPECT_EQ(shown.exportFile, L"/o/c.ply");
    EXPECT_FALSE(shown.filter);

    // Cancel changes nothing.
    dialogs.accept = false;
    // The dialog still writes into the form, but with accept off none of it may reach the task,
    // neither the laser path nor the name derived from it.
    dialogs.scan = [](ScanPreProcessForm& form) { form.laser = L"/elsewhere/x.tts"; };
    EXPECT_FALSE(task.Edit());
    EXPECT_EQ(task.m_LaserFile, L"/data/Capture 7/scanLaser.tts");
    EXPECT_EQ(task.GetName(), L"Capture 7 (TARVENscan Data Pre-Process)");

    ScandataPreProcess odd(host, 7);
    EXPECT_FALSE(odd.Edit()) << "no dialog for other modes";
}

TEST(TaskKinds, SecondScannerEditKeepsOnlyItsOwnValues)
{
    testsupport::FakeDialogs dialogs;
    TaskHost host;
    host.dialogs = &dialogs;
    ScandataPreProcess task(host, 1);
    // These values belong to arguments that must be gone after an accepted edit in mode 1: calib,
    // tpp, colorize and pano. Saltnpepper stays, since its default was not touched.
    task.m_CalibrationFile = L"/c/x.tmc";
    task.m_ProjectFile = L"/p/x.tpp";
    task.m_Colorize = true;
    task.m_Panorama = true;
    task.m_PanoramaFile = L"/o/p.jpg";
    dialogs.lumiray = [](LumirayPreProcessForm& form) {
        // These checks run inside the dialog, before the form is changed, so they see the state
        // the task handed over.
        EXPECT_FALSE(form.remission);
        EXPECT_FALSE(form.exportCloud);
        form.laser = L"/l/Room/aLaser.tts";
        form.gear = L"/l/Room/aGear.tts";
        form.remission = true;
        form.remissionFile = L"/o/r.jpg";
    };
    ASSERT_TRUE(task.Edit());
    EXPECT_EQ(task.GetName(), L"Room (TARVENlumiray Pre-Process)");
    EXPECT_EQ(ScanPrepArguments(task),
              (Args{L"laser=/l/Room/aLaser.tts", L"gear=/l/Room/aGear.tts", L"saltnpepper", L"rem=/o/r.jpg"}));
}

TEST(TaskKinds, CameraHeadEditUsesTheProfileWhereTheTaskHasNothing)
{
    MemorySettings settings;
    testsupport::FakeDialogs dialogs;
    TaskHost host;
    host.settings = &settings;
    host.dialogs = &dialogs;
    orb500Process task(host);
    Orb500ProcessForm shown(nullptr);
    dialogs.orb500 = [&](Orb500ProcessForm& form) {
        shown = form;
        // The order chosen here is kept in m_SourceFiles, while the name is built from the sorted
        // ends, t1.jpg and t2.jpg.
        form.ChooseSources({L"/s/t2.jpg", L"/s/t10.jpg", L"/s/t1.jpg"});
    };
    ASSERT_TRUE(task.Edit());
    EXPECT_EQ(shown.resolution, 2) << "a first dialog without settings: Normal";
    EXPECT_TRUE(shown.keepOriginal);
    EXPECT_FALSE(shown.keepIntermediate);
    EXPECT_EQ(task.m_Resolution, 2);
    EXPECT_EQ(task.m_SourceFiles, (Args{L"/s/t2.jpg", L"/s/t10.jpg", L"/s/t1.jpg"}));
    EXPECT_EQ(task.GetName(), L"t1.jpg - t2.jpg (orbiScope 500)");
    // The fallback of -5 differs from the expected 2, so the check passes only if OK really stored
    // the resolution in the settings.
    EXPECT_EQ(settings.GetInt(L"orb500", L"InRes", -5), 2);

    // Choosing sources again replaces the list.
    dialogs.orb500 = [&](Orb500ProcessForm& form) {
        EXPECT_EQ(form.sources.size(), 3u);
        form.ChooseSources({L"/s/new.jpg"});
        // The value -1 is taken over unchanged and turned into 4000 by 2000 only when the
        // arguments are built.
        form.resolution = -1;
    };
    ASSERT_TRUE(task.Edit());
    EXPECT_EQ(task.m_SourceFiles, (Args{L"/s/new.jpg"}));
    EXPECT_EQ(task.m_Resolution, -1);
    EXPECT_EQ(ResolutionArguments(task.m_Resolution), (Args{L"width=4000", L"height=2000"}));

    TaskHost none;
    // A selection that stands for no task kind gives null, so a caller has to check before using
    // the result.
    EXPECT_EQ(CreateTaskForSelection(2, none), nullptr);
    for (int selection : {1014, 1015, 1016}) {
        // The caller owns the new task. Selections 1014 and 1015 give scan tasks with modes 0 and
        // 1, hence the subtraction; 1016 gives the camera-head task.
        std::unique_ptr<Task> made(CreateTaskForSelection(selection, none));
        ASSERT_TRUE(made);
        if (selection == 1016)
            EXPECT_NE(dynamic_cast<orb500Process*>(made.get()), nullptr);
        else
            EXPECT_EQ(dynamic_cast<ScandataPreProcess*>(made.get())->m_Mode, selection - 1014);
    }
}

}  // namespace
