// The two kinds of task: ScandataPreProcess runs ScanPrep on the recordings of a laser
// scanner; orb500Process runs the outside camera-head panorama program on camera tiles.
// Each keeps what its dialog collects, names itself after its inputs and turns its values
// into the child's argument vector.
#pragma once

#include "TARVENprocessor/Task.h"

#include <string>
#include <vector>

class ScandataPreProcess : public Task {
public:
    // mode 0: the scanner's dialog; 1: the second scanner's dialog.
    ScandataPreProcess(TaskHost& host, int32_t mode);
    ~ScandataPreProcess() override;

    bool Edit() override;
    std::wstring GetExecutable() override;  // "ScanPrep"
    bool GetArguments(std::vector<std::wstring>& arguments, std::wstring& error) override;

    int32_t m_Mode;
    std::wstring m_LaserFile, m_GearFile, m_CalibrationFile, m_ProjectFile;
    bool m_SaltAndPepper = true;
    bool m_MovingLeastSquares = false;
    bool m_Colorize = false;
    bool m_Export = false;
    std::wstring m_ExportFile;
    bool m_Remission = false;
    std::wstring m_RemissionFile;
    bool m_Panorama = false;
    std::wstring m_PanoramaFile;
};

class orb500Process : public Task {
public:
    explicit orb500Process(TaskHost& host);
    ~orb500Process() override;  // removes the private folder of the list file

    bool Edit() override;
    // The "orb500"/"Program" profile value; by default x64/orbiscope500_x64 in the program
    // folder.
    std::wstring GetExecutable() override;
    // Writes the list file into a new private folder (mode 0700) and names both.
    bool GetArguments(std::vector<std::wstring>& arguments, std::wstring& error) override;

    int32_t m_Resolution = -1;
    std::wstring m_CalibrationFile, m_Template;
    std::vector<std::wstring> m_SourceFiles;
    bool m_KeepOriginal = true;
    bool m_KeepIntermediate = false;
    bool m_Panorama = false;
    std::wstring m_PanoramaFile;

    const std::wstring& ListFolder() const { return m_ListFolder; }

private:
    std::wstring m_ListFolder;
};

// The arguments of a scanner task, in their fixed order.
std::vector<std::wstring> ScanPrepArguments(const ScandataPreProcess& task);
// The arguments of a camera-head task. With a list folder: "tmp=" the folder and "lf=" the
// list file in it; without one (no temporary folder): "f=" per source file.
std::vector<std::wstring> Orb500Arguments(const orb500Process& task, const std::wstring* listFolder);
// The size pair of a resolution index (any index outside 0..3 is the smallest).
std::vector<std::wstring> ResolutionArguments(int32_t resolution);
// The list file's content: one source path per line, each ended with CR LF.
std::string Orb500ListText(const std::vector<std::wstring>& sources);

// Names: "<folder of the laser file> (TARVENscan Data Pre-Process)" or "... (TARVENlumiray
// Pre-Process)"; "<first> - <last> (orbiScope 500)" by ordinal order of the source paths.
std::wstring ScanTaskName(const std::wstring& laserFile, int32_t mode);
std::wstring Orb500TaskName(const std::vector<std::wstring>& sources);

// The task a select-process result stands for (null for Cancel).
Task* CreateTaskForSelection(int selection, TaskHost& host);

inline constexpr const wchar_t* kOrb500ListName = L"orb500list.lst";
