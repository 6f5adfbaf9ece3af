// The dialogs' logic without a window: the calibration and template lists of the
// TARVENmodular folder (calibration files written by hand), the remembered profile values,
// and the file choices of the "browse..." buttons.
#include "TARVENprocessor/TaskDialogs.h"

#include "Platform/Text.h"
#include "TARVENprocessor/Settings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

// An empty `edition` leaves the attribute out altogether instead of writing an empty one, so a
// test can cover a file that names no edition. The checksum is "0" whatever the content, so these
// tests do not cover a checksum computed from the text.
std::string Calibration(const std::string& edition, const std::string& meta)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_CALIB" +
           (edition.empty() ? std::string() : " edition=\"" + edition + "\"") + " checksum=\"0\">" + meta +
           "</TARVEN_CALIB>\n";
}

// Takes the day before the month, while the list's labels show the month first: Meta("1234", 3, 2,
// 2017) is 3 February and appears as 02/03/2017. An empty `serial` leaves out the whole device
// element.
std::string Meta(const std::string& serial, int day, int month, int year)
{
    return "<META revision=\"1\"><library_version major=\"1\" minor=\"0\"/><date day=\"" + std::to_string(day) +
           "\" month=\"" + std::to_string(month) + "\" year=\"" + std::to_string(year) + "\"/>" +
           (serial.empty() ? std::string() : "<device serial=\"" + serial + "\"/>") + "</META>";
}

// gtest builds a new fixture object for each test, so each one starts with its own folder and may
// not count on files left by another.
class DialogLogic : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT leaves only this lambda and SetUp goes on, but gtest then skips the test
        // body because a fatal failure was recorded.
        const auto write = [&](const std::string& name, const std::string& text) {
            ASSERT_TRUE(testsupport::WriteText(m_Dir.File(name), text));
        };
        write("dev1.tmc", Calibration("TARVENscan", Meta("1234", 3, 2, 2017)));
        write("head.tmc", Calibration("TARVENmetric", Meta("", 28, 12, 2019)));
        // With neither edition nor META there is nothing to build a label from, so the list falls
        // back to the file name.
        write("noedition.tmc", Calibration("", ""));
        // Has a serial and a date but no edition: its label keeps the separating space in front, "
        // 77 (01/01/2020)", which also sorts it first.
        write("anonymous.tmc", Calibration("", Meta("77", 1, 1, 2020)));
        write("broken.tmc", "<TARVEN_CALIB edition=\"TARVENscan\"><META");
        // The content would be a valid calibration, so only the extension can keep this file out
        // of the list.
        write("notes.txt", Calibration("TARVENscan", ""));
        write("b.tpp", "<PROJECT/>");
        write("A.tpp", "<PROJECT/>");
        // A folder whose name ends like a calibration file, to show that the name alone is not
        // enough to be listed.
        std::filesystem::create_directory(m_Dir.File("folder.tmc"));
        m_Folder = platform::Utf8ToWide(m_Dir.Path());
    }
    std::wstring Path(const char* name) const { return m_Dir.WFile(name); }

    testsupport::TempDir m_Dir;
    std::wstring m_Folder;
};

TEST_F(DialogLogic, CalibrationListLabelsAndOrder)
{
    // Ignoring case puts "noedition.tmc" before "TARVENmetric"; a plain character comparison would
    // put the capital T (84) before the small n (110).
    const std::vector<ListEntry> list = ListCalibrations(m_Folder);
    std::vector<std::wstring> labels, paths;
    for (const ListEntry& e : list) {
        labels.push_back(e.label);
        paths.push_back(e.path);
    }
    // Sorted by label without regard to case; the broken file, the folder and other
    // extensions are left out.
    EXPECT_EQ(labels, (std::vector<std::wstring>{L" 77 (01/01/2020)", L"noedition.tmc", L"TARVENmetric (12/28/2019)",
                                                 L"TARVENscan 1234 (02/03/2017)"}));
    // Each path must move with its label when the list is sorted, because the dialogs store a
    // selection as an index and turn it back into a path.
    EXPECT_EQ(paths, (std::vector<std::wstring>{Path("anonymous.tmc"), Path("noedition.tmc"), Path("head.tmc"),
                                                Path("dev1.tmc")}));
    EXPECT_TRUE(ListCalibrations(m_Folder + L"/missing").empty());
    EXPECT_TRUE(ListCalibrations(L"").empty());
}

