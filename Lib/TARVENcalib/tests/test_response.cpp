// Camera response curve section: channels, points, sample sets and their elements.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "TestUtil.h"

using namespace calibtest;

namespace {

using Sample = CChainHDRSamplesDll::SAMPLE;

class ResponseCurve : public testing::Test
{
protected:
    TempDir dir;
    // Writes, loads and looks up the curve section as one step; null means that the section is
    // missing or of another class. Pass false for expect where the calibration as a whole should
    // fail to load. The pointer comes from calib, so calib has to outlive its use.
    CSectionCameraResponseCurve* Load(TestCalib& calib, const std::string& content, bool expect = true)
    {
        WriteFile(dir.File("crc.tmc"), CalibFile(content));
        EXPECT_EQ(calib.Load(dir.WFile("crc.tmc").c_str()), expect);
        return dynamic_cast<CSectionCameraResponseCurve*>(
            calib.GetSectionByName(CSectionCameraResponseCurve::GetStaticNameW(), 1));
    }
    // Always writes out.tmc, which some tests load again by that name. It accepts only a save
    // without error.
    std::string Save(CTarvenCalib& calib)
    {
        EXPECT_EQ(calib.Save(dir.WFile("out.tmc").c_str(), true), CTarvenCalib::ErrorNone);
        return ReadFile(dir.File("out.tmc"));
    }
};

TEST_F(ResponseCurve, InvalidChannelCodes)
{
    CSectionCameraResponseCurve crc;
    // The valid codes are 1 for blue, 2 for green and 4 for red. They look like bits but cannot be
    // combined: 3 and 5 are refused just like 0. Every call must answer null or 0 for such a code.
    for (uint8_t channel : {0, 3, 5, 8, 255}) {
        EXPECT_EQ(crc.AddLUTPoint(channel), nullptr);
        EXPECT_EQ(crc.AddSAMPLEPoint(channel), nullptr);
        EXPECT_EQ(crc.CreateLUTChain(channel), nullptr);
        EXPECT_EQ(crc.CreateSAMPLEChain(channel), nullptr);
        EXPECT_EQ(crc.CountLUTPoints(channel), 0u);
        EXPECT_EQ(crc.CountSAMPLEPoints(channel), 0u);
        EXPECT_EQ(crc.GetLUTPoint(channel, 0), nullptr);
        EXPECT_EQ(crc.GetSAMPLEPoint(channel, 0), nullptr);
    }
}

TEST_F(ResponseCurve, TwoHundredFiftySixPointsToSixDecimals)
{
    TestCalib calib;
    auto* crc = static_cast<CSectionCameraResponseCurve*>(calib.AddSection(CSectionCameraResponseCurve::GetStaticNameW()));
    ASSERT_NE(crc, nullptr);
    for (int i = 0; i < 256; ++i) {
        CChainLUTDll* point = crc->AddLUTPoint(4);
        ASSERT_NE(point, nullptr);
        point->m_In = i;
        // The small offset makes rounding and sign matter. Point 0 is -0.0000004, which "%.6f"
        // writes as "-0.000000", so the writer has to keep the minus sign. Point 255 is
        // 0.987653921 and is written as 0.987654.
        point->m_Out = i / 255.0 * 0.987654321 - 0.0000004;
    }
    EXPECT_EQ(crc->CountLUTPoints(4), 256u);
    EXPECT_EQ(crc->GetLUTPoint(4, 255)->m_In, 255.0);
    // Indexes run from 0 to 255 here; one past the end gives null.
    EXPECT_EQ(crc->GetLUTPoint(4, 256), nullptr);
    const std::string saved = Save(calib);
    // The C library's own "%.6f" in the "C" locale is the oracle.
    std::string expected = "<LUT_Red>";
    for (int i = 0; i < 256; ++i) {
        char entry[128];
        std::snprintf(entry, sizeof entry, "<entry in=\"%.6f\" out=\"%.6f\"/>", double(i),
                      i / 255.0 * 0.987654321 - 0.0000004);
        expected += entry;
    }
    // Channels without points are still written, as empty elements, in the fixed order red, green,
    // blue.
    expected += "</LUT_Red><LUT_Green/><LUT_Blue/>";
    EXPECT_NE(saved.find(expected), std::string::npos);

    TestCalib back;
    ASSERT_TRUE(back.Load(dir.WFile("out.tmc").c_str()));
    auto* loaded = dynamic_cast<CSectionCameraResponseCurve*>(back.GetSectionByIndex(0));
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->CountLUTPoints(4), 256u);
    // Six decimals can move a value by at most half of the last digit, 0.0000005, so that is the
    // tolerance.
    for (uint32_t i = 0; i < 256; ++i)
        EXPECT_NEAR(loaded->GetLUTPoint(4, i)->m_Out, i / 255.0 * 0.987654321 - 0.0000004, 5e-7);
}

