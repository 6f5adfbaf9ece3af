/*
 * Defines the tasks that run an outside program and turns their options into a task name and an
 * argument vector. Edit copies the task's values into a form, shows it through the host's dialogs
 * and copies them back only on acceptance, so cancelling leaves the task unchanged. GetExecutable
 * and GetArguments later work from those stored members. An orb500Process can also pass its
 * sources through a list file, in a temporary folder that it keeps until it is destroyed.
 * CreateTaskForSelection maps the chosen dialog ID to a new task.
 */
#include "TARVENprocessor/TaskKinds.h"

#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "TARVENprocessor/Settings.h"
#include "TARVENprocessor/TaskDialogs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The first two suffixes start with a blank because ScanTaskName appends them directly to the
// folder name. The orb500 suffix has none, since it can stand alone as the whole name and
// Orb500TaskName adds the blank itself.
const wchar_t* const kScanSuffix = L" (TARVENscan Data Pre-Process)";
const wchar_t* const kLumiraySuffix = L" (TARVENlumiray Pre-Process)";
const wchar_t* const kOrb500Suffix = L"(orbiScope 500)";

// Writes a new file that must not exist yet; a link planted at its name is refused.
bool WriteNewFile(const std::wstring& path, const std::string& text, std::wstring& error)
{
    const std::string target = platform::PathToUtf8(path);
    // O_EXCL makes the call fail if the name exists, mode 0600 limits the file to its owner, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = L"cannot create " + path + L": " + platform::Utf8ToWide(std::strerror(errno));
        return false;
    }
    size_t done = 0;
    // write may take only part of the data. If 4096 of 10000 bytes are taken, done becomes 4096
    // and the next call offers the remaining 5904. An interrupted call is repeated without moving
    // done.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too; otherwise the loop could repeat without progress.
        if (n <= 0) {
            error = L"cannot write " + path + L": " + platform::Utf8ToWide(std::strerror(errno));
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides as well. A
    // partly written file stays behind on errors; GetArguments deletes it before the next attempt.
    if (close(fd) != 0) {
        error = L"cannot write " + path + L": " + platform::Utf8ToWide(std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

// Names the task after the folder that holds the laser file: "/data/site1/Laser.tts" in mode 0
// gives "site1 (TARVENscan Data Pre-Process)". Every mode other than 1 gets the scan suffix.
std::wstring ScanTaskName(const std::wstring& laserFile, int32_t mode)
{
    const std::wstring folder = platform::FileNameOf(platform::FolderOf(laserFile));
    return folder + (mode == 1 ? kLumiraySuffix : kScanSuffix);
}

std::wstring Orb500TaskName(const std::vector<std::wstring>& sources)
{
    if (sources.empty())
        return kOrb500Suffix;
    // The range runs from the smallest to the largest full path, whatever the order of the
    // sources. A single file therefore appears on both sides of the dash.
    const auto [smallest, largest] = std::minmax_element(sources.begin(), sources.end());
    return platform::FileNameOf(*smallest) + L" - " + platform::FileNameOf(*largest) + L" " + kOrb500Suffix;
}

std::vector<std::wstring> ScanPrepArguments(const ScandataPreProcess& t)
{
    // Each key and its value form one argument, so no path can split or add arguments.
    std::vector<std::wstring> args;
    // The laser and gear arguments are passed even when empty, while calibration and project are
    // left out if they have no path.
    args.push_back(L"laser=" + t.m_LaserFile);
    args.push_back(L"gear=" + t.m_GearFile);
    if (!t.m_CalibrationFile.empty())
        args.push_back(L"calib=" + t.m_CalibrationFile);
    if (!t.m_ProjectFile.empty())
        args.push_back(L"tpp=" + t.m_ProjectFile);
    if (t.m_Colorize)
        args.push_back(L"colorize");
    if (t.m_SaltAndPepper)
        args.push_back(L"saltnpepper");
    if (t.m_MovingLeastSquares)
        args.push_back(L"mls");
    // For the outputs the flag decides, not the path: a file name kept from an earlier edit is not
    // passed while its flag is off.
    if (t.m_Panorama)
        args.push_back(L"pano=" + t.m_PanoramaFile);
    if (t.m_Export)
        args.push_back(L"exp=" + t.m_ExportFile);
    if (t.m_Remission)
        args.push_back(L"rem=" + t.m_RemissionFile);
    return args;
}

std::vector<std::wstring> ResolutionArguments(int32_t resolution)
{
    switch (resolution) {
    case 0: return {L"width=32000", L"height=16000"};
    case 1: return {L"width=24000", L"height=12000"};
    case 2: return {L"width=16000", L"height=8000"};
    case 3: return {L"width=8000", L"height=4000"};
    // Covers index 4 and every value outside the list, including the negative value of a
    // resolution that was not set.
    default: return {L"width=4000", L"height=2000"};
    }
}

// With a list folder the sources are passed as one list file, otherwise as one "f=" argument per
// file. Only the arguments are built here; the list file itself must be written by the caller.
std::vector<std::wstring> Orb500Arguments(const orb500Process& t, const std::wstring* listFolder)
{
    std::vector<std::wstring> args;
    if (!t.m_CalibrationFile.empty())
        args.push_back(L"tmc=" + t.m_CalibrationFile);
    if (!t.m_Template.empty())
        args.push_back(L"tpp=" + t.m_Template);
    if (t.m_Panorama)
        args.push_back(L"jpg=" + t.m_PanoramaFile);
    for (std::wstring& size : ResolutionArguments(t.m_Resolution))
        args.push_back(std::move(size));
    if (listFolder) {
        args.push_back(L"tmp=" + *listFolder);
        args.push_back(L"lf=" + platform::JoinPath(*listFolder, kOrb500ListName));
    } else {
        for (const std::wstring& source : t.m_SourceFiles)
            args.push_back(L"f=" + source);
    }
    return args;
}

std::string Orb500ListText(const std::vector<std::wstring>& sources)
{
    std::string text;
    // Every path, including the last, ends with CR LF and is written as UTF-8.
    for (const std::wstring& source : sources)
        text += platform::WideToUtf8(source) + "\r\n";
    return text;
}

ScandataPreProcess::ScandataPreProcess(TaskHost& host, int32_t mode) : Task(host), m_Mode(mode) {}
ScandataPreProcess::~ScandataPreProcess() = default;

std::wstring ScandataPreProcess::GetExecutable() { return L"ScanPrep"; }

// Cannot fail, so the error text is left unused.
bool ScandataPreProcess::GetArguments(std::vector<std::wstring>& arguments, std::wstring&)
{
    arguments = ScanPrepArguments(*this);
    return true;
}

bool ScandataPreProcess::Edit()
{
    if (!m_Host.dialogs)
        return false;
    if (m_Mode == 0) {
        ScanPreProcessForm form(m_Host.settings);
        form.laser = m_LaserFile;
        form.gear = m_GearFile;
        form.project = m_ProjectFile;
        form.exportCloud = m_Export;
        form.exportFile = m_ExportFile;
        form.remission = m_Remission;
        form.remissionFile = m_RemissionFile;
        form.panorama = m_Panorama;
        form.panoramaFile = m_PanoramaFile;
        form.filter = m_SaltAndPepper;
        form.colorize = m_Colorize;
        // The form already holds the calibration remembered in the settings. It is replaced only
        // if the task has its own, so a new task starts with the last one accepted.
        if (!m_CalibrationFile.empty())
            form.calibration = m_CalibrationFile;
        if (!m_Host.dialogs->EditScanPreProcess(form))
            return false;
        m_LaserFile = form.laser;
        m_GearFile = form.gear;
        m_ProjectFile = form.project;
        m_Export = form.exportCloud;
        m_ExportFile = form.exportFile;
        m_Remission = form.remission;
        m_RemissionFile = form.remissionFile;
        m_Panorama = form.panorama;
        m_PanoramaFile = form.panoramaFile;
        m_SaltAndPepper = form.filter;
        m_Colorize = form.colorize;
        m_CalibrationFile = form.calibration;
        // The name follows the laser file, so it is built again after each accepted edit.
        m_Name = ScanTaskName(m_LaserFile, 0);
        return true;
    }
    if (m_Mode == 1) {
        LumirayPreProcessForm form;
        form.laser = m_LaserFile;
        form.gear = m_GearFile;
        form.exportCloud = m_Export;
        form.exportFile = m_ExportFile;
        form.remission = m_Remission;
        form.remissionFile = m_RemissionFile;
        if (!m_Host.dialogs->EditLumirayPreProcess(form))
            return false;
        m_LaserFile = form.laser;
        m_GearFile = form.gear;
        m_Export = form.exportCloud;
        m_ExportFile = form.exportFile;
        m_Remission = form.remission;
        m_RemissionFile = form.remissionFile;
        // ScanPrepArguments does not look at the mode, so values this form does not offer are
        // cleared here; otherwise an old calibration, project or panorama would still be passed to
        // the program.
        m_CalibrationFile.clear();
        m_ProjectFile.clear();
        m_PanoramaFile.clear();
        m_Colorize = false;
        m_Panorama = false;
        m_Name = ScanTaskName(m_LaserFile, 1);
        return true;
    }
    // A mode other than 0 or 1 has no dialog and counts as not edited.
    return false;
}

orb500Process::orb500Process(TaskHost& host) : Task(host) {}

orb500Process::~orb500Process()
{
    if (!m_ListFolder.empty()) {
        // The list file has to go first, because remove takes only an empty folder. The error_code
        // form keeps a failure from throwing out of the destructor.
        platform::DeleteFile(platform::JoinPath(m_ListFolder, kOrb500ListName));
        std::error_code ignored;
        std::filesystem::remove(platform::PathToUtf8(m_ListFolder), ignored);
    }
}

std::wstring orb500Process::GetExecutable()
{
    const std::wstring fallback = L"x64/orbiscope500_x64";
    // The program can be replaced through the settings; the fallback serves both a missing entry
    // and a host without settings.
    return m_Host.settings ? m_Host.settings->GetString(L"orb500", L"Program", fallback) : fallback;
}

bool orb500Process::GetArguments(std::vector<std::wstring>& arguments, std::wstring& error)
{
    // Without a temporary folder there is no place for a list file, so every source goes on the
    // command line.
    if (platform::TempFolder().empty()) {
        arguments = Orb500Arguments(*this, nullptr);
        return true;
    }
    // The list file lives in a folder of its own that only this user can enter, never at a
    // fixed name in the shared temporary folder.
    if (m_ListFolder.empty())
        m_ListFolder = platform::MakeTempFolder(L"orb500-");
    if (m_ListFolder.empty()) {
        error = L"cannot create a private folder in " + platform::TempFolder() + L" for the list file (" +
                platform::Utf8ToWide(std::strerror(errno)) + L")";
        return false;
    }
    const std::wstring listPath = platform::JoinPath(m_ListFolder, kOrb500ListName);
    // The folder is reused when the arguments are requested again, and WriteNewFile refuses an
    // existing name, so the list of the earlier call must be deleted first.
    platform::DeleteFile(listPath);
    if (!WriteNewFile(listPath, Orb500ListText(m_SourceFiles), error))
        return false;
    arguments = Orb500Arguments(*this, &m_ListFolder);
    return true;
}

bool orb500Process::Edit()
{
    if (!m_Host.dialogs)
        return false;
    Orb500ProcessForm form(m_Host.settings);
    if (!m_CalibrationFile.empty())
        form.calibration = m_CalibrationFile;
    if (!m_Template.empty())
        form.templatePath = m_Template;
    // A negative resolution means the task has none yet, so the form keeps the remembered one. The
    // same holds for an empty calibration or template path above.
    if (m_Resolution >= 0)
        form.resolution = m_Resolution;
    form.keepOriginal = m_KeepOriginal;
    form.keepIntermediate = m_KeepIntermediate;
    form.panorama = m_Panorama;
    form.panoramaFile = m_PanoramaFile;
    form.sources = m_SourceFiles;
    if (!m_Host.dialogs->EditOrb500Process(form))
        return false;
    m_SourceFiles = form.sources;
    m_CalibrationFile = form.calibration;
    m_Template = form.templatePath;
    m_Resolution = form.resolution;
    m_KeepOriginal = form.keepOriginal;
    m_KeepIntermediate = form.keepIntermediate;
    m_Panorama = form.panorama;
    m_PanoramaFile = form.panoramaFile;
    m_Name = Orb500TaskName(m_SourceFiles);
    return true;
}

// Returns a task made with new that is not kept here, so the caller must take charge of it. Any
// other ID, such as that of Cancel, gives null.
Task* CreateTaskForSelection(int selection, TaskHost& host)
{
    switch (selection) {
    case IDC_SELECT_SCAN: return new ScandataPreProcess(host, 0);
    case IDC_SELECT_LUMIRAY: return new ScandataPreProcess(host, 1);
    case IDC_SELECT_ORB500: return new orb500Process(host);
    default: return nullptr;
    }
}
