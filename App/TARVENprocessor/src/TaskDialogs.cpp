/*
 * Holds the state behind the task dialogs: the file filters, the drop-down entries and the forms
 * that carry values in and out. A form's constructor reads the remembered values from the
 * settings, Open fills the lists and selects the entry whose path matches, and Accept turns the
 * selection back into a path and writes the settings. List entries pair a label with a full path,
 * so the user picks by label while the choice is kept by path. The settings pointer may be null;
 * then nothing is loaded or remembered.
 */
#include "TARVENprocessor/TaskDialogs.h"

#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "TARVENcalib/TarvenCalib.h"
#include "TARVENprocessor/Settings.h"

#include <algorithm>
#include <cwchar>
#include <memory>

namespace {

// Filter strings are label and pattern pairs separated by '|' and closed by "||"; ToolkitWildcard
// strips that closing mark.
const wchar_t* const kImageFilter = L"JPEG (*.jpg)|*.jpg|TIFF (*.tif)|*.tif||";
// ".xyz" is not offered: no format module writes it, so such a task could only fail.
const wchar_t* const kCloudFilter =
    L"TARVEN PointCloud (*.tpc)|*.tpc|Textfile (*.asc)|*.asc|"
    L"Stanford Polygon (*.ply)|*.ply|Cyclone Pointcloud (*.pts)|*.pts|Cyclone Pointcloud (*.ptx)|*.ptx|"
    L"LupoScan (*.ptb)|*.ptb||";

// The order of a sorted drop-down list: labels without regard to case.
void SortEntries(std::vector<ListEntry>& entries)
{
    // The sort is stable, so entries with equal labels, such as two calibrations with the same
    // edition, serial and date, keep the order of the folder listing.
    std::stable_sort(entries.begin(), entries.end(), [](const ListEntry& a, const ListEntry& b) {
        return platform::CompareNoCase(a.label, b.label) < 0;
    });
}

std::vector<platform::FolderEntry> FilesOf(const std::wstring& folder, const wchar_t* pattern)
{
    std::vector<platform::FolderEntry> entries;
    // A folder that cannot be listed looks the same to the callers as one without matching files.
    if (!platform::ListFolder(folder, pattern, entries))
        return {};
    // The pattern also matches folder names, so a folder called "old.tmc" has to be dropped here.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const platform::FolderEntry& e) { return e.isFolder; }),
                  entries.end());
    return entries;
}

}  // namespace

std::wstring CalibrationFolder()
{
    const std::wstring documents = platform::DocumentsFolder();
    if (documents.empty())
        return {};
    // This creates the documents folder but not TARVENmodular below it, so the returned path may
    // not exist yet. An empty result means that no documents folder is known.
    platform::CreateFolders(documents);
    return platform::JoinPath(documents, L"TARVENmodular");
}

// Builds the label from edition, serial and date: edition "Pro", serial "123" and 7 March 2015
// give "Pro 123 (03/07/2015)", month first. An empty result means the file could not be loaded.
std::wstring CalibrationLabel(const std::wstring& path)
{
    std::unique_ptr<CTarvenCalib> calib(CTarvenCalib::LoadCalibration(path.c_str()));
    if (!calib)
        return {};
    std::wstring label;
    if (const wchar_t* edition = calib->GetEditionName())
        label = edition;
    // The cast gives null both for a missing section and for one of another class, so meta needs a
    // check before each use. It is not deleted here, unlike calib, which the unique_ptr frees.
    auto* meta = dynamic_cast<CSectionMeta*>(calib->GetSectionByName(CSectionMeta::GetStaticNameW(), 1));
    if (meta && meta->GetDeviceSerial())
        label += std::wstring(L" ") + meta->GetDeviceSerial();
    // The date alone does not identify a calibration. With neither edition nor serial the label
    // stays empty here, so that the file name is used below.
    if (!label.empty() && meta) {
        wchar_t date[64];
        std::swprintf(date, 64, L" (%02d/%02d/%04d)", meta->m_Month, meta->m_Day, meta->m_Year);
        label += date;
    }
    if (label.empty())
        label = platform::FileNameOf(path);
    return label;
}

