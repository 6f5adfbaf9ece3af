// A stand-in toolkit module for the tests: it answers the interface version (1.1) and the
// character set (wide strings) and has every other entry point by name, so that ScanPrep
// binds it. Nothing else is ever called.
#include <cstdint>

#define FAKE_ENTRY extern "C" __attribute__((visibility("default")))

FAKE_ENTRY void CloudTools_InterfaceVersion(uint32_t* major, uint32_t* minor)
{
    *major = 1;
    *minor = 1;
}

FAKE_ENTRY uint32_t CloudTools_InterfaceCharset()
{
    return 1;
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
FAKE_ENTRY void CloudTools_GetRebuildingParameters() {}
