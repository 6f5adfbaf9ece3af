// The scanner's place in the head, from the LASER_SCANNER section of a calibration file.
#pragma once

#include "Duduvur/Vector.h"

#include <string>

// Position (mm), zero view and zero up of the scanner in the head's frame. The defaults are
// those of an uncalibrated scanner on the axis, looking along x with z up.
struct ScannerGeometry {
    duduvur::vector3d position{0.0, 0.0, 0.0};
    duduvur::vector3d zeroView{1.0, 0.0, 0.0};
    duduvur::vector3d zeroUp{0.0, 0.0, 1.0};
};

// Prints "Loading Calibration File" and what the file says of the device. An empty path
// keeps the defaults with a warning. False, after an "ERROR: " line, when the file cannot be
// loaded, has no LASER_SCANNER section or its vectors cannot place a scanner (not finite,
// beyond reason or no direction; the "ERROR: " line names the file and the vector).
bool LoadScannerGeometry(const std::wstring& calibrationPath, ScannerGeometry& geometry);

// The same checks without a word but the "ERROR: " line, for the run to refuse a calibration
// before the work. True for an empty path.
bool CheckCalibration(const std::wstring& calibrationPath);
