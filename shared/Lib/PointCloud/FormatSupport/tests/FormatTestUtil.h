// Helpers of the exchange-format tests: whole clouds through the linked PointCloud_*
// functions, files as text, and the numpy oracle through /usr/bin/python3.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PointCloud/PointCloudInterface.h"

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
// folder and is loaded with each load flag; every 256th input that loads is copied (points,
// triangles, grid and transform) into a new cloud that is saved in each storage form.
// (Saving commits to disk, which is slow, hence the sampling.)
void FuzzLoad(const uint8_t* data, size_t size, const std::string& extension,
              const std::vector<int32_t>& loadFlags);