TEST_F(DialogLogic, ScannerDialogSelectsAndRemembersTheCalibration)
{
    MemorySettings settings;
    settings.WriteString(L"PreProcess", L"InCalib", Path("head.tmc"));
    // The constructor already reads the remembered path; the index for it exists only after Open
    // has listed the folder.
    ScanPreProcessForm form(&settings);
    EXPECT_EQ(form.calibration, Path("head.tmc"));
    EXPECT_FALSE(form.filter || form.colorize || form.panorama || form.remission || form.exportCloud);
    form.Open(m_Folder);
    ASSERT_EQ(form.calibrations.size(), 4u);
    // head.tmc is third in the sorted list, after anonymous.tmc and noedition.tmc, hence index 2;
    // index 3 below is dev1.tmc.
    EXPECT_EQ(form.calibrationSelection, 2);
    form.calibrationSelection = 3;
    form.Accept();
    EXPECT_EQ(form.calibration, Path("dev1.tmc"));
    EXPECT_EQ(settings.GetString(L"PreProcess", L"InCalib", L""), Path("dev1.tmc"));

    // A remembered file that is gone: nothing is selected and OK keeps the remembered path.
    settings.WriteString(L"PreProcess", L"InCalib", Path("gone.tmc"));
    ScanPreProcessForm again(&settings);
    again.Open(m_Folder);
    EXPECT_EQ(again.calibrationSelection, -1);
    again.Accept();
    EXPECT_EQ(again.calibration, Path("gone.tmc"));
    EXPECT_EQ(settings.GetString(L"PreProcess", L"InCalib", L""), Path("gone.tmc"));

    // The comparison is exact.
    ScanPreProcessForm cased(nullptr);
    // Without settings the path is set directly. It differs from the listed dev1.tmc only in case,
    // and that is enough to leave nothing selected.
    cased.calibration = Path("DEV1.tmc");
    cased.Open(m_Folder);
    EXPECT_EQ(cased.calibrationSelection, -1);
}

TEST_F(DialogLogic, CameraHeadDialogListsAndProfile)
{
    // Without settings the form shows its built-in defaults, here resolution index 2.
    Orb500ProcessForm first(nullptr);
    EXPECT_EQ(first.resolution, 2);
    EXPECT_EQ(ResolutionEntries()[2], L"Normal (16000 x 8000)");
    EXPECT_TRUE(first.keepOriginal && first.keepIntermediate) << "both keep switches start on";
    EXPECT_FALSE(first.panorama);

    MemorySettings settings;
    settings.WriteString(L"orb500", L"InTPP", Path("b.tpp"));
    // A stored 0 must win over the default 2, so zero may not be treated as "no value".
    settings.WriteInt(L"orb500", L"InRes", 0);
    Orb500ProcessForm form(&settings);
    form.Open(m_Folder);
    ASSERT_EQ(form.templates.size(), 2u);
    EXPECT_EQ(form.templates[0].label, L"A.tpp");
    EXPECT_EQ(form.templates[1].label, L"b.tpp");
    EXPECT_EQ(form.templateSelection, 1);
    // No InCalib was stored for this dialog, so no calibration is preselected although the folder
    // holds four.
    EXPECT_EQ(form.calibrationSelection, -1);
    EXPECT_EQ(form.resolution, 0);

    // Filled beforehand so that replacing can be told from appending.
    form.sources = {L"/s/old.jpg"};
    form.ChooseSources({L"/s/2.jpg", L"/s/1.jpg"});
    EXPECT_EQ(form.sources, (std::vector<std::wstring>{L"/s/2.jpg", L"/s/1.jpg"})) << "replaced, in the chosen order";
    // Index 0 is anonymous.tmc in the calibration list and A.tpp in the template list; Accept
    // stores the paths of both, but the resolution as its index.
    form.calibrationSelection = 0;
    form.templateSelection = 0;
    form.resolution = 4;
    form.Accept();
    EXPECT_EQ(settings.GetString(L"orb500", L"InCalib", L""), Path("anonymous.tmc"));
    EXPECT_EQ(settings.GetString(L"orb500", L"InTPP", L""), Path("A.tpp"));
    EXPECT_EQ(settings.GetInt(L"orb500", L"InRes", -1), 4);
}