std::vector<ListEntry> ListCalibrations(const std::wstring& folder)
{
    std::vector<ListEntry> list;
    if (folder.empty())
        return list;
    // Each calibration file is loaded just to get its label, so the cost of opening a dialog grows
    // with the folder.
    for (const platform::FolderEntry& e : FilesOf(folder, L"*.tmc")) {
        const std::wstring path = platform::JoinPath(folder, e.name);
        std::wstring label = CalibrationLabel(path);
        // Files that could not be loaded have no label and are left out, so they cannot be
        // selected.
        if (!label.empty())
            list.push_back({std::move(label), path});
    }
    SortEntries(list);
    return list;
}

std::vector<ListEntry> ListTemplates(const std::wstring& folder)
{
    std::vector<ListEntry> list;
    if (folder.empty())
        return list;
    // Templates are not opened; the file name itself is the label.
    for (const platform::FolderEntry& e : FilesOf(folder, L"*.tpp"))
        list.push_back({e.name, platform::JoinPath(folder, e.name)});
    SortEntries(list);
    return list;
}

// Compares paths exactly, including case, and returns the first match. The result -1 stands for no
// selection, which the Accept methods take as "keep the current path".
int FindEntryByPath(const std::vector<ListEntry>& entries, const std::wstring& path)
{
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].path == path)
            return static_cast<int>(i);
    return -1;
}

const std::vector<FileChoice>& BrowseChoices(DialogKind kind)
{
    static const std::vector<FileChoice> scan = {
        {IDC_LASER_BROWSE, IDC_LASER_FILE, 0, false, false, L"tts", L"*Laser.tts",
         L"Tagged TARVENscan Binary(*.tts)|*Laser.tts|TARVENscan Laser Binary (*.bin)|*Laser.bin||"},
        {IDC_GEAR_BROWSE, IDC_GEAR_FILE, 0, false, false, L"tts", L"*Gear.tts",
         L"Tagged TARVENscan Binary(*.tts)|*Gear.tts|TARVENscan Gear Binary (*.bin)|*Gear.bin||"},
        {IDC_PROJECT_BROWSE, IDC_PROJECT_FILE, 0, false, false, L"tmr", L"*.tmr",
         L"TARVENmetric (*.tmr)|*.tmr|TARVENpreview (*.tpp)|*.tpp||"},
        {IDC_PANORAMA_BROWSE, IDC_PANORAMA_FILE, IDC_PANORAMA, true, false, L"", L"", kImageFilter},
        {IDC_REMISSION_BROWSE, IDC_REMISSION_FILE, IDC_REMISSION, true, false, L"", L"", kImageFilter},
        {IDC_EXPORT_BROWSE, IDC_EXPORT_FILE, IDC_EXPORT, true, false, L"", L"", kCloudFilter},
    };
    // There are no project or panorama rows here, in step with ScandataPreProcess::Edit, which
    // clears those values for this kind.
    static const std::vector<FileChoice> lumiray = {
        {IDC_LASER_BROWSE, IDC_LASER_FILE, 0, false, false, L"tts", L"*Laser.tts",
         L"Tagged TARVENlumiray Binary(*.tts)|*Laser.tts||"},
        {IDC_GEAR_BROWSE, IDC_GEAR_FILE, 0, false, false, L"tts", L"*Gear.tts",
         L"Tagged TARVENlumiray Binary(*.tts)|*Gear.tts||"},
        {IDC_REMISSION_BROWSE, IDC_REMISSION_FILE, IDC_REMISSION, true, false, L"", L"", kImageFilter},
        {IDC_EXPORT_BROWSE, IDC_EXPORT_FILE, IDC_EXPORT, true, false, L"", L"", kCloudFilter},
    };
    static const std::vector<FileChoice> orb500 = {
        {IDC_SOURCE_BROWSE, IDC_SOURCE_LIST, 0, false, true, L"jpg", L"*.jpg", L"Camera Image Tiles (*.jpg)|*.jpg||"},
        {IDC_PANORAMA_BROWSE, IDC_PANORAMA_FILE, IDC_PANORAMA, true, false, L"", L"", kImageFilter},
    };
    switch (kind) {
    case DialogKind::Scan: return scan;
    case DialogKind::Lumiray: return lumiray;
    // Any kind other than Scan and Lumiray gets the orb500 rows, so a new DialogKind needs its own
    // case.
    default: return orb500;
    }
}

