// Helpers of the toolkit's tests: clouds made through the real format modules, a message
// endpoint that collects what the toolkit posts, numpy oracles run as separate processes, and
// a switch that makes the creation of threads fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CloudTestUtil.h"
#include "Platform/Messages.h"
#include "PointCloud/PointCloudRecords.h"
#include "PointCloudBinder/PointCloud.h"

// A new cloud of a format module ("tpc", "ply", ...) in a temporary folder, closed at the end
// (never saved unless a test saves it).
class TestCloud {
public:
    explicit TestCloud(const std::string& extension = "tpc", const std::string& name = "cloud");
    ~TestCloud();
    TestCloud(const TestCloud&) = delete;
    TestCloud& operator=(const TestCloud&) = delete;

    CloudHandle* Handle() const { return m_Handle; }
    PointCloud& Binder() { return *m_Binder; }
    const std::string& Path() const { return m_Path; }
    int32_t Add(const _PointCloud_Point& p);
    void SetGrid(uint32_t columns, uint32_t rows, uint8_t orientation = 0);
    void SetArea(double a0, double a1, double e0, double e1);
    uint32_t Count();
    _PointCloud_Point Get(int32_t index);

private:
    TempFolder m_Folder;
    std::string m_Path;
    std::unique_ptr<PointCloud> m_Binder;
    CloudHandle* m_Handle = nullptr;
};

// A polar (degrees) record with float components and the given optional values (negative:
// absent).
_PointCloud_Point PolarDegrees(double azimuth, double elevation, double range, double intensity = -1.0,
                               double red = -1.0, double green = -1.0, double blue = -1.0);

// Collects the messages posted to its endpoint.
class MessageSink {
public:
    MessageSink();
    platform::WindowHandle Handle() const { return m_Endpoint.Handle(); }
    // Waits (at most `ms`) for a message of that number; everything received is kept.
    bool WaitFor(uint32_t message, uint32_t ms = 20000);
    // Takes what arrived without waiting.
    void Drain();
    std::vector<platform::Message> received;

private:
    platform::MessageEndpoint m_Endpoint;
};

// /usr/bin/python3 with numpy; a test skips without it.
bool HavePythonNumpy();
// Runs a script of tests/data with arguments; its standard output goes to `output`.
bool RunPython(const std::string& script, const std::vector<std::string>& args, std::string& output);

bool WriteDoubles(const std::string& path, const std::vector<double>& values);
std::vector<double> ReadDoubles(const std::string& path);

// While set, pthread_create fails with EAGAIN (the test program interposes it).
void SetThreadCreationFails(bool fail);