TEST_F(ResponseCurve, EmptyGreenCurveAndEmptySampleSets)
{
    CTarvenCalib calib;
    auto* crc = static_cast<CSectionCameraResponseCurve*>(calib.AddSection(L"CAMERA_RESPONSE_CURVE"));
    // Only one member of each point is set, so the other is saved as 0. The value 0.1234567 rounds
    // up to 0.123457.
    crc->AddLUTPoint(4)->m_Out = 0.1234567;
    crc->AddLUTPoint(1)->m_In = 2;
    CChainHDRSamplesDll* full = crc->AddSAMPLEPoint(4);
    // In SAMPLE the exposure comes first, but the file writes the value first: {0.5, 10} becomes
    // value 10 and exposure 0.5.
    full->AddEntry(Sample{0.5, 10});
    full->AddEntry(Sample{1.0, 20});
    crc->AddSAMPLEPoint(4);  // stays empty: not written
    crc->AddSAMPLEPoint(2)->AddEntry(Sample{4, 8});
    // In memory the empty set counts, so there are two. It is not written, so after the round trip
    // only one is left. A set's index may therefore shift if an empty set stood before it.
    EXPECT_EQ(crc->CountSAMPLEPoints(4), 2u);
    const std::string saved = Save(calib);
    // Curves and sample sets differ when empty: LUT_Green is written without entries, while
    // nothing at all is written for the blue samples.
    EXPECT_NE(saved.find("<CAMERA_RESPONSE_CURVE revision=\"1\"><LUT_Red><entry in=\"0.000000\" out=\"0.123457\"/></LUT_Red>"
                         "<LUT_Green/><LUT_Blue><entry in=\"2.000000\" out=\"0.000000\"/></LUT_Blue>"
                         "<SAMPLE_Red><entry value=\"10.000000\" exposure=\"0.500000\"/><entry value=\"20.000000\" exposure=\"1.000000\"/></SAMPLE_Red>"
                         "<SAMPLE_Green><entry value=\"8.000000\" exposure=\"4.000000\"/></SAMPLE_Green></CAMERA_RESPONSE_CURVE>"),
              std::string::npos)
        << saved;

    TestCalib back;
    WriteFile(dir.File("crc.tmc"), saved);
    ASSERT_TRUE(back.Load(dir.WFile("crc.tmc").c_str()));
    auto* loaded = static_cast<CSectionCameraResponseCurve*>(back.GetSectionByIndex(0));
    // The empty LUT_Green element reads back as a channel without points and does not make the
    // load fail.
    EXPECT_EQ(loaded->CountLUTPoints(2), 0u);
    EXPECT_EQ(loaded->CountLUTPoints(4), 1u);
    EXPECT_EQ(loaded->CountSAMPLEPoints(4), 1u);  // the empty set is gone
    ASSERT_EQ(loaded->GetSAMPLEPoint(4, 0)->m_Count, 2u);
    EXPECT_EQ(loaded->GetSAMPLEPoint(4, 0)->m_pSamples[1].exposure, 1.0);
    EXPECT_EQ(loaded->GetSAMPLEPoint(4, 0)->m_pSamples[1].value, 20.0);
}

