/*
 * Drives the linked format module through the PointCloud_* functions for its tests and its fuzz
 * target. Test steps write a file or create a cloud in the fixture's folder, act on the handle,
 * close it and read the file back as bytes. A handle is tied to its file name when it is
 * initialised, since saving takes no path. The free functions copy a handle's records and meta
 * items into plain values for comparison, or run Python as an independent check. FuzzLoad keeps
 * its folder and counter across calls, so calls must not overlap.
 */
#include "FormatTestUtil.h"

#include <algorithm>
#include <sstream>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "Platform/Numbers.h"

CloudHandle* CloudFileTest::Create(const std::string& name)
{
    CloudHandle* h = PointCloud_Init(dir.WideFile(name).c_str(), false, false, 0, 0);
    // EXPECT rather than ASSERT, because ASSERT macros need a function returning void; after a
    // failure the caller still receives the null handle.
    EXPECT_NE(h, nullptr);
    return h;
}

CloudHandle* CloudFileTest::Open(const std::string& name, int32_t loadFlag)
{
    return PointCloud_Init(dir.WideFile(name).c_str(), true, false, loadFlag, 0);
}

CloudHandle* CloudFileTest::LoadText(const std::string& name, const std::string& text,
                                     int32_t loadFlag)
{
    WriteText(dir.File(name), text);
    return Open(name, loadFlag);
}

std::string CloudFileTest::SaveText(CloudHandle* handle, const std::string& name,
                                    int32_t saveFlag)
{
    // `name` must be the one the handle was initialised with, as it is used only to read the file
    // back. The handle is closed here, so the caller must not use it again.
    EXPECT_TRUE(PointCloud_Save(handle, false, saveFlag));
    EXPECT_FALSE(PointCloud_IsModified(handle));
    PointCloud_DeInit(handle);
    return ReadText(dir.File(name));
}

void CloudFileTest::SetGrid(CloudHandle* handle, uint32_t columns, uint32_t rows, uint8_t code)
{
    const CloudGrid g{columns, rows, 1, code};
    EXPECT_TRUE(PointCloud_SetMeta(handle, MetaGrid, &g, sizeof g));
}

void CloudFileTest::SetStorage(CloudHandle* handle, uint8_t storage)
{
    EXPECT_TRUE(PointCloud_SetMeta(handle, MetaStorage, &storage, 1));
}

void CloudFileTest::ExpectFileFormat(const std::wstring& description,
                                     const std::wstring& extension)
{
    uint32_t dl = 0, el = 0;
    PointCloud_FileFormat(nullptr, &dl, nullptr, &el);
    EXPECT_EQ(dl, description.size() + 1);
    EXPECT_EQ(el, extension.size() + 1);
    // The reported lengths include the terminator, so "ply" gives 4. The '?' fill makes characters
    // that were not written show up as a mismatch.
    std::vector<wchar_t> d(dl + 1, L'?'), e(el + 1, L'?');
    PointCloud_FileFormat(d.data(), &dl, e.data(), &el);
    EXPECT_EQ(std::wstring(d.data()), description);
    EXPECT_EQ(std::wstring(e.data()), extension);
    // A buffer one character short receives nothing.
    std::vector<wchar_t> small(description.size(), L'?');
    // One short because the terminator needs room too: a text of 19 characters needs 20, and 19 is
    // offered. The length passed in must also come back unchanged.
    uint32_t smallLength = uint32_t(description.size());
    PointCloud_FileFormat(small.data(), &smallLength, nullptr, nullptr);
    EXPECT_EQ(small[0], L'?');
    EXPECT_EQ(smallLength, description.size());
}

std::string LoadCaseName(const ::testing::TestParamInfo<LoadCase>& info)
{
    // GoogleTest builds the test's name from this, so within a table the names must be unique,
    // non-empty and made of ASCII letters, digits or underscores.
    return info.param.name;
}

void CloudFileTest::ExpectLoad(const std::string& name, const std::string& text, bool loads,
                               uint32_t points)
{
    CloudHandle* h = LoadText(name, text, 1);
    EXPECT_EQ(h != nullptr, loads);
    // Closes the handle even when the file was expected to be refused, since the failed check
    // above does not end the function.
    if (h) {
        EXPECT_EQ(CountsOf(h).points, points);
        PointCloud_DeInit(h);
    }
}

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
    // Zeroed first, so that if the call fills nothing the counts are 0 and AllPoints and
    // AllTriangles return empty vectors.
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
    // Built from a byte range, so zero bytes inside a binary body do not cut the text short.
    return std::string(bytes.begin(), bytes.end());
}

