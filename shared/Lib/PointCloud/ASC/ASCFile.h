// The ASCII text format ("asc"): one point per line, x y z in metres, then nothing, one
// intensity, three colours, or three colours and one intensity, all on the 0 .. 255 scale.
#pragma once

#include "File.h"

class ASCFile : public File {
public:
    ASCFile(const wchar_t* fileName, platform::WindowHandle window);
    ~ASCFile() override;
    // Reads every line to the end of the file. 3 when no file is open or a line lacks x, y
    // or z.
    CloudError Load(Octree* octree, int32_t loadFlag) override;
    // Writes the points with their coordinates, the transform applied, in metres, and their
    // colours and intensity as integers 0 .. 255. 4 when the file cannot be written.
    CloudError Save(Octree* octree, int32_t saveFlag) override;
    CloudError ExportBitmap(const wchar_t* fileName, bool deriveColumns) override;
};