TEST_F(ResponseCurve, SampleSetsInFileOrderAndIncompleteEntries)
{
    TestCalib calib;
    CSectionCameraResponseCurve* crc = Load(
        calib, "<CAMERA_RESPONSE_CURVE revision=\"1\">"
               "<SAMPLE_Red><entry value=\"1\" exposure=\"2\"/></SAMPLE_Red>"
               "<SAMPLE_Red><entry value=\"3\" exposure=\"4\"/><entry value=\"5\" exposure=\"6\"/></SAMPLE_Red>"
               "<SAMPLE_Blue><entry exposure=\"1\"/><entry value=\"7\" exposure=\"8\"/><entry value=\"9\"/></SAMPLE_Blue>"
               "</CAMERA_RESPONSE_CURVE>");
    ASSERT_NE(crc, nullptr);
    // Each SAMPLE_Red element becomes its own set, kept in file order and not merged.
    ASSERT_EQ(crc->CountSAMPLEPoints(4), 2u);
    EXPECT_EQ(crc->GetSAMPLEPoint(4, 0)->m_Count, 1u);
    EXPECT_EQ(crc->GetSAMPLEPoint(4, 1)->m_Count, 2u);
    EXPECT_EQ(crc->GetSAMPLEPoint(4, 1)->m_pSamples[0].exposure, 4.0);
    ASSERT_EQ(crc->CountSAMPLEPoints(1), 1u);
    // A sample entry needs both attributes. Of the three blue ones only value 7 with exposure 8 is
    // complete; the others are skipped without failing the section.
    ASSERT_EQ(crc->GetSAMPLEPoint(1, 0)->m_Count, 1u);
    EXPECT_EQ(crc->GetSAMPLEPoint(1, 0)->m_pSamples[0].value, 7.0);
    EXPECT_EQ(crc->GetSAMPLEPoint(1, 1), nullptr);
}

TEST_F(ResponseCurve, BrokenChannelElementsCostOnlyTheirChannel)
{
    TestCalib calib;
    CSectionCameraResponseCurve* crc = Load(
        calib, "<CAMERA_RESPONSE_CURVE revision=\"1\">"
               "<SAMPLE_Green><entry value=\"1\" exposure=\"2\"/></SAMPLE_Green>"
               "<SAMPLE_Green/>"  // empty: every green set goes
               "<LUT_Red><entry in=\"1\" out=\"2\"/></LUT_Red><LUT_Red/>"
               "<LUT_Blue><entry in=\"1e1\"/><entry out=\"3\"/></LUT_Blue>"
               "</CAMERA_RESPONSE_CURVE>");
    ASSERT_NE(crc, nullptr);
    // An empty element wipes what its channel had gathered so far: the good green set and the good
    // red point, both read before it, are gone. The blue curve is not touched.
    EXPECT_EQ(crc->CountSAMPLEPoints(2), 0u);
    EXPECT_EQ(crc->CountLUTPoints(4), 0u);
    // Curve entries are treated more mildly than sample entries: a missing attribute becomes 0 and
    // the point stays. So the first is 10 to 0, with "1e1" read as 10, and the second has the
    // output 3.
    ASSERT_EQ(crc->CountLUTPoints(1), 2u);
    EXPECT_EQ(crc->GetLUTPoint(1, 0)->m_In, 10.0);
    EXPECT_EQ(crc->GetLUTPoint(1, 0)->m_Out, 0.0);
    EXPECT_EQ(crc->GetLUTPoint(1, 1)->m_Out, 3.0);

    TestCalib empty;
    // With no channel elements at all the load fails, whereas above the one remaining blue curve
    // was enough.
    Load(empty, "<CAMERA_RESPONSE_CURVE revision=\"1\"/>", false);
}

