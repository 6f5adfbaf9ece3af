#include "FormatTestUtil.h"

#include <sstream>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "Platform/Numbers.h"

std::vector<_PointCloud_Point> AllPoints(CloudHandle* handle)
{
    std::vector<_PointCloud_Point> points(CountsOf(handle).points);
    for (size_t i = 0; i < points.size(); ++i)
        PointCloud_GetPoint(handle, int32_t(i), &points[i]);
    return points;
}

std::vector<TriangleRecord> AllTriangles(CloudHandle* handle)
{
    std::vector<TriangleRecord> triangles(CountsOf(handle).triangles);
    for (size_t i = 0; i < triangles.size(); ++i)
        PointCloud_GetTriangle(handle, int32_t(i), &triangles[i]);
    return triangles;
}

CloudCounts CountsOf(CloudHandle* handle)
{
    CloudCounts c{};
    PointCloud_GetMeta(handle, MetaCounts, sizeof c, &c);
    return c;
}

CloudPointTemplate TemplateOf(CloudHandle* handle)
{
    CloudPointTemplate t{};
    PointCloud_GetMeta(handle, MetaPointTemplate, sizeof t, &t);
    return t;
}

CloudGrid GridOf(CloudHandle* handle)
{
    CloudGrid g{};
    PointCloud_GetMeta(handle, MetaGrid, sizeof g, &g);
    return g;
}

std::string ReadText(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

bool WriteText(const std::string& path, const std::string& text)
{
    return WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool HaveNumpy()
{
    static const bool have = [] {
        if (!ToolExists("/usr/bin/python3"))
            return false;
        std::string out;
        return RunTool({"/usr/bin/python3", "-c", "import numpy"}, out);
    }();
    return have;
}

bool RunPython(const std::string& script, const std::vector<std::string>& args,
               std::string& out)
{
    std::vector<std::string> command = {"/usr/bin/python3", "-c", script};
    command.insert(command.end(), args.begin(), args.end());
    return RunTool(command, out);
}

std::vector<double> ParseNumbers(const std::string& text)
{
    std::vector<double> values;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        double v = 0;
        if (platform::ParseDouble(token, v))
            values.push_back(v);
    }
    return values;
}
