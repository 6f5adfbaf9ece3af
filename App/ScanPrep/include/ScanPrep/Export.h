// The "exp" step: the point matrix written as a point cloud file through the format module
// that the target's extension names (CloudFormat_<EXT>.so from the program's folder).
//
// A format is accepted when its module lies beside the program (the build has asc, ply, pts,
// ptx, ptb and tpc); the extension is taken in any case. The cloud holds columns x rows points in matrix order with the matrix's grid,
// scan area, point template and binary storage; records the filters deleted keep their place
// in the grid as deleted points, which the format writers pass over.
#pragma once

#include "ScanPrep/CommandLine.h"

#include <cstdint>
#include <string>
#include <vector>

class MemBlockDesc;
class PointCloud;
class RasterImage;
class TARVENPanoramaProject;
struct CloudHandle;

// Prints "Exporting Pointcloud" and what it does; false after one "ERROR: " line. With a
// project the cloud is coloured from its panorama before it is saved (the panorama library's
// pool must run); a colouring that fails (no toolkit, no usable points, no panorama) prints
// its line and the cloud is saved uncoloured. `rendered`: a panorama of the whole sphere the
// run rendered already, for the colouring (see ColorizeCloud).
bool ExportPointCloud(const std::wstring& target, const MemBlockDesc& matrix, uint32_t columns, uint32_t rows,
                      TARVENPanoramaProject* project, ExposureSelection exposure, RasterImage* rendered = nullptr);

// Writes the grid, area, template and storage meta items and appends every record of the
// matrix; posts the sub-step's progress per column. False after one "ERROR: " line.
bool FillCloudFromMatrix(CloudHandle* handle, PointCloud& binder, const MemBlockDesc& matrix, uint32_t columns,
                         uint32_t rows);

// The formats whose module lies beside the program ("CloudFormat_<EXT>.so") and binds, as
// lower-case extensions in order.
std::vector<std::wstring> CloudFormats();

// What the export would refuse of a target before any work, as its error line (without
// "ERROR: "): no name ("No target filename."), no extension, or an extension without a
// module that binds, naming it and the formats there are. The extension is the text after the
// last dot (a dot in a folder's name counts when the file name has none). Empty when the
// target can be exported to.
std::wstring CloudTargetProblem(const std::wstring& target);
