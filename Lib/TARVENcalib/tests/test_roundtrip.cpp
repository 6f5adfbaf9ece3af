// A calibration file with every section kind and an unknown element passes through load and
// save unchanged; xmllint's canonical form is the judge.
#include <gtest/gtest.h>

#include "TestUtil.h"

using namespace calibtest;

namespace {

// Every number is written in the form the library writes, so the canonical forms match.
std::string MeshChildren()
{
    // Adds 25 empty elements, from mesh_v0 to mesh_v24, as children of the optic model, so the
    // numbering starts at zero and each name differs.
    std::string text;
    for (int k = 0; k < 25; ++k)
        text += "<mesh_v" + std::to_string(k) + "/>";
    return text;
}

// Builds the input from adjacent string literals, which the compiler joins, with the mesh elements
// spliced in by the one pair of plus signs. The nine top-level elements are also the section count
// that the test expects. The content includes escaped markup, a two-byte UTF-8 character, a
// comment inside an unknown element and a prism without a name, since each of these could get lost
// between parsing and writing.
std::string FullFile()
{
    return CalibFile(
        "<META revision=\"3\"><library_version major=\"1\" minor=\"0\"/><date day=\"05\" month=\"03\" year=\"2010\"/>"
        "<device serial=\"S-12 &amp; &lt;x&gt; \xC3\xA9\"/></META>"
        "<ASSEMBLY revision=\"1\" external=\"frame.asm\"/>"
        "<OPTIC_MODEL revision=\"2\" type=\"rectilinear\" PAN=\"1.000000000E+01\" ZOOM=\"1.000000000E+00\" "
        "FLENGTH=\"8.000000000E+00\" WIDTH=\"6.400000000E+00\" HEIGHT=\"4.800000000E+00\" INNER_PAN=\"0.000000000E+00\" "
        "INNER_TILT=\"0.000000000E+00\" focal_length=\"8.000000000E+00\">" +
        MeshChildren() +
        "<sensor_size width=\"6.400000000E+00\" height=\"4.800000000E+00\"/><fov/><center/></OPTIC_MODEL>"
        "<VENDOR_DATA kind=\"x\" n=\"1\"><item a=\"1\">text &amp; more</item><item/><!-- note --></VENDOR_DATA>"
        "<LASER_SCANNER revision=\"1\"><ethernet ip=\"192.168.1.10\" port=\"2111\"/><scanner_vectors>"
        "<position x=\"1.500000000\" y=\"-2.250000000\" z=\"100.000000000\"/>"
        "<zeroview x=\"1.000000000\" y=\"0.000000000\" z=\"0.000000000\"/>"
        "<zeroup x=\"0.000000000\" y=\"0.000000000\" z=\"1.000000000\"/></scanner_vectors>"
        "<control_points><prism name=\"P1\" x=\"1.0\" y=\"2.0\" z=\"3.0\"/><prism x=\"4.0\" y=\"5.0\" z=\"6.0\"/>"
        "</control_points></LASER_SCANNER>"
        "<SENTIVO revision=\"1\"><sensor width=\"6.543\"/><calibration offset=\"1.5\"/><pixel_rate maximum=\"4000\"/>"
        "<gamma value=\"2.2\"/><line_color pattern=\"0X00FF00FF\"/><focus_offsets nr=\"2\"><entry x=\"1.0\" y=\"2.0\"/>"
        "<entry x=\"3.0\" y=\"4.0\"/></focus_offsets></SENTIVO>"
        "<CONFIGURATION revision=\"1\" external=\"device.cfg\"/>"
        "<CAMERA_RESPONSE_CURVE revision=\"1\"><LUT_Red><entry in=\"0.000000\" out=\"0.000000\"/>"
        "<entry in=\"255.000000\" out=\"1.000000\"/></LUT_Red><LUT_Green/><LUT_Blue><entry in=\"1.000000\" out=\"0.500000\"/>"
        "</LUT_Blue><SAMPLE_Red><entry value=\"0.250000\" exposure=\"0.001000\"/></SAMPLE_Red>"
        "<SAMPLE_Blue><entry value=\"0.500000\" exposure=\"0.010000\"/><entry value=\"0.750000\" exposure=\"0.020000\"/>"
        "</SAMPLE_Blue></CAMERA_RESPONSE_CURVE>"
        "<EMPTY_VENDOR/>",
        "edition=\"TARVENscan\" checksum=\"123\"");
}

TEST(RoundTrip, EverySectionKindAndAnUnknownElement)
{
    // Canonical needs this tool to compare the two files, so without it the test is reported as
    // skipped and not as failed.
    if (!HaveTool("/usr/bin/xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    TempDir dir;
    WriteFile(dir.File("in.tmc"), FullFile());
    TestCalib calib;
    ASSERT_TRUE(calib.Load(dir.WFile("in.tmc").c_str()));
    // Seven of the nine are known kinds. VENDOR_DATA and EMPTY_VENDOR count too, because an
    // unknown element becomes a section of its own.
    EXPECT_EQ(calib.CountSections(), 9);
    EXPECT_EQ(calib.Checksum(), 123u);
    ASSERT_EQ(calib.Save(dir.WFile("out.tmc").c_str(), false), CTarvenCalib::ErrorNone);
    std::string in, out;
    ASSERT_TRUE(Canonical(dir.File("in.tmc"), in));
    ASSERT_TRUE(Canonical(dir.File("out.tmc"), out));
    // Canonical XML evens out attribute order and the two ways to write an empty element, but not
    // the text of numbers. A value saved with another count of decimals would therefore differ
    // here.
    EXPECT_EQ(in, out);
    // The saved file is again a file that loads into the same document.
    TestCalib again;
    ASSERT_TRUE(again.Load(dir.WFile("out.tmc").c_str()));
    ASSERT_EQ(again.Save(dir.WFile("again.tmc").c_str(), false), CTarvenCalib::ErrorNone);
    // This comparison is byte for byte, since both files come from the same writer: once saved, a
    // document must not drift on the next load and save.
    EXPECT_EQ(ReadFile(dir.File("out.tmc")), ReadFile(dir.File("again.tmc")));
    // xmllint accepts the output as well-formed XML.
    EXPECT_EQ(calibtest::Run("/usr/bin/xmllint --noout '" + dir.File("out.tmc") + "' 2>/dev/null"), 0);
    const std::string printed = CaptureOutput([&] { calib.Print(); });
    // With a start position of 0, rfind can match at the very beginning only, so the result 0
    // means that the output starts with this text.
    EXPECT_EQ(printed.rfind("TARVENcalib data:\nEdition name: TARVENscan\nChecksum: 123\nSection <META>:\n", 0), 0u);
    EXPECT_NE(printed.find("Section <VENDOR_DATA>:\nUnknown section\n"), std::string::npos);
}

} // namespace
