// The native point cloud format ("tpc"): a short CR LF text header, the raw 76-byte point
// records of the non-deleted points in index order and, optionally, the octree's node block.
// The only format that stores the octree and that exports the intensity grid as a bitmap.
#pragma once

#include "File.h"

class TPCFile : public File {
public:
    TPCFile(const wchar_t* fileName, platform::WindowHandle window);
    ~TPCFile() override;
    // Reads the header, the records and, when an octree is given, restores its stored node
    // block or inserts every point. 3 for a malformed or short file.
    CloudError Load(Octree* octree, int32_t loadFlag) override;
    // Writes header, records and (with an octree and no deleted points) the node block into
    // a temporary file that replaces the target at the end. 4 when writing fails.
    CloudError Save(Octree* octree, int32_t saveFlag) override;
    // 24-bit bitmap of the intensities of a grid stored column by column; 6 on failure.
    CloudError ExportBitmap(const wchar_t* fileName, bool deriveColumns) override;
};
