// Plain records that cross the PointCloud_* interface between the format modules, the
// toolkit and the scan pre-processor. The layouts are binding: records are passed by value
// between modules and the native format writes point records to disk byte for byte. All
// records are packed and little endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Coordinate system of a point record (byte `system`).
enum CloudCoordSystem : uint8_t {
    CoordCartesian = 0,
    CoordPolarDegrees = 1,
    CoordPolarRadians = 2,
};

// Kind of a point component (byte `kind`).
enum PointComponentKind : uint8_t {
    ComponentFloat = 0,
    ComponentRatio = 1,
};

// Index of a component within a point record. Cartesian records hold x, y, z in the first
// three; polar records hold azimuth, elevation and range there.
enum PointComponentIndex : int {
    CompX = 0,
    CompY = 1,
    CompZ = 2,
    CompAzimuth = 0,
    CompElevation = 1,
    CompRange = 2,
    CompRed = 3,
    CompGreen = 4,
    CompBlue = 5,
    CompIntensity = 6,
    CompCount = 7,
};

#pragma pack(push, 1)

// One value of a point: a float or a ratio of two 32-bit integers.
struct PointComponent {
    uint8_t kind;           // ComponentFloat or ComponentRatio
    union {
        float f;            // kind ComponentFloat
        int32_t numerator;  // kind ComponentRatio
    } value;
    int32_t denominator;    // kind ComponentRatio only
    uint8_t present;        // nonzero: the component carries a value
};

// The point record, 76 bytes.
struct _PointCloud_Point {
    uint32_t size;                        // 76 in every record a reader creates; not interpreted
    uint8_t system;                       // CloudCoordSystem
    PointComponent component[CompCount];  // see PointComponentIndex
    uint8_t deleted;                      // nonzero: the point is deleted
};

// The triangle record, 17 bytes.
struct TriangleRecord {
    uint32_t size;      // not interpreted
    uint32_t index[3];  // first, second and third point index
    uint8_t deleted;    // nonzero: deleted
};

// Meta item MetaPointTemplate, 77 bytes.
struct CloudPointTemplate {
    _PointCloud_Point point;  // which components the points carry, and of which kind
    uint8_t valid;
};

// Meta item MetaGrid, 10 bytes. With orientation 0 the point of column c and row r has
// index c x rows + r.
struct CloudGrid {
    uint32_t columns;
    uint32_t rows;
    uint8_t valid;
    uint8_t orientation;  // 0 to 7
};

// Meta item MetaArea, 33 bytes; angles in degrees.
struct CloudArea {
    double firstAzimuth;
    double lastAzimuth;
    double firstElevation;
    double lastElevation;
    uint8_t valid;
};

// Meta item MetaCounts, 8 bytes; both counts include deleted records.
struct CloudCounts {
    uint32_t points;
    uint32_t triangles;
};

// Meta item MetaBoundingBox, 24 bytes, millimetres.
struct CloudBoundingBox {
    float minimum[3];
    float maximum[3];
};

// Meta item MetaCreator, 513 bytes: UTF-16 text, zero-terminated and zero-padded.
struct CloudCreator {
    char16_t text[256];
    uint8_t valid;
};

// Meta item MetaResolution, 16 bytes: angular step per grid column and per grid row.
struct CloudResolution {
    double column;
    double row;
};

#pragma pack(pop)

static_assert(sizeof(PointComponent) == 10);
static_assert(offsetof(PointComponent, value) == 1);
static_assert(offsetof(PointComponent, denominator) == 5);
static_assert(offsetof(PointComponent, present) == 9);
static_assert(sizeof(_PointCloud_Point) == 76);
static_assert(offsetof(_PointCloud_Point, system) == 4);
static_assert(offsetof(_PointCloud_Point, component) == 5);
static_assert(offsetof(_PointCloud_Point, deleted) == 75);
static_assert(sizeof(TriangleRecord) == 17);
static_assert(offsetof(TriangleRecord, index) == 4);
static_assert(offsetof(TriangleRecord, deleted) == 16);
static_assert(sizeof(CloudPointTemplate) == 77);
static_assert(offsetof(CloudPointTemplate, valid) == 76);
static_assert(sizeof(CloudGrid) == 10);
static_assert(offsetof(CloudGrid, valid) == 8);
static_assert(offsetof(CloudGrid, orientation) == 9);
static_assert(sizeof(CloudArea) == 33);
static_assert(offsetof(CloudArea, valid) == 32);
static_assert(sizeof(CloudCounts) == 8);
static_assert(sizeof(CloudBoundingBox) == 24);
static_assert(sizeof(CloudCreator) == 513);
static_assert(offsetof(CloudCreator, valid) == 512);
static_assert(sizeof(CloudResolution) == 16);

// The meta items of PointCloud_GetMeta and PointCloud_SetMeta.
enum CloudMetaType : uint32_t {
    MetaCounts = 1,         // CloudCounts, read only
    MetaBoundingBox = 2,    // CloudBoundingBox, read only
    MetaCreator = 3,        // CloudCreator; setting is accepted without effect
    MetaStorage = 4,        // one byte
    MetaPointTemplate = 5,  // CloudPointTemplate
    MetaResolution = 6,     // CloudResolution, read only
    MetaGrid = 7,           // CloudGrid
    MetaArea = 8,           // CloudArea
    MetaQueryFactor = 9,    // double; only with an octree
    MetaTransform = 10,     // 16 doubles, column by column (row r, column c at 4c + r)
};

// Byte size of a meta item; 0 for an unknown type.
inline uint32_t CloudMetaSize(uint32_t type)
{
    switch (type) {
    case MetaCounts: return sizeof(CloudCounts);
    case MetaBoundingBox: return sizeof(CloudBoundingBox);
    case MetaCreator: return sizeof(CloudCreator);
    case MetaStorage: return 1;
    case MetaPointTemplate: return sizeof(CloudPointTemplate);
    case MetaResolution: return sizeof(CloudResolution);
    case MetaGrid: return sizeof(CloudGrid);
    case MetaArea: return sizeof(CloudArea);
    case MetaQueryFactor: return sizeof(double);
    case MetaTransform: return 16 * sizeof(double);
    default: return 0;
    }
}

// Value of a component as a double: the float widened, or numerator / denominator.
inline double PointComponentValue(const PointComponent& c)
{
    if (c.kind == ComponentRatio)
        return static_cast<double>(c.value.numerator) / static_cast<double>(c.denominator);
    return static_cast<double>(c.value.f);
}

// Makes a present float component.
inline void SetPointComponentFloat(PointComponent& c, float v)
{
    c.kind = ComponentFloat;
    c.value.f = v;
    c.denominator = 0;
    c.present = 1;
}

// Makes a present ratio component.
inline void SetPointComponentRatio(PointComponent& c, int32_t numerator, int32_t denominator)
{
    c.kind = ComponentRatio;
    c.value.numerator = numerator;
    c.denominator = denominator;
    c.present = 1;
}
