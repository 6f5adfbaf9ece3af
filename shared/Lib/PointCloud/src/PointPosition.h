// Positions of point records: validity, cartesian and polar position (millimetres, angles
// as stated per function). Shared by the document, the octree, the queries and the exports.
#pragma once

#include "Duduvur/Vector.h"
#include "PointCloud/PointCloudRecords.h"

// True when the record fails the validity rule: its system byte is not 0, 1 or 2, or one of
// components 0 to 2 is missing.
bool IsInvalidPointRecord(const _PointCloud_Point& p);

// Cartesian position in millimetres. False when the record is invalid or a coordinate is
// not finite (such records have no position and are passed over by the octree and queries).
bool PointPosition(const _PointCloud_Point& p, duduvur::vector3d& out);

// Polar position, angles in degrees. False when the record is invalid or not finite.
bool PointPolarPosition(const _PointCloud_Point& p, double& azimuth, double& elevation,
                        double& range);
