/*
 * Backs the toolkit's tests with real format modules, captured messages, Python scripts and thread
 * failures made on demand. A TestCloud keeps one binder and one handle, and its points and
 * metadata are written and read back through that pair. Numbers can pass to and from a script as
 * raw files of doubles, with WriteDoubles and ReadDoubles on either side of RunPython. The thread
 * switch is a process-wide flag that the replacement pthread_create reads on each call.
 */
#include "ToolsTestSupport.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Platform/Text.h"

TestCloud::TestCloud(const std::string& extension, const std::string& name)
{
    m_Path = m_Folder.File(name + "." + extension);
    const std::wstring ext = platform::Utf8ToWide(extension);
    m_Binder = std::make_unique<PointCloud>(L"CloudFormat_%s.dll", ext.c_str());
    // Without a bound module the handle stays null, so a test can check Handle() before it uses
    // the cloud.
    if (m_Binder->IsBound())
        m_Handle = m_Binder->PointCloud_Init(platform::Utf8ToWide(m_Path).c_str(), false, false, 0, 0);
}

TestCloud::~TestCloud()
{
    // The handle must be closed here, while the binder still exists: members are destroyed after
    // this body, in reverse order of declaration, the folder last.
    if (m_Handle)
        m_Binder->PointCloud_DeInit(m_Handle);
}

int32_t TestCloud::Add(const _PointCloud_Point& p)
{
    return m_Binder->PointCloud_SetPoint(m_Handle, -1, p);
}

void TestCloud::SetGrid(uint32_t columns, uint32_t rows, uint8_t orientation)
{
    const CloudGrid grid{columns, rows, 1, orientation};
    m_Binder->PointCloud_SetMeta(m_Handle, MetaGrid, &grid, sizeof grid);
}

void TestCloud::SetArea(double a0, double a1, double e0, double e1)
{
    const CloudArea area{a0, a1, e0, e1, 1};
    m_Binder->PointCloud_SetMeta(m_Handle, MetaArea, &area, sizeof area);
}

uint32_t TestCloud::Count()
{
    // Zeroed first, so a GetMeta that writes nothing reads as 0 points.
    CloudCounts counts{};
    m_Binder->PointCloud_GetMeta(m_Handle, MetaCounts, sizeof counts, &counts);
    return counts.points;
}

_PointCloud_Point TestCloud::Get(int32_t index)
{
    _PointCloud_Point p{};
    m_Binder->PointCloud_GetPoint(m_Handle, index, &p);
    return p;
}

_PointCloud_Point PolarDegrees(double azimuth, double elevation, double range, double intensity, double red,
                               double green, double blue)
{
    _PointCloud_Point p{};
    p.size = sizeof p;
    p.system = CoordPolarDegrees;
    SetPointComponentFloat(p.component[CompAzimuth], float(azimuth));
    SetPointComponentFloat(p.component[CompElevation], float(elevation));
    SetPointComponentFloat(p.component[CompRange], float(range));
    const int index[4] = {CompIntensity, CompRed, CompGreen, CompBlue};
    const double value[4] = {intensity, red, green, blue};
    // Zero is a real value and is stored; only negatives are left out. With intensity 0 and the
    // default colours of -1, just the intensity is set.
    for (int k = 0; k < 4; ++k)
        if (value[k] >= 0.0)
            SetPointComponentFloat(p.component[index[k]], float(value[k]));
    return p;
}

MessageSink::MessageSink()
{
    m_Endpoint.Create();
}

bool MessageSink::WaitFor(uint32_t message, uint32_t ms)
{
    // Earlier messages count too: a second wait for the same number returns at once unless the
    // test clears `received`.
    for (const platform::Message& m : received)
        if (m.message == message)
            return true;
    const auto deadline = ms;
    uint32_t waited = 0;
    while (waited < deadline) {
        platform::Message m;
        if (m_Endpoint.Receive(m, 50)) {
            received.push_back(m);
            if (m.message == message)
                return true;
        } else {
            // Grows by 50 per empty receive, so an `ms` of 120 ends after the third; with 0 only
            // `received` is searched.
            waited += 50;
        }
    }
    return false;
}

void MessageSink::Drain()
{
    m_Endpoint.Drain(received);
}

bool HavePythonNumpy()
{
    // Evaluated once per process, as starting Python for each test would be slow.
    static const bool have = access("/usr/bin/python3", X_OK) == 0 &&
                             std::system("/usr/bin/python3 -c 'import numpy, scipy' >/dev/null 2>&1") == 0;
    return have;
}

bool RunPython(const std::string& script, const std::vector<std::string>& args, std::string& output)
{
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TARVEN_TEST_DATA_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, output);
}

bool WriteDoubles(const std::string& path, const std::vector<double>& values)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    return WriteFileBytes(path, std::vector<uint8_t>(bytes, bytes + values.size() * sizeof(double)));
}

std::vector<double> ReadDoubles(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    // The division drops an incomplete last value: 20 bytes give 2 doubles.
    std::vector<double> values(bytes.size() / sizeof(double));
    std::copy(bytes.begin(), bytes.begin() + values.size() * sizeof(double), reinterpret_cast<uint8_t*>(values.data()));
    return values;
}

namespace {
std::atomic<bool> g_FailThreads{false};
}

void SetThreadCreationFails(bool fail)
{
    // Stays set until cleared, so a test must reset it before anything else needs a thread.
    g_FailThreads = fail;
}

// The test program's pthread_create comes before the C library's for every library it loads.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the C library's function behind this one; a call by name would recurse.
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    // std::thread reports this code by throwing std::system_error.
    if (g_FailThreads.load())
        return EAGAIN;
    return next(thread, attr, start, arg);
}
