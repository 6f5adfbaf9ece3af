// The logic of the task dialogs, free of any window: the values each dialog edits, the
// calibration and template lists of the TARVENmodular folder, the profile values the dialogs
// remember, and the file choices of their "browse..." buttons. The window builds its dialogs
// over these forms; the task kinds fill a form, show it through TaskDialogs and take the
// values back on OK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ProfileSettings;

// Control and result ids of the dialogs.
enum TaskDialogId : int {
    IDC_SELECT_SCAN = 1014,     // select-process results
    IDC_SELECT_LUMIRAY = 1015,
    IDC_SELECT_ORB500 = 1016,
    IDC_CALIBRATION = 1001,
    IDC_TEMPLATE = 1002,        // camera-head dialog
    IDC_COLORIZE = 1002,        // scanner dialog
    IDC_FILTER = 1003,
    IDC_TUNE_GEOMETRY = 1005,
    IDC_RESAMPLE = 1006,
    IDC_RESAMPLE_LIST = 1008,
    IDC_HDR_LAYER = 1009,
    IDC_LDR_LAYER = 1010,
    IDC_ANTI_PATCHWORK = 1011,
    IDC_MODELER = 1012,
    IDC_MODELER_FILE = 1013,
    IDC_MODELER_BROWSE = 1014,
    IDC_PANORAMA = 1015,
    IDC_PANORAMA_FILE = 1016,
    IDC_PANORAMA_BROWSE = 1017,
    IDC_REMISSION = 1018,
    IDC_REMISSION_FILE = 1019,
    IDC_REMISSION_BROWSE = 1020,
    IDC_EXPORT = 1021,
    IDC_EXPORT_FILE = 1022,
    IDC_EXPORT_BROWSE = 1023,
    IDC_MESH = 1024,
    IDC_MESH_FILE = 1025,
    IDC_MESH_BROWSE = 1026,
    IDC_LASER_FILE = 1027,
    IDC_LASER_BROWSE = 1028,
    IDC_GEAR_FILE = 1029,
    IDC_GEAR_BROWSE = 1030,
    IDC_PROJECT_FILE = 1031,    // scanner dialog
    IDC_SOURCE_LIST = 1031,     // camera-head dialog
    IDC_PROJECT_BROWSE = 1032,
    IDC_RESOLUTION = 1033,
    IDC_KEEP_INTERMEDIATE = 1035,
    IDC_KEEP_ORIGINAL = 1038,
    IDC_SOURCE_BROWSE = 1039,
};

// One entry of a sorted drop-down list: what it shows and the full path it stands for.
struct ListEntry {
    std::wstring label;
    std::wstring path;
};

// <documents folder>/TARVENmodular; the documents folder is created when missing.
std::wstring CalibrationFolder();

// The label of a loaded calibration file: edition name, then " <serial>" when the META
// section has one, then " (mm/dd/yyyy)" when the label is not empty and there is a META
// section; an empty label becomes the bare file name.
std::wstring CalibrationLabel(const std::wstring& path);
// Every "*.tmc" file of the folder that loads, labelled as above, sorted by label (a file
// that does not load is left out; a missing folder gives an empty list).
std::vector<ListEntry> ListCalibrations(const std::wstring& folder);
// Every "*.tpp" file of the folder by its file name, sorted.
std::vector<ListEntry> ListTemplates(const std::wstring& folder);
// The index of the entry whose path equals `path` exactly; -1 when none does.
int FindEntryByPath(const std::vector<ListEntry>& entries, const std::wstring& path);

// A file dialog of a "browse..." button. Filters are in the "description|pattern|...||" form.
struct FileChoice {
    int button = 0;
    int edit = 0;        // the edit that receives the path
    int check = 0;       // the check box that is set after a choice (0: none)
    bool save = false;   // save dialog (else open)
    bool multiple = false;
    const wchar_t* defaultExtension = L"";
    const wchar_t* initialName = L"";
    const wchar_t* filter = L"";
};
enum class DialogKind { Scan, Lumiray, Orb500 };
// The browse buttons of a dialog, in control order.
const std::vector<FileChoice>& BrowseChoices(DialogKind kind);
// Converts a "description|pattern|...||" filter to the "description|pattern|..." form of
// the toolkit's file dialogs (the closing bars removed).
std::wstring ToolkitWildcard(const wchar_t* filter);

// The scanner task's dialog.
struct ScanPreProcessForm {
    explicit ScanPreProcessForm(ProfileSettings* settings);  // reads "PreProcess"/"InCalib"

    std::wstring calibration, laser, gear, project;
    bool filter = false, colorize = false;
    bool panorama = false, remission = false, exportCloud = false;
    std::wstring panoramaFile, remissionFile, exportFile;

    // Filled by Open: the calibration list and the entry of the current calibration.
    std::vector<ListEntry> calibrations;
    int calibrationSelection = -1;

    void Open(const std::wstring& calibrationFolder);
    // OK: the selected entry's path becomes the calibration (unchanged when none is
    // selected), which is remembered as "PreProcess"/"InCalib".
    void Accept();

private:
    ProfileSettings* m_Settings;
};

// The second scanner's task dialog (no profile values).
struct LumirayPreProcessForm {
    std::wstring laser, gear;
    bool remission = false, exportCloud = false;
    std::wstring remissionFile, exportFile;
};

// The camera-head task's dialog.
struct Orb500ProcessForm {
    // Reads "orb500"/"InCalib", "InTPP" and "InRes" (default 2).
    explicit Orb500ProcessForm(ProfileSettings* settings);

    std::wstring calibration, templatePath;
    std::vector<std::wstring> sources;
    int resolution = 2;
    bool keepOriginal = true, keepIntermediate = true, panorama = false;  // both keep switches start on
    std::wstring panoramaFile;

    std::vector<ListEntry> calibrations, templates;
    int calibrationSelection = -1, templateSelection = -1;

    void Open(const std::wstring& folder);
    // The files chosen with "browse..." replace the whole source list, in the given order.
    void ChooseSources(const std::vector<std::wstring>& files);
    // OK: calibration and template from the selected entries (unchanged when none is
    // selected); remembers "InCalib", "InRes" and "InTPP".
    void Accept();

private:
    ProfileSettings* m_Settings;
};

// The entries of the resolution list, index 0..4.
const std::vector<std::wstring>& ResolutionEntries();

// The dialogs as the window shows them. Each Edit shows its form modally and returns true
// on OK, with the form's values and Accept applied.
class TaskDialogs {
public:
    virtual ~TaskDialogs() = default;
    // IDC_SELECT_SCAN, IDC_SELECT_LUMIRAY, IDC_SELECT_ORB500, or anything else for Cancel.
    virtual int SelectProcess() = 0;
    virtual bool EditScanPreProcess(ScanPreProcessForm& form) = 0;
    virtual bool EditLumirayPreProcess(LumirayPreProcessForm& form) = 0;
    virtual bool EditOrb500Process(Orb500ProcessForm& form) = 0;
};
