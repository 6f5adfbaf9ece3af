// The PTB binary scan format: the magic "PTB_1.0", flags (bit 0 intensity, bit 1 colour),
// the grid columns and rows and a 4 x 4 transform, then one record of floats per point:
// x, y, z in metres, then the intensity and/or red, green, blue as the flags say. A record at
// 0, 0, 0 is a grid position without a measurement. Little endian, packed.
#pragma once

#include "File.h"

class PTBFile : public File {
public:
    PTBFile(const wchar_t* fileName, platform::WindowHandle window);
    ~PTBFile() override;
    // 3 when no file is open, the magic is wrong, the header is short or a grid number is 0.
    // Sets the grid (orientation 5) and the transform; a truncated last record is ignored.
    CloudError Load(Octree* octree, int32_t loadFlag) override;
    // Writes the grid in the order of its orientation code, intensities and colours
    // normalised to 0 .. 1 over their ranges in the cloud. 4 without a valid grid of at least
    // one column and one row, or when the file cannot be written.
    CloudError Save(Octree* octree, int32_t saveFlag) override;
    CloudError ExportBitmap(const wchar_t* fileName, bool deriveColumns) override;
};
