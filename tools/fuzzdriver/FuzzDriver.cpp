// Deterministic mutation driver for fuzz targets written against the libFuzzer entry point.
//
// Usage: <target> [-runs=N] [-seed=S] [-max_len=L] [-dump_seeds=DIR] [-dump_inputs=DIR]
//                 [seed files or folders...]
// Every seed is run once as it is, then N mutants of the seeds (bit flips, interesting
// integers, truncation, insertion, deletion, repeated chunks); seeds above 32 KiB are mutated
// seldom, in proportion to their size. A target may add seeds made
// in code by defining TarvenFuzzSeeds; -dump_seeds=DIR writes those as files and ends. The
// same input sequence comes out for the same seed, so a failure in CI reproduces locally.
// -dump_inputs=DIR also writes every input run as a file, so that a coverage build of the
// target (make fuzz) can tell what a run of this driver reaches.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SeedFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
__attribute__((weak)) void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds);

namespace {

using Bytes = std::vector<uint8_t>;

void AddSeedFile(const std::filesystem::path& path, std::vector<Bytes>& seeds)
{
    std::ifstream in(path, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void AddSeedPath(const std::filesystem::path& path, std::vector<Bytes>& seeds)
{
    if (std::filesystem::is_directory(path)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            AddSeedFile(f, seeds);
    } else if (std::filesystem::is_regular_file(path)) {
        AddSeedFile(path, seeds);
    }
}

class Mutator {
public:
    explicit Mutator(uint32_t seed) : m_Rng(seed) {}

    Bytes Mutate(const Bytes& from, size_t maxLen)
    {
        Bytes out = from;
        const int steps = 1 + static_cast<int>(Below(4));
        for (int i = 0; i < steps; ++i)
            MutateOnce(out);
        if (out.size() > maxLen)
            out.resize(maxLen);
        return out;
    }

private:
    size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(m_Rng() % n); }

    void PutInteresting(Bytes& b)
    {
        static const uint32_t values[] = {0u, 1u, 2u, 0x7Fu, 0x80u, 0xFFu, 0x100u, 0x7FFFu,
                                          0x8000u, 0xFFFFu, 0x10000u, 0x7FFFFFFFu, 0x80000000u,
                                          0xFFFFFFFFu, 0xFFFFFFFEu, 0x40000000u};
        if (b.size() < 4)
            return;
        const uint32_t v = values[Below(std::size(values))];
        const size_t at = Below(b.size() - 3);
        const bool big = Below(2) == 0;
        for (int k = 0; k < 4; ++k)
            b[at + k] = static_cast<uint8_t>(v >> (8 * (big ? 3 - k : k)));
    }

    void MutateOnce(Bytes& b)
    {
        switch (Below(8)) {
        case 0: // flip a bit
            if (!b.empty())
                b[Below(b.size())] ^= static_cast<uint8_t>(1u << Below(8));
            break;
        case 1: // random byte
            if (!b.empty())
                b[Below(b.size())] = static_cast<uint8_t>(m_Rng());
            break;
        case 2:
            PutInteresting(b);
            break;
        case 3: // truncate
            if (!b.empty())
                b.resize(Below(b.size()));
            break;
        case 4: { // insert random bytes
            const size_t at = Below(b.size() + 1);
            const size_t n = 1 + Below(16);
            Bytes ins(n);
            for (auto& x : ins)
                x = static_cast<uint8_t>(m_Rng());
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
            break;
        }
        case 5: // delete a run
            if (!b.empty()) {
                const size_t at = Below(b.size());
                const size_t n = 1 + Below(std::min<size_t>(64, b.size() - at));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            break;
        case 6: // repeat a chunk
            if (!b.empty() && b.size() < (1u << 22)) {
                const size_t at = Below(b.size());
                const size_t n = 1 + Below(std::min<size_t>(256, b.size() - at));
                Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(at),
                            b.begin() + static_cast<std::ptrdiff_t>(at + n));
                const size_t to = Below(b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), chunk.begin(), chunk.end());
            }
            break;
        default: // ASCII digit tweak, useful for text formats
            if (!b.empty()) {
                const size_t at = Below(b.size());
                b[at] = static_cast<uint8_t>("0123456789-.eE \n"[Below(16)]);
            }
            break;
        }
    }

    std::mt19937 m_Rng;
};

std::string g_DumpInputs;
size_t g_Inputs = 0;

void Run(const Bytes& input)
{
    if (!g_DumpInputs.empty()) {
        const std::string path = g_DumpInputs + "/input-" + std::to_string(g_Inputs++);
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            if (!input.empty())
                std::fwrite(input.data(), 1, input.size(), f);
            std::fclose(f);
        }
    }
    // A copy of exactly the input's size, so reads past the end hit the sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() ? input.size() : 1]);
    if (!input.empty())
        std::memcpy(copy.get(), input.data(), input.size());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    long runs = 10000;
    uint32_t seed = 12345;
    size_t maxLen = 1u << 20;
    std::vector<Bytes> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("-dump_seeds=", 0) == 0) {
            std::vector<Bytes> code;
            if (TarvenFuzzSeeds)
                TarvenFuzzSeeds(code);
            const size_t written = tarvenfuzz::WriteSeedFiles(a.substr(12), code);
            std::printf("fuzz: %zu of %zu code seeds written to %s\n", written, code.size(),
                        a.c_str() + 12);
            return written == code.size() ? 0 : 1;
        }
        if (a.rfind("-dump_inputs=", 0) == 0) {
            g_DumpInputs = a.substr(13);
            std::error_code ec;
            std::filesystem::create_directories(g_DumpInputs, ec);
        } else if (a.rfind("-runs=", 0) == 0)
            runs = std::strtol(a.c_str() + 6, nullptr, 10);
        else if (a.rfind("-seed=", 0) == 0)
            seed = static_cast<uint32_t>(std::strtoul(a.c_str() + 6, nullptr, 10));
        else if (a.rfind("-max_len=", 0) == 0)
            maxLen = std::strtoul(a.c_str() + 9, nullptr, 10);
        else
            AddSeedPath(a, seeds);
    }
    if (TarvenFuzzSeeds)
        TarvenFuzzSeeds(seeds);
    if (seeds.empty())
        seeds.emplace_back();

    for (const auto& s : seeds)
        Run(s);
    // A large seed (one that crosses a reader's batch boundary) starts a mutant only now and
    // then: as often as its cost matches a seed of kCheapSeed bytes. Its run as it is crosses
    // the boundary; its mutants would take the run's time. Targets without large seeds get
    // the same inputs as without this rule.
    constexpr size_t kLargeSeed = size_t{32} << 10;
    constexpr size_t kCheapSeed = size_t{4} << 10;
    Mutator mutator(seed);
    std::mt19937 pick(seed ^ 0x9E3779B9u);
    for (long i = 0; i < runs; ++i) {
        const Bytes* from = nullptr;
        do
            from = &seeds[pick() % seeds.size()];
        while (from->size() > kLargeSeed && pick() % from->size() >= kCheapSeed);
        Run(mutator.Mutate(*from, maxLen));
    }
    std::printf("fuzz: %zu seeds, %ld mutants, no fault\n", seeds.size(), runs);
    return 0;
}
