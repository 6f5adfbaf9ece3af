// Writes the seeds a fuzz target makes in code (TarvenFuzzSeeds) as files, so that a
// coverage-guided fuzzer starts from them as it starts from the seed files in the tree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvenfuzz {

// Writes seeds[k] to dir/code-seed-<k> (creating dir); the number of files written.
inline size_t WriteSeedFiles(const std::string& dir, const std::vector<std::vector<uint8_t>>& seeds)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    size_t written = 0;
    for (size_t k = 0; k < seeds.size(); ++k) {
        const std::string path = dir + "/code-seed-" + std::to_string(k);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            continue;
        const bool ok = seeds[k].empty() ||
                        std::fwrite(seeds[k].data(), 1, seeds[k].size(), f) == seeds[k].size();
        if (std::fclose(f) == 0 && ok)
            ++written;
    }
    return written;
}

} // namespace tarvenfuzz