bool WriteText(const std::string& path, const std::string& text)
{
    return WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool HaveNumpy()
{
    // Worked out on the first call and kept for the life of the process, so Python is started at
    // most once for this check.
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
    // Python hands whatever follows the script to it as sys.argv[1] onwards; sys.argv[0] is "-c".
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
        // A token that does not parse is dropped without a placeholder, so later values move up;
        // callers that rely on positions should check the count too.
        if (platform::ParseDouble(token, v))
            values.push_back(v);
    }
    return values;
}

std::vector<uint8_t> SavedFileBytes(const std::string& extension,
                                    const std::function<void(CloudHandle*)>& fill,
                                    int32_t saveFlag)
{
    TempFolder dir;
    const std::wstring name = dir.WideFile("s." + extension);
    CloudHandle* h = PointCloud_Init(name.c_str(), false, false, 0, 0);
    if (!h)
        return {};
    // fill() must leave the handle open, because it is saved and closed here.
    fill(h);
    PointCloud_Save(h, false, saveFlag);
    PointCloud_DeInit(h);
    return ReadFileBytes(dir.File("s." + extension));
}

void FuzzLoad(const uint8_t* data, size_t size, const std::string& extension,
              const std::vector<int32_t>& loadFlags)
{
    static TempFolder folder;
    static unsigned inputs = 0;
    const std::string path = folder.File("f." + extension);
    if (!WriteFileBytes(path, std::vector<uint8_t>(data, data + size)))
        return;
    const std::wstring name = folder.WideFile("f." + extension);
    const std::wstring out = folder.WideFile("o." + extension);
    // Counts inputs written to disk, whether or not they load: 1 to 255 are only loaded, 256 is
    // also copied and saved, then 512 and so on. The choice holds for all load flags of that
    // input.
    const bool save = ++inputs % 256 == 0;
    for (int32_t loadFlag : loadFlags) {
        CloudHandle* h = PointCloud_Init(name.c_str(), true, false, loadFlag, 0);
        if (!h)
            continue;
        if (save) {
            // The points copied one by one, and again in one stretch (PointCloud_CopyPoints,
            // which may hand over a binary body's records undecoded): both copies must save
            // the same bytes.
            const std::wstring other = folder.WideFile("p." + extension);
            CloudHandle* copy = PointCloud_Init(out.c_str(), false, false, 0, 0);
            CloudHandle* stretch = PointCloud_Init(other.c_str(), false, false, 0, 0);
            const CloudCounts counts = CountsOf(h);
            _PointCloud_Point p;
            for (uint32_t i = 0; i < counts.points && i < 256; ++i)
                if (PointCloud_GetPoint(h, int32_t(i), &p))
                    PointCloud_SetPoint(copy, -1, p);
            // The limit must match the loop above, or the two copies would differ in length: 1000
            // points give 256 in both, 100 give 100.
            PointCloud_CopyPoints(stretch, h, 0, int32_t(std::min<uint32_t>(counts.points, 256)));
            TriangleRecord t;
            // Triangles go to both copies with their indices unchanged, so they may refer to
            // points beyond those copied.
            for (uint32_t i = 0; i < counts.triangles && i < 256; ++i)
                if (PointCloud_GetTriangle(h, int32_t(i), &t)) {
                    PointCloud_SetTriangle(copy, -1, t);
                    PointCloud_SetTriangle(stretch, -1, t);
                }
            const CloudGrid grid = GridOf(h);
            double m[16];
            PointCloud_GetMeta(h, MetaTransform, sizeof m, m);
            // Both copies get the same grid and transform, as any difference here could change the
            // saved bytes and look like a copying error.
            for (CloudHandle* c : {copy, stretch}) {
                if (grid.valid)
                    PointCloud_SetMeta(c, MetaGrid, &grid, sizeof grid);
                PointCloud_SetMeta(c, MetaTransform, m, sizeof m);
            }
            // Both passes save to the same file, so the order matters: storage 1 comes last and
            // leaves the binary form on disk for the comparison with `stretch`, which is saved
            // only in that form.
            for (uint8_t storage : {0, 1}) {
                PointCloud_SetMeta(copy, MetaStorage, &storage, 1);
                PointCloud_Save(copy, false, 1);
            }
            const uint8_t binary = 1;
            PointCloud_SetMeta(stretch, MetaStorage, &binary, 1);
            PointCloud_Save(stretch, false, 1);
            // A mismatch ends the process, which a fuzzing engine records as a crash for this
            // input; unlike assert, the trap stays active when NDEBUG is defined.
            if (ReadFileBytes(folder.File("o." + extension)) != ReadFileBytes(folder.File("p." + extension)))
                __builtin_trap();
            PointCloud_DeInit(stretch);
            PointCloud_DeInit(copy);
        }
        PointCloud_DeInit(h);
    }
}
