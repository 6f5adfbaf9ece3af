// The 21 exports and the block functions, declared for tests that link a module's code
// directly.
#pragma once

#include "PointCloud/PointCloudInterface.h"

extern "C" {
// C linkage leaves parameter types out of the symbol name, so a declaration here that drifts from
// the module's definition still links and then misreads its arguments at run time.
void PointCloud_InterfaceVersion(uint32_t* major, uint32_t* minor);
void PointCloud_FileFormat(wchar_t* description, uint32_t* descriptionLength,
                           wchar_t* extension, uint32_t* extensionLength);
CloudHandle* PointCloud_Init(const wchar_t* fileName, bool openExisting, bool withOctree,
                             int32_t loadFlag, platform::WindowHandle window);
bool PointCloud_DeInit(CloudHandle* handle);
bool PointCloud_IsModified(CloudHandle* handle);
bool PointCloud_IsOctree(CloudHandle* handle);
bool PointCloud_BuildOctree(CloudHandle* handle, bool rebuild);
bool PointCloud_Save(CloudHandle* handle, bool withOctree, int32_t saveFlag);
bool PointCloud_ExportBitmap(CloudHandle* handle, const wchar_t* fileName, bool deriveColumns);
bool PointCloud_GetPoint(CloudHandle* handle, int32_t index, _PointCloud_Point* out);
// The record comes in by value, so the call cannot alter the caller's copy. The result is an
// int32_t, where PointCloud_GetPoint gives a bool.
int32_t PointCloud_SetPoint(CloudHandle* handle, int32_t index, _PointCloud_Point point);
bool PointCloud_DeletePoint(CloudHandle* handle, int32_t index);
// This and PointCloud_GetPointPolCoords take a record and no handle, so a test can pass them one
// built by CartesianPoint or PolarPoint.
bool PointCloud_GetPointCoords(const _PointCloud_Point* point, double* x, double* y, double* z);
bool PointCloud_GetPointPolCoords(const _PointCloud_Point* point, double* azimuth,
                                  double* elevation, double* range);
int32_t PointCloud_GetClosest(CloudHandle* handle, double azimuth, double elevation,
                              double halfAngle);
double PointCloud_GetDepth(CloudHandle* handle, double azimuth, double elevation);
bool PointCloud_GetTriangle(CloudHandle* handle, int32_t index, TriangleRecord* out);
int32_t PointCloud_SetTriangle(CloudHandle* handle, int32_t index, TriangleRecord triangle);
bool PointCloud_DeleteTriangle(CloudHandle* handle, int32_t index);
// The size comes before the buffer here, but after it in PointCloud_SetMeta.
uint32_t PointCloud_GetMeta(CloudHandle* handle, uint32_t type, uint32_t size, void* out);
bool PointCloud_SetMeta(CloudHandle* handle, uint32_t type, const void* data, uint32_t size);
// The block functions from here on have no slot in CloudFunctions, so binding through
// CloudModuleProbe does not yield them.
bool PointCloud_GetPoints(CloudHandle* handle, int32_t first, int32_t count, _PointCloud_Point* out);
int32_t PointCloud_SetPoints(CloudHandle* handle, int32_t first, const _PointCloud_Point* points,
                             int32_t count);
// The target comes before the source. Both have the same type, so swapped arguments compile
// without complaint.
int32_t PointCloud_CopyPoints(CloudHandle* target, CloudHandle* source, int32_t first,
                              int32_t count);
}
