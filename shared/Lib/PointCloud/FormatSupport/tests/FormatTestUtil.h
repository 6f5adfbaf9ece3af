// Helpers of the exchange-format tests: whole clouds through the linked PointCloud_*
// functions, files as text, and the numpy oracle through /usr/bin/python3.
#pragma once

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
