// Helpers of the ScanPrep benchmarks: one full-size synthetic capture per process (2,000
// profiles of 2,881 points, in a private temporary folder removed at the end) and a guard
// that keeps the programs' console lines out of the benchmark table.
#pragma once

#include "ScanPrep/Progress.h"
#include "ScanPrep/ScanData.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "SynthCapture/SynthCapture.h"
#include "BenchCommon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace benchsupport {

struct Capture {
    benchcommon::ScratchFolder scratch{"bench-scanprep"};  // removed with everything in it
    std::string folder = scratch.path;
    synthcapture::Result result;
    Capture()
    {
        synthcapture::Options o;
        synthcapture::SetFullSize(o);
        std::string error;
        if (!synthcapture::WriteCapture(o, folder, "full", result, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
    }
};

inline const Capture& TheCapture()
{
    static Capture capture;
    return capture;
}

using benchcommon::Quiet;

inline std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// The point matrix of the capture, loaded once per process.
struct Matrix {
    MemBlockDesc block;
    uint32_t columns = 0, rows = 0;
    Matrix()
    {
        const Capture& c = TheCapture();
        Quiet quiet;
        InitProgress(0);
        double v, h;
        if (!LoadScanData(Wide(c.result.calibration), Wide(c.result.laserTagged), Wide(c.result.gearTagged), block,
                          columns, rows, v, h))
            std::abort();
    }
};

inline Matrix& TheMatrix()
{
    static Matrix m;
    return m;
}

using benchcommon::LoadAverage;

}  // namespace benchsupport
