// Helpers of the exchange-format tests: whole clouds through the linked PointCloud_*
// functions, files as text, and the numpy oracle through /usr/bin/python3.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CloudTestUtil.h"
#include "PointCloud/PointCloudInterface.h"

// A test of one format module (linked into the test): its own temporary folder and the
// usual steps on files in it.
class CloudFileTest : public ::testing::Test {
protected:
    // A new cloud (not opened); expected to succeed.
    CloudHandle* Create(const std::string& name);
    // Opens an existing file; null when the module refuses it.
    CloudHandle* Open(const std::string& name, int32_t loadFlag = 0);
    // Writes the text as the file and opens it.
    CloudHandle* LoadText(const std::string& name, const std::string& text, int32_t loadFlag = 0);
    // Saves (expected to succeed and to clear the modified state), closes the handle and
    // returns the file's bytes as text.
    std::string SaveText(CloudHandle* handle, const std::string& name, int32_t saveFlag = 0);
    void SetGrid(CloudHandle* handle, uint32_t columns, uint32_t rows, uint8_t code);
    void SetStorage(CloudHandle* handle, uint8_t storage);
    // The texts of PointCloud_FileFormat, with the lengths asked for with null buffers.
    void ExpectFileFormat(const std::wstring& description, const std::wstring& extension);
    // Loads the text as the file `name` (load flag 1) and checks that it loads with so many
    // points, or is refused.
    void ExpectLoad(const std::string& name, const std::string& text, bool loads,
                    uint32_t points);

    TempFolder dir;
};

// A file that loads (with so many points) or is refused; for tables of files.
struct LoadCase {
    const char* name;
    std::string text;
    bool loads;
    uint32_t points;
};
std::string LoadCaseName(const ::testing::TestParamInfo<LoadCase>& info);

// Points and triangles of a handle, in index order.
std::vector<_PointCloud_Point> AllPoints(CloudHandle* handle);
std::vector<TriangleRecord> AllTriangles(CloudHandle* handle);
CloudCounts CountsOf(CloudHandle* handle);
CloudPointTemplate TemplateOf(CloudHandle* handle);
CloudGrid GridOf(CloudHandle* handle);

std::string ReadText(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);

// True when /usr/bin/python3 runs and imports numpy.
bool HaveNumpy();
// Runs a Python script with /usr/bin/python3 and its arguments; its standard output in out.
bool RunPython(const std::string& script, const std::vector<std::string>& args,
               std::string& out);
// Numbers printed one per blank-separated token.
std::vector<double> ParseNumbers(const std::string& text);

// The bytes of a file that this module saved: fill() puts points and meta items into a new
// cloud named "s.<extension>", which is then saved with the save flag.
std::vector<uint8_t> SavedFileBytes(const std::string& extension,
                                    const std::function<void(CloudHandle*)>& fill,
                                    int32_t saveFlag = 0);

// The body of a reader's fuzz target: the input becomes the file "f.<extension>" in a private
// folder and is loaded with each load flag; the first input that loads and every 256th input
// that loads after it is copied (up to 14,000 points, 256 triangles, grid and transform) into a
// new cloud that is saved in each storage form.
// (Saving commits to disk, which is slow, hence the sampling.)
void FuzzLoad(const uint8_t* data, size_t size, const std::string& extension,
              const std::vector<int32_t>& loadFlags);
