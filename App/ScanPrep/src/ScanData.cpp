/*
 * Turns the laser recording, the optional gear recording and the calibration into the point matrix
 * that the later steps work on. The laser profiles give the period and vertical resolution, from
 * which the head motion is derived with or without gear data. Motion and scanner geometry then
 * place the points, so each stage needs the results of those before it.
 */
#include "ScanPrep/ScanData.h"

#include "ScanPrep/Analysis.h"
#include "ScanPrep/Calibration.h"
#include "ScanPrep/FineTuning.h"
#include "ScanPrep/PointMatrix.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/Recordings.h"

#include "BlockStoreMT/MemBlockDesc.h"

// The vertical resolution comes before the horizontal here, while WriteRemissionImage takes them
// the other way round; both are doubles, so the compiler will not notice a swap.
bool LoadScanData(const std::wstring& calibrationPath, const std::wstring& laserPath, const std::wstring& gearPath,
                  MemBlockDesc& matrix, uint32_t& columns, uint32_t& rows, double& verticalResolution,
                  double& horizontalResolution, uint64_t* measured)
{
    columns = rows = 0;
    verticalResolution = horizontalResolution = 0.0;
    BeginSubSteps(RecordingSubSteps, 0);

    MemBlockDesc laser;
    uint32_t profileCount = 0, recordSize = 0;
    NextSubStep();
    if (!LoadLaserBinary(laserPath, laser, profileCount, recordSize))
        return false;
    FinishSubStep();

    NextSubStep();
    LaserAnalysis analysis;
    if (!AnalyzeLaserProfiles(laser, recordSize, profileCount, analysis))
        return false;

    MemBlockDesc gear;
    uint32_t positionCount = 0;
    bool hasGear = false;
    // A run without gear data also returns true, with hasGear left false; false means a real
    // failure.
    if (!LoadGearBinary(gearPath, gear, positionCount, hasGear))
        return false;
    HeadMotion motion;
    if (hasGear) {
        NextSubStep();
        if (!AnalyzeGearData(gear, positionCount, analysis.stats.period, motion))
            return false;
    } else {
        AssumeQuadraticPixels(analysis.stats.period, analysis.stats.resolution, motion);
        // Sub-steps 3 and 4 belong to the gear recording.
        BeginSubSteps(RecordingSubSteps, 4);
    }
    gear.Delete();

    NextSubStep();
    ScannerGeometry geometry;
    if (!LoadScannerGeometry(calibrationPath, geometry))
        return false;
    FinishSubStep();

    NextSubStep();
    // Must come before the matrix is computed, which places the points by this motion. It returns
    // nothing, so it cannot stop the run.
    FineTuneHeadMotion(laser, recordSize, profileCount, motion);

    NextSubStep();
    uint64_t inRange = 0;
    if (!ComputePointMatrix(laser, recordSize, profileCount, motion, geometry, matrix, columns, rows, &inRange))
        return false;
    // Nothing to filter or export: every later step would pass an empty cloud off as a result.
    if (columns == 0 || rows == 0) {
        PrintError("The point matrix is empty: no laser profile could be used.");
        return false;
    }
    // Only a warning, because the caller may still render a panorama; it decides from the measured
    // count.
    if (inRange == 0)
        PrintMessage(L"WARNING: The laser recording holds no point in range: " + laserPath + L".");
    if (measured)
        *measured = inRange;
    // Set only on success; after a failure both resolutions remain 0.
    verticalResolution = analysis.stats.resolution;
    horizontalResolution = motion.horizontalResolution;
    return true;
}
