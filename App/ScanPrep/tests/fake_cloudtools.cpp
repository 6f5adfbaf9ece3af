// Toolkit modules that ScanPrep must not bind: each answers the interface version
// FAKE_MAJOR.FAKE_MINOR and the character set FAKE_CHARSET, and lacks the last entry point
// when FAKE_WITHOUT_LAST is set. The tests put one next to a copy of the program as
// CloudTools.so. Nothing but the two queries is ever called.
#include <cstdint>

#define FAKE_ENTRY extern "C" __attribute__((visibility("default")))

FAKE_ENTRY void CloudTools_InterfaceVersion(uint32_t* major, uint32_t* minor)
{
    *major = FAKE_MAJOR;
    *minor = FAKE_MINOR;
}

FAKE_ENTRY uint32_t CloudTools_InterfaceCharset()
{
    return FAKE_CHARSET;
}

FAKE_ENTRY void CloudTools_Init() {}
FAKE_ENTRY void CloudTools_DeInit() {}
FAKE_ENTRY void CloudTools_Resampling() {}
FAKE_ENTRY void CloudTools_AbortResampling() {}
FAKE_ENTRY void CloudTools_Density() {}
FAKE_ENTRY void CloudTools_SaveResampledImage() {}
FAKE_ENTRY void CloudTools_GetRasterImage() {}
FAKE_ENTRY void CloudTools_PointCloudConversion() {}
FAKE_ENTRY void CloudTools_Meshing() {}
FAKE_ENTRY void CloudTools_MeshingFromFile() {}
FAKE_ENTRY void CloudTools_AbortMeshing() {}
FAKE_ENTRY void CloudTools_Rebuilding() {}
FAKE_ENTRY void CloudTools_AbortRebuilding() {}
#if !FAKE_WITHOUT_LAST
FAKE_ENTRY void CloudTools_GetRebuildingParameters() {}
#endif
