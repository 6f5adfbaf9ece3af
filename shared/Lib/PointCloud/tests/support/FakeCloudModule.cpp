// A module that looks like a format module but must be refused by a binder: it reports
// version 1.0 (FAKE_V10) or 2.1 (FAKE_V21), or lacks PointCloud_GetMeta (FAKE_MISSING).
#include <cstdint>

#define FAKE_API extern "C" __attribute__((visibility("default")))

FAKE_API void PointCloud_InterfaceVersion(uint32_t* major, uint32_t* minor)
{
#if defined(FAKE_V10)
    *major = 1;
    *minor = 0;
#elif defined(FAKE_V21)
    *major = 2;
    *minor = 1;
#else
    *major = 1;
    *minor = 1;
#endif
}

#define FAKE_FUNCTION(name) \
    FAKE_API int name() { return 0; }

FAKE_FUNCTION(PointCloud_Init)
FAKE_FUNCTION(PointCloud_DeInit)
FAKE_FUNCTION(PointCloud_IsModified)
FAKE_FUNCTION(PointCloud_IsOctree)
FAKE_FUNCTION(PointCloud_BuildOctree)
FAKE_FUNCTION(PointCloud_Save)
FAKE_FUNCTION(PointCloud_ExportBitmap)
FAKE_FUNCTION(PointCloud_GetPoint)
FAKE_FUNCTION(PointCloud_SetPoint)
FAKE_FUNCTION(PointCloud_DeletePoint)
FAKE_FUNCTION(PointCloud_GetDepth)
FAKE_FUNCTION(PointCloud_GetClosest)
FAKE_FUNCTION(PointCloud_GetPointCoords)
FAKE_FUNCTION(PointCloud_GetPointPolCoords)
FAKE_FUNCTION(PointCloud_GetTriangle)
FAKE_FUNCTION(PointCloud_SetTriangle)
FAKE_FUNCTION(PointCloud_DeleteTriangle)
#if !defined(FAKE_MISSING)
FAKE_FUNCTION(PointCloud_GetMeta)
#endif
FAKE_FUNCTION(PointCloud_SetMeta)
FAKE_FUNCTION(PointCloud_FileFormat)
