// Helpers shared by the benchmark programs: a guard that keeps console lines of the code under
// test out of the benchmark table, a private scratch folder, and the machine's load.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace benchcommon {

// Standard output goes to /dev/null while it lives.
struct Quiet {
    int saved;
    Quiet()
    {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

// A new private folder under /tmp named after `prefix`, removed with everything in it.
struct ScratchFolder {
    std::string path;
    explicit ScratchFolder(const std::string& prefix)
    {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(name.data()))
            throw std::runtime_error("cannot make a scratch folder under /tmp");
        path = name;
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// The one-minute load average of the machine, as the benchmarks ran (-1 when unknown).
inline double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = -1.0;
    in >> load;
    return load;
}

}  // namespace benchcommon