// Turns "A|*.a||" into "A|*.a"; a null filter gives an empty string.
std::wstring ToolkitWildcard(const wchar_t* filter)
{
    std::wstring text = filter ? filter : L"";
    while (!text.empty() && text.back() == L'|')
        text.pop_back();
    return text;
}

ScanPreProcessForm::ScanPreProcessForm(ProfileSettings* settings) : m_Settings(settings)
{
    if (m_Settings)
        calibration = m_Settings->GetString(L"PreProcess", L"InCalib", L"");
}

void ScanPreProcessForm::Open(const std::wstring& calibrationFolder)
{
    calibrations = ListCalibrations(calibrationFolder);
    // The selection is derived from calibration, so that path must be set before Open is called.
    calibrationSelection = FindEntryByPath(calibrations, calibration);
}

void ScanPreProcessForm::Accept()
{
    // With no valid selection the path stays as it was, so a calibration outside the listed folder
    // survives Accept.
    if (calibrationSelection >= 0 && calibrationSelection < static_cast<int>(calibrations.size()))
        calibration = calibrations[static_cast<size_t>(calibrationSelection)].path;
    // The settings are written only here, so a dialog that is cancelled without Accept leaves the
    // remembered path alone.
    if (m_Settings)
        m_Settings->WriteString(L"PreProcess", L"InCalib", calibration);
}

Orb500ProcessForm::Orb500ProcessForm(ProfileSettings* settings) : m_Settings(settings)
{
    if (m_Settings) {
        calibration = m_Settings->GetString(L"orb500", L"InCalib", L"");
        templatePath = m_Settings->GetString(L"orb500", L"InTPP", L"");
        // The default 2 is an index into ResolutionEntries, "Normal (16000 x 8000)".
        resolution = m_Settings->GetInt(L"orb500", L"InRes", 2);
    }
}

void Orb500ProcessForm::Open(const std::wstring& folder)
{
    // One folder supplies both lists: calibrations by *.tmc and templates by *.tpp.
    calibrations = ListCalibrations(folder);
    calibrationSelection = FindEntryByPath(calibrations, calibration);
    templates = ListTemplates(folder);
    templateSelection = FindEntryByPath(templates, templatePath);
}

void Orb500ProcessForm::ChooseSources(const std::vector<std::wstring>& files)
{
    // A new choice replaces the earlier files; it does not add to them.
    sources = files;
}

void Orb500ProcessForm::Accept()
{
    if (calibrationSelection >= 0 && calibrationSelection < static_cast<int>(calibrations.size()))
        calibration = calibrations[static_cast<size_t>(calibrationSelection)].path;
    if (templateSelection >= 0 && templateSelection < static_cast<int>(templates.size()))
        templatePath = templates[static_cast<size_t>(templateSelection)].path;
    if (m_Settings) {
        m_Settings->WriteString(L"orb500", L"InCalib", calibration);
        m_Settings->WriteInt(L"orb500", L"InRes", resolution);
        m_Settings->WriteString(L"orb500", L"InTPP", templatePath);
    }
}

// The index of an entry is the resolution value that is stored and later passed to
// ResolutionArguments, so both must keep the same order: index 1 is "Fine" here and width=24000
// there.
const std::vector<std::wstring>& ResolutionEntries()
{
    static const std::vector<std::wstring> entries = {
        L"Super Fine (32000 x 16000)", L"Fine (24000 x 12000)", L"Normal (16000 x 8000)",
        L"Small (8000 x 4000)", L"Tiny (4000 x 2000)"};
    return entries;
}
