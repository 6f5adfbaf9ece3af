// The generator's calibration file as the calibration library reads it.
#include "SynthCapture/SynthCapture.h"

#include "TARVENcalib/Sections.h"
#include "TARVENcalib/TarvenCalib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace {

// Writes a four-profile capture with the recordings and the scene switched off, loads its
// calibration file through CTarvenCalib and compares edition, device, date and scanner mounting
// with fixed values. Each pointer is asserted before its use, since a null one must end the test
// there.
TEST(SynthCaptureCalibration, LoadsThroughTheCalibrationLibrary)
{
    char name[] = "/tmp/synthcapture-calib-XXXXXX";
    // mkdtemp overwrites the X's in place, so the array must be writable and is copied only
    // afterwards.
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    synthcapture::Options o;
    o.profiles = 4;
    o.seed = 42;
    o.writeTagged = o.writeRaw = o.writeScene = false;
    synthcapture::Result r;
    std::string error;
    ASSERT_TRUE(synthcapture::WriteCapture(o, dir, "cal", r, error)) << error;
    // Widens char by char, which is right only for ASCII paths.
    const std::wstring path(r.calibration.begin(), r.calibration.end());
    CTarvenCalib* calib = CTarvenCalib::LoadCalibration(path.c_str());
    ASSERT_NE(calib, nullptr);
    ASSERT_NE(calib->GetEditionName(), nullptr);
    EXPECT_EQ(std::wstring(calib->GetEditionName()), L"TARVENscan");
    // The cast is unchecked: the section name alone vouches for the type.
    auto* meta = static_cast<CSectionMeta*>(calib->GetSectionByName(CSectionMeta::GetStaticNameW(), 1));
    ASSERT_NE(meta, nullptr);
    ASSERT_NE(meta->GetDeviceSerial(), nullptr);
    EXPECT_EQ(std::wstring(meta->GetDeviceSerial()), L"SYN0042");
    EXPECT_EQ(meta->m_Day, 5);
    EXPECT_EQ(meta->m_Month, 3);
    EXPECT_EQ(meta->m_Year, 2010);
    auto* scanner =
        static_cast<CSectionLaserScanner*>(calib->GetSectionByName(CSectionLaserScanner::GetStaticNameW(), 1));
    ASSERT_NE(scanner, nullptr);
    // Exact comparison works because 12.5, -48 and 215 have exact binary forms.
    EXPECT_EQ(scanner->m_Position.x, 12.5);
    EXPECT_EQ(scanner->m_Position.y, -48.0);
    EXPECT_EQ(scanner->m_Position.z, 215.0);
    EXPECT_NEAR(scanner->m_ZeroView.x, 1.0, 1e-5);
    EXPECT_NEAR(scanner->m_ZeroUp.z, 1.0, 1e-5);
    // Tighter than the two checks above: view (1, 0, 0.000009) with up (0, 0, 1) passes those, but
    // its dot product of 9e-6 fails here.
    const double dot = scanner->m_ZeroView.x * scanner->m_ZeroUp.x + scanner->m_ZeroView.y * scanner->m_ZeroUp.y +
                       scanner->m_ZeroView.z * scanner->m_ZeroUp.z;
    EXPECT_NEAR(dot, 0.0, 1e-8);
    EXPECT_TRUE(scanner->IsValid());
    delete calib;
    std::filesystem::remove_all(dir);
}

}  // namespace
