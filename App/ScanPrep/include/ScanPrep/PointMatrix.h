// The point matrix: one 76-byte point record per measured point, column after column (one
// column per accepted laser profile), polar coordinates in radians. The record of column c
// and row r lies at byte offset (c x rows + r) x 76.
//
// Every column has exactly `rows` records, the largest point count of an accepted profile;
// a profile with fewer points is padded with absent records, so the matrix stays a grid.
#pragma once

#include "ScanPrep/Analysis.h"
#include "ScanPrep/Calibration.h"

#include "Duduvur/Vector.h"
#include "PointCloud/PointCloudRecords.h"

#include <cstdint>

class MemBlockDesc;

inline constexpr uint32_t PointRecordSize = sizeof(_PointCloud_Point);

// The resolution of the scanner's distances: the telegrams count them in 1/256 m (mm).
inline constexpr double RangeResolution = 1000.0 / 256.0;

// A record without a measurement: size 76, polar radians, every component absent.
_PointCloud_Point AbsentMatrixRecord();

// The record of one laser point: head angle in degrees, direction of the mirror in degrees,
// distance in mm (0: no measurement, the record stays absent), remission as measured.
_PointCloud_Point MatrixRecord(double distance, double direction, double remission, double headAngle,
                               const ScannerGeometry& geometry);

// Elevation of a mirror direction (radians): (c - direction) x pi / 180 with c = 270 above
// 90 degrees, else -90.
double MirrorElevation(double direction);

// Sub-step 7 of the recordings step: prints "Computing Pointcloud", fills `matrix` (made
// swappable) from every record that parses and ends at or after t0, prints its size and
// dimensions and finishes the sub-step. False, with an "ERROR: " line, only when the block
// cannot hold the matrix. `measured` (when given) receives the number of records with a range.
bool ComputePointMatrix(MemBlockDesc& laser, uint32_t recordSize, uint32_t profileCount, const HeadMotion& motion,
                        const ScannerGeometry& geometry, MemBlockDesc& matrix, uint32_t& columns, uint32_t& rows,
                        uint64_t* measured = nullptr);

// Point access of the filters. A component is usable when present and of kind 0 (float) or
// kind 1 (ratio with a nonzero denominator); a deleted record is unusable.
bool ComponentValue(const PointComponent& component, double& value);
// Range: the length of (x, y, z) for cartesian records, the range component for polar ones.
bool PointRange(const _PointCloud_Point& point, double& range);
// Cartesian position as the filters see it: polar azimuths run the other way (2 pi - x,
// or 360 - x degrees).
bool PointToVector(const _PointCloud_Point& point, duduvur::vector3d& vector);
// The inverse: writes the position back into the record's three coordinate components,
// keeping their kinds (ratios are multiplied by their denominator and truncated). A polar
// azimuth keeps the turn of the value it replaces.
void VectorToPoint(const duduvur::vector3d& vector, _PointCloud_Point& point);
