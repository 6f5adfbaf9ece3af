// The recordings step of ScanPrep: loads and analyses the laser and gear recordings and
// yields the point matrix with its counts and angular resolutions.
#pragma once

#include <cstdint>
#include <string>

class MemBlockDesc;

// Sub-steps of the recordings step (each ends with FinishSubStep).
inline constexpr uint32_t RecordingSubSteps = 7;

// calibrationPath and gearPath may be empty. On failure the reason has been printed. A matrix
// without any point in range (every distance 0) is said in a "WARNING: " line naming the laser
// recording; `measured` (when given) receives the number of points in range.
bool LoadScanData(const std::wstring& calibrationPath, const std::wstring& laserPath, const std::wstring& gearPath,
                  MemBlockDesc& matrix, uint32_t& columns, uint32_t& rows, double& verticalResolution,
                  double& horizontalResolution, uint64_t* measured = nullptr);