TEST_F(DialogLogic, CalibrationFolderIsInTheDocumentsFolder)
{
    const char* saved = std::getenv("XDG_DOCUMENTS_DIR");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string savedValue = saved ? saved : "";
    const std::string documents = m_Dir.File("My Documents");
    setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    EXPECT_EQ(CalibrationFolder(), platform::Utf8ToWide(documents + "/TARVENmodular"));
    // Nothing in the test creates this folder, so it can exist only because CalibrationFolder was
    // called just before; the two checks must stay in this order.
    EXPECT_TRUE(std::filesystem::is_directory(documents)) << "the documents folder is made when missing";
    // A variable that was not set is removed again, since setting it to an empty text would not be
    // the same state for later tests.
    if (saved)
        setenv("XDG_DOCUMENTS_DIR", savedValue.c_str(), 1);
    else
        unsetenv("XDG_DOCUMENTS_DIR");
}

TEST(DialogFiles, BrowseButtons)
{
    const auto find = [](DialogKind kind, int button) -> const FileChoice* {
        // The returned pointer is used after this loop ends, so BrowseChoices has to hand out a
        // list that outlives the call.
        for (const FileChoice& c : BrowseChoices(kind))
            if (c.button == button)
                return &c;
        return nullptr;
    };
    const FileChoice* laser = find(DialogKind::Scan, IDC_LASER_BROWSE);
    ASSERT_TRUE(laser);
    EXPECT_EQ(laser->edit, IDC_LASER_FILE);
    EXPECT_FALSE(laser->save);
    EXPECT_EQ(ToolkitWildcard(laser->filter),
              L"Tagged TARVENscan Binary(*.tts)|*Laser.tts|TARVENscan Laser Binary (*.bin)|*Laser.bin");
    // Output choices set their switch.
    for (DialogKind kind : {DialogKind::Scan, DialogKind::Lumiray, DialogKind::Orb500}) {
        for (const FileChoice& c : BrowseChoices(kind)) {
            if (c.save) {
                // The switch's control id must be the one directly before its edit field's id;
                // renumbering either of them alone breaks this. For the Lumiray export the switch
                // is IDC_EXPORT, so the edit field is IDC_EXPORT + 1.
                EXPECT_EQ(c.check, c.edit - 1) << c.button;
            }
        }
    }
    const FileChoice* cloud = find(DialogKind::Lumiray, IDC_EXPORT_BROWSE);
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->check, IDC_EXPORT);
    const std::wstring wildcard = ToolkitWildcard(cloud->filter);
    EXPECT_EQ(wildcard.find(L"xyz"), std::wstring::npos);
    EXPECT_NE(wildcard.find(L"Stanford Polygon (*.ply)|*.ply"), std::wstring::npos);
    // Descriptions and patterns alternate with '|' only between them; a trailing one would add an
    // empty part to the list.
    EXPECT_NE(wildcard.back(), L'|');
    EXPECT_EQ(ToolkitWildcard(find(DialogKind::Lumiray, IDC_GEAR_BROWSE)->filter),
              L"Tagged TARVENlumiray Binary(*.tts)|*Gear.tts");
    // A button without a file choice in this dialog gives null, which callers of `find` must
    // expect.
    EXPECT_EQ(find(DialogKind::Lumiray, IDC_PROJECT_BROWSE), nullptr);
    const FileChoice* sources = find(DialogKind::Orb500, IDC_SOURCE_BROWSE);
    ASSERT_TRUE(sources);
    EXPECT_TRUE(sources->multiple);
    EXPECT_EQ(ToolkitWildcard(sources->filter), L"Camera Image Tiles (*.jpg)|*.jpg");
    EXPECT_EQ(ToolkitWildcard(find(DialogKind::Orb500, IDC_PANORAMA_BROWSE)->filter),
              L"JPEG (*.jpg)|*.jpg|TIFF (*.tif)|*.tif");
}

}  // namespace
