// What distinguishes one format module from another: its document class and the texts of
// PointCloud_FileFormat. Each module's sources define ThisCloudFormat() once; the shared
// PointCloud_* exports call it.
#pragma once

#include "File.h"

struct CloudFormatInfo {
    // Texts of PointCloud_FileFormat; null when the module reports none.
    const wchar_t* description;
    const wchar_t* extension;
    // Makes the module's document (never null).
    File* (*create)(const wchar_t* fileName, platform::WindowHandle window);
    // The native format: an octree asked for at PointCloud_Init is attached before loading
    // and handed to the loader, which restores the stored one or inserts every point.
    bool loaderBuildsOctree;
};

const CloudFormatInfo& ThisCloudFormat();
