// The PTS text format: the number of points on the first line, then one point per line:
// x y z in metres, optionally an intensity on a signed 12-bit scale (-2048 .. 2047) and/or
// red, green and blue (0 .. 255).
#pragma once

#include "File.h"

class PTSFile : public File {
public:
    PTSFile(const wchar_t* fileName, platform::WindowHandle window);
    ~PTSFile() override;
    // Reads every point line to the end of the file (the count line must be above 0). 3 when
    // no file is open, the count is not above 0 or a line lacks x, y or z.
    CloudError Load(Octree* octree, int32_t loadFlag) override;
    // Writes the points with their coordinates, the transform applied, in metres;
    // intensities are spread over the 12-bit scale by their range in the cloud. 4 when the
    // file cannot be written.
    CloudError Save(Octree* octree, int32_t saveFlag) override;
    CloudError ExportBitmap(const wchar_t* fileName, bool deriveColumns) override;
};
