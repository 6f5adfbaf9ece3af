// The Polygon File Format ("ply"): a text header that declares the vertex columns and an
// optional face list, then the body in text, binary little-endian or binary big-endian form.
// Points are cartesian, in the units of the records (no scaling).
#pragma once

#include <memory>

#include "File.h"

class PLYFile : public File {
public:
    // Storage forms of the format line.
    enum StorageForm : uint32_t { StorageAscii = 0, StorageBinaryLE = 1, StorageBinaryBE = 2 };

    PLYFile(const wchar_t* fileName, platform::WindowHandle window);
    ~PLYFile() override;
    // Reads header and vertices; with a nonzero load flag also the triangle faces. 3 when no
    // file is open or the header is malformed. Data lines with missing values are not stored;
    // binary data ends at the end of the file.
    CloudError Load(Octree* octree, int32_t loadFlag) override;
    // Writes text (MetaStorage 0) or binary little-endian (any other value); a nonzero save
    // flag writes the triangles too (invalid points then stay as zero placeholders so that
    // face indices keep their meaning). 4 when the file cannot be written or the template's
    // coordinate system is unknown.
    CloudError Save(Octree* octree, int32_t saveFlag) override;
    CloudError ExportBitmap(const wchar_t* fileName, bool deriveColumns) override;
    // The box of the loaded records; a binary body's is measured when it is first asked for.
    void GetBoundingBox(float box[6]) override;

    uint32_t Storage() const { return m_Storage; }

private:
    uint32_t m_Storage = StorageAscii;
    // The records of a binary body as loaded, until their box has been measured.
    std::shared_ptr<const PackedRecords> m_Unmeasured;
};
