#include "ScanPrep/ScanData.h"

#include "ScanPrep/Analysis.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/Recordings.h"

#include "BlockStoreMT/MemBlockDesc.h"

bool LoadScanData(const std::wstring& calibrationPath, const std::wstring& laserPath, const std::wstring& gearPath,
                  MemBlockDesc& matrix, uint32_t& columns, uint32_t& rows, double& verticalResolution,
                  double& horizontalResolution)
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
    if (!LoadGearBinary(gearPath, gear, positionCount, hasGear))
        return false;
    HeadMotion motion;
    if (hasGear) {
        NextSubStep();
        if (!AnalyzeGearData(gear, positionCount, analysis.stats.period, motion))
            return false;
    } else {
        AssumeQuadraticPixels(analysis.stats.period, analysis.stats.resolution, motion);
    }
    gear.Delete();

    // Calibration, fine tuning and the point matrix come with the next stage of this
    // program; a calibration file asked for must not be passed over silently.
    if (!calibrationPath.empty()) {
        PrintError("Calibration is not available in this build.");
        return false;
    }
    (void)matrix;
    verticalResolution = analysis.stats.resolution;
    horizontalResolution = motion.horizontalResolution;
    return true;
}
