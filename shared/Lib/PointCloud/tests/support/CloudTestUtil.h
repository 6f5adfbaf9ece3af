// Small helpers for the point cloud tests: a private temporary folder per test, point
// records, running an outside tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PointCloud/PointCloudRecords.h"

// A folder made with mkdtemp, removed with its content when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }
    std::wstring WideFile(const std::string& name) const;

private:
    std::string m_Path;
};

// A cartesian record with float coordinates (millimetres) and optional intensity.
_PointCloud_Point CartesianPoint(float x, float y, float z);
_PointCloud_Point CartesianPointWithIntensity(float x, float y, float z, float intensity);
// A polar record: system CoordPolarDegrees or CoordPolarRadians.
_PointCloud_Point PolarPoint(uint8_t system, float azimuth, float elevation, float range);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Runs a program (argument vector, no shell) and captures its standard output; false when it
// cannot run or exits nonzero.
bool RunTool(const std::vector<std::string>& args, std::string& output);
bool ToolExists(const std::string& path);
