// Helpers of the ScanPrep tests: private temporary folders, captured standard output,
// files, the ScanPrep program with a notify window, and outside tools.
#pragma once

#include "Platform/Messages.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A folder made with mkdtemp, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// Runs fn with standard output going to a temporary file and returns what it printed.
std::string CaptureStdout(const std::function<void()>& fn);

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);

// Lines of a text (without the line ends).
std::vector<std::string> Lines(const std::string& text);
bool HasLine(const std::string& text, const std::string& line);

// Runs /usr/bin/python3 with a script; false when it is missing or fails. stdout is returned.
bool HavePython(bool needNumpy);
bool RunPython(const std::string& script, std::string& output);

// One run of the ScanPrep program (from the build's bin folder).
struct ProgramRun {
    int exitCode = -100;
    std::string out;  // standard output and error
    std::vector<platform::Message> messages;  // what the notify window received
    int pid = 0;
};

// Runs ScanPrep with the arguments, with "hwnd<n>" of a test window first when withWindow;
// the window drains its queue while the task runs, as the batch processor does.
// `program` replaces the bin folder's ScanPrep when it is not empty.
ProgramRun RunScanPrep(const std::vector<std::string>& args, bool withWindow = true, const std::string& program = {});

// Makes `folder` a program folder of its own: a copy of the bin folder's ScanPrep beside links
// to the bin folder's modules and libraries, leaving out the module file `without` ("" for
// none). Returns the program's path.
std::string ProgramFolder(const std::string& folder, const std::string& without);

// Runs an outside program by its argument vector (no shell) and collects its standard
// output. False when it cannot be started.
bool RunTool(const std::vector<std::string>& argv, std::string& output, int& exitCode);

// The number that follows `key` in a text (blanks skipped); -1 when the key is missing.
double NumberAfter(const std::string& text, const std::string& key);

// How far the points of a PLY cloud lie from the surfaces of a synthetic capture's scene,
// measured by the numpy oracle data/cloud_on_walls.py (mm; fractions within 6 and 12 mm).
struct WallDistances {
    long vertices = -1;
    double within6 = 0.0, within12 = 0.0, median = 1e9, p99 = 1e9, max = 1e9;
};
// False (the caller skips its test) without numpy.
bool MeasureWalls(const std::string& ply, const std::string& scene, WallDistances& out);

}  // namespace testsupport
