// The PTX text format: one scan as a grid of columns x rows points. Header: the two grid
// numbers, the scanner position, its three axes and a 4 x 4 transform; then one point per
// line, x y z (metres) and intensity, optionally red green blue (0 .. 255). A point at
// 0, 0, 0 is a grid position without a measurement.
#pragma once

#include "File.h"

class PTXFile : public File {
public:
    PTXFile(const wchar_t* fileName, platform::WindowHandle window);
    ~PTXFile() override;
    // 3 when no file is open, a grid number is not above 0, a pose or transform line has the
    // wrong number of values, a point line lacks x, y, z or intensity, or the file holds
    // another number of points than columns x rows. Sets the grid (orientation 6).
    CloudError Load(Octree* octree, int32_t loadFlag) override;
    // Writes the grid in the order of its orientation code, with intensities and colours
    // spread over their ranges in the cloud. 4 without a valid grid of at least one column
    // and one row, or when the file cannot be written.
    CloudError Save(Octree* octree, int32_t saveFlag) override;
    CloudError ExportBitmap(const wchar_t* fileName, bool deriveColumns) override;
};
