// The point cloud conversion of the benchmarks, a whole program as a user runs one: loads the
// toolkit module from the program's folder and converts a file through its export
// CloudTools_PointCloudConversion (the format by each file's extension; binary PLY output).
//   cloudformats_convert <source> <target>      exit code 0 on success
#include <cstdio>

#include "CloudTools/CloudToolsInterface.h"
#include "Platform/Module.h"
#include "Platform/Text.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: cloudformats_convert <source> <target>\n");
        return 2;
    }
    platform::Module toolkit;
    if (!toolkit.Load(L"CloudTools.dll")) {
        std::fprintf(stderr, "%s\n", toolkit.LastError().c_str());
        return 1;
    }
    const auto init = toolkit.Function<PFN_CloudTools_Init>(kCloudToolsFunctionNames[0]);
    const auto deinit = toolkit.Function<PFN_CloudTools_DeInit>(kCloudToolsFunctionNames[1]);
    const auto convert = toolkit.Function<PFN_CloudTools_PointCloudConversion>(kCloudToolsFunctionNames[7]);
    if (!init || !deinit || !convert)
        return 1;
    CloudToolsContext* context = init(0);
    const bool ok = context && convert(context, platform::Utf8ToWide(argv[1]).c_str(),
                                       platform::Utf8ToWide(argv[2]).c_str(), 0);
    if (context)
        deinit(context);
    if (!ok)
        std::fprintf(stderr, "conversion failed\n");
    return ok ? 0 : 1;
}