TEST_F(ResponseCurve, CreateChainsStartOver)
{
    CSectionCameraResponseCurve crc;
    for (int i = 0; i < 10; ++i)
        crc.AddLUTPoint(2)->m_In = i + 1;
    // Creating a chain replaces the channel's points and does not append: ten points become one
    // new point with both values at 0. Take the returned pointer as the new start of the chain.
    CChainLUTDll* first = crc.CreateLUTChain(2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(crc.CountLUTPoints(2), 1u);
    EXPECT_EQ(first->m_In, 0.0);
    EXPECT_EQ(first->m_Out, 0.0);
    crc.AddSAMPLEPoint(1);
    crc.AddSAMPLEPoint(1);
    EXPECT_NE(crc.CreateSAMPLEChain(1), nullptr);
    EXPECT_EQ(crc.CountSAMPLEPoints(1), 1u);
    crc.Clear();
    EXPECT_EQ(crc.CountLUTPoints(2), 0u);
    EXPECT_EQ(crc.CountSAMPLEPoints(1), 0u);
    // Clear sets the revision to 0, not to the 1 that a new section has.
    EXPECT_EQ(crc.GetRevision(), 0u);
}

TEST_F(ResponseCurve, ExternalAndPrint)
{
    TestCalib calib;
    // As with the lens section, an external name wins: the red entry inside the element is
    // ignored, and saving writes the element without it.
    CSectionCameraResponseCurve* crc =
        Load(calib, "<CAMERA_RESPONSE_CURVE revision=\"2\" external=\"curve.crc\"><LUT_Red><entry in=\"1\"/></LUT_Red>"
                    "</CAMERA_RESPONSE_CURVE>");
    ASSERT_NE(crc, nullptr);
    EXPECT_EQ(crc->CountLUTPoints(4), 0u);
    EXPECT_NE(Save(calib).find("<CAMERA_RESPONSE_CURVE revision=\"2\" external=\"curve.crc\"/>"), std::string::npos);

    CSectionCameraResponseCurve plain;
    plain.AddLUTPoint(2)->m_Out = 1.25;
    plain.GetLUTPoint(2, 0)->m_In = 0.5;
    // Channels print in the order red, green, blue, and a filled one shows only its points,
    // without a heading. 1.25 lies exactly between two one-decimal values and prints as 1.2,
    // because the tie goes to the even digit.
    EXPECT_EQ(CaptureOutput([&] { plain.Print(); }),
              "Section <CAMERA_RESPONSE_CURVE>:\nRevision: 1\nNo RED LUT points\n0.5 => 1.2\nNo BLUE LUT points\n");
    // Points in a single channel are enough to make the section valid.
    EXPECT_TRUE(plain.IsValid());
}

} // namespace

// A 16-bit camera's curves: three channels of 65,536 points each go out and come back whole.
TEST_F(ResponseCurve, SixteenBitCurvesRoundTrip)
{
    // One point for each 16-bit level, so the inputs run from 0 to 65535.
    constexpr uint32_t kLevels = 65536;
    TestCalib calib;
    auto* crc = static_cast<CSectionCameraResponseCurve*>(calib.AddSection(CSectionCameraResponseCurve::GetStaticNameW()));
    ASSERT_NE(crc, nullptr);
    for (uint8_t channel : {1, 2, 4}) {
        // Appended behind the last point, as the curve tools do (AddLUTPoint walks the chain).
        CChainLUTDll* point = crc->CreateLUTChain(channel);
        for (uint32_t i = 0; i < kLevels; ++i) {
            // Level 0 uses the point CreateLUTChain made. After that, point is always the last
            // one, so each append starts at the end of the chain. Starting from the head each time
            // would take about two billion steps per channel.
            if (i > 0)
                point = static_cast<CChainLUTDll*>(point->AddLast());
            ASSERT_NE(point, nullptr);
            point->m_In = i;
            // The outputs run from -8 at level 0 through 0 at level 255 to 8 at level 65535, so
            // negative values make the round trip too.
            point->m_Out = std::log2(1.0 + i) - 8.0;
        }
    }
    const std::string saved = Save(calib);
    // A rough lower bound of 5,898,240 bytes. Even the shortest entry, with 0.000000 twice, takes
    // 37 characters, so a file that lost many points would fall below it.
    EXPECT_GT(saved.size(), 3u * kLevels * 30);

    TestCalib back;
    ASSERT_TRUE(back.Load(dir.WFile("out.tmc").c_str()));
    auto* loaded = dynamic_cast<CSectionCameraResponseCurve*>(back.GetSectionByIndex(0));
    ASSERT_NE(loaded, nullptr);
    for (uint8_t channel : {1, 2, 4}) {
        // The exact count shows that no point was lost. The last point is then checked as a
        // sample, and it must be 16 - 8 = 8 in each channel.
        ASSERT_EQ(loaded->CountLUTPoints(channel), kLevels);
        EXPECT_NEAR(loaded->GetLUTPoint(channel, kLevels - 1)->m_Out, std::log2(double(kLevels)) - 8.0, 1e-6);
    }
}
