/*
 * Supplies the tests with scratch folders, point records, raw file access and a way to run outside
 * programs. The record builders stack on CartesianPoint, which fills a zeroed record that the
 * others then adjust. Failures come back as an empty path, an empty vector or false, so callers
 * have to check the results.
 */
#include "CloudTestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Platform/Process.h"
#include "Platform/Text.h"

TempFolder::TempFolder()
{
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy
    // of the pattern.
    std::string pattern = (std::filesystem::temp_directory_path() / "cloudtest-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()))
        m_Path = buffer.data();
}

TempFolder::~TempFolder()
{
    if (!m_Path.empty()) {
        // With an error code, remove_all reports a failed deletion there and does not throw a
        // filesystem error out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
}

std::wstring TempFolder::WideFile(const std::string& name) const
{
    return platform::Utf8ToWide(File(name));
}

_PointCloud_Point CartesianPoint(float x, float y, float z)
{
    _PointCloud_Point p;
    // Zeroing first gives the components not set below, intensity among them, a defined content.
    std::memset(&p, 0, sizeof p);
    p.size = sizeof p;
    p.system = CoordCartesian;
    SetPointComponentFloat(p.component[CompX], x);
    SetPointComponentFloat(p.component[CompY], y);
    SetPointComponentFloat(p.component[CompZ], z);
    return p;
}

_PointCloud_Point CartesianPointWithIntensity(float x, float y, float z, float intensity)
{
    _PointCloud_Point p = CartesianPoint(x, y, z);
    SetPointComponentFloat(p.component[CompIntensity], intensity);
    return p;
}

_PointCloud_Point PolarPoint(uint8_t system, float azimuth, float elevation, float range)
{
    // The polar values reuse the cartesian slots: azimuth goes to CompX, elevation to CompY and
    // range to CompZ. Only the system value set next tells the two kinds apart.
    _PointCloud_Point p = CartesianPoint(azimuth, elevation, range);
    p.system = system;
    return p;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    // A file that cannot be opened yields an empty vector, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

bool ToolExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

bool RunTool(const std::vector<std::string>& args, std::string& output)
{
    platform::Process process;
    platform::ProcessOptions options;
    if (!process.Start(args, options))
        return false;
    std::string errors;
    // Only exit code 0 counts as success. The tool's error text is collected but not passed on.
    int exitCode = -1;
    if (!process.ReadAllOutput(&output, &errors, &exitCode))
        return false;
    return exitCode == 0;
}
