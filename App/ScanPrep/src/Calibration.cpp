#include "ScanPrep/Calibration.h"

#include "ScanPrep/Progress.h"

#include "Platform/RegularFile.h"
#include "Platform/Text.h"
#include "TARVENcalib/TarvenCalib.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

std::string Utf8OrEmpty(const wchar_t* text)
{
    return text ? platform::WideToUtf8(text) : std::string();
}

// The document of a calibration file, or null after an "ERROR: " line. The file must be one
// the operator can mean: a regular file that opens (a pipe or a device is refused before the
// library reads it). What it holds is the library's to judge.
std::unique_ptr<CTarvenCalib> LoadDocument(const std::wstring& path)
{
    errno = 0;
    FILE* file = platform::OpenRegularFile(path);
    if (!file) {
        PrintFileError("Unable to load calibration.", path, platform::DescribeOpenError(errno));
        return nullptr;
    }
    std::fclose(file);
    // The document goes back to the calibration library through its virtual destructor.
    std::unique_ptr<CTarvenCalib> calibration(CTarvenCalib::LoadCalibration(path.c_str()));
    if (!calibration)
        PrintFileError("Unable to load calibration.", path, "it is not a calibration file");
    return calibration;
}

// The scanner section, or null after an "ERROR: " line when there is none or its vectors
// cannot place a scanner (not finite, beyond reason, no direction): such a calibration would
// turn every range into a wrong point.
CSectionLaserScanner* UsableScanner(CTarvenCalib& calibration, const std::wstring& path)
{
    auto* scanner = dynamic_cast<CSectionLaserScanner*>(
        calibration.GetSectionByName(CSectionLaserScanner::GetStaticNameW(), 1));
    if (!scanner) {
        PrintError("No geometrical calibration information found.");
        return nullptr;
    }
    std::string reason;
    const std::string field = scanner->UnusableScannerVector(reason);
    if (!field.empty()) {
        PrintFileError("Unable to load calibration.", path, "LASER_SCANNER " + field + " " + reason);
        return nullptr;
    }
    return scanner;
}

}  // namespace

bool CheckCalibration(const std::wstring& calibrationPath)
{
    if (calibrationPath.empty())
        return true;
    const std::unique_ptr<CTarvenCalib> calibration = LoadDocument(calibrationPath);
    return calibration && UsableScanner(*calibration, calibrationPath);
}

bool LoadScannerGeometry(const std::wstring& calibrationPath, ScannerGeometry& geometry)
{
    geometry = ScannerGeometry();
    PrintMessage("Loading Calibration File");
    if (calibrationPath.empty()) {
        PrintMessage("WARNING: No Calibration File !");
        return true;
    }
    const std::unique_ptr<CTarvenCalib> calibration = LoadDocument(calibrationPath);
    if (!calibration)
        return false;
    if (auto* meta = dynamic_cast<CSectionMeta*>(calibration->GetSectionByName(CSectionMeta::GetStaticNameW(), 1))) {
        PrintMessageF("Device: %s", Utf8OrEmpty(calibration->GetEditionName()).c_str());
        PrintMessageF("Serial: %s", Utf8OrEmpty(meta->GetDeviceSerial()).c_str());
        PrintMessageF("Calibration Date: %02d/%02d/%04d", meta->m_Month, meta->m_Day, meta->m_Year);
    } else {
        PrintMessage("No META Information found.");
    }
    const CSectionLaserScanner* scanner = UsableScanner(*calibration, calibrationPath);
    if (!scanner)
        return false;
    geometry.position = scanner->m_Position;
    geometry.zeroView = scanner->m_ZeroView;
    geometry.zeroUp = scanner->m_ZeroUp;
    return true;
}
