// Entry of a fuzz target linked with libFuzzer (the runtime without its own main): writes
// the target's code seeds into a folder when asked (-dump_seeds=DIR), then runs libFuzzer
// with the remaining arguments, so the corpus folder starts from those seeds too.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SeedFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*callback)(const uint8_t* data, size_t size));
__attribute__((weak)) void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds);

int main(int argc, char** argv)
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "-dump_seeds=", 12) == 0) {
            std::vector<std::vector<uint8_t>> seeds;
            if (TarvenFuzzSeeds)
                TarvenFuzzSeeds(seeds);
            const size_t written = tarvenfuzz::WriteSeedFiles(argv[i] + 12, seeds);
            std::fprintf(stderr, "fuzz: %zu of %zu code seeds written to %s\n", written,
                         seeds.size(), argv[i] + 12);
            continue;
        }
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    char** list = args.data();
    return LLVMFuzzerRunDriver(&count, &list, LLVMFuzzerTestOneInput);
}
