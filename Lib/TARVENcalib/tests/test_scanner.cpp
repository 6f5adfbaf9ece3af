// Laser scanner section: calibration file content, scan profiles and INI files.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "TestUtil.h"

using namespace calibtest;

namespace {

// Drives the laser scanner section through each source it can be filled from: a calibration file,
// a scan profile and an INI file. The helpers write their input into the temporary directory, load
// it and hand back the section or the saved text, and each test then checks the fields, the
// validity rules or the exact output. As gtest builds a new fixture for each test, the fixed file
// names in the helpers don't collide between tests.
class Scanner : public testing::Test
{
protected:
    TempDir dir;
    // Wraps the content into a whole calibration file, loads it and returns the first laser
    // scanner section, or null if there is none. The load result is checked with a non-fatal
    // macro, so a section can still be returned after a load that is expected to fail. The pointer
    // refers to a section held by calib, so callers use it while calib lives and don't delete it.
    CSectionLaserScanner* Load(TestCalib& calib, const std::string& content, bool expect = true)
    {
        WriteFile(dir.File("l.tmc"), CalibFile(content));
        EXPECT_EQ(calib.Load(dir.WFile("l.tmc").c_str()), expect) << content;
        return dynamic_cast<CSectionLaserScanner*>(calib.GetSectionByName(CSectionLaserScanner::GetStaticNameW(), 1));
    }
    // Writes to o.tmc, a different name from the input of Load, so the text returned is what the
    // library wrote and not the content the test supplied.
    std::string Save(CTarvenCalib& calib)
    {
        EXPECT_EQ(calib.Save(dir.WFile("o.tmc").c_str(), true), CTarvenCalib::ErrorNone);
        return ReadFile(dir.File("o.tmc"));
    }
    // Loads a file of the given name and content into the section.
    bool LoadFile(CSectionLaserScanner& section, const std::string& name, const std::string& content)
    {
        WriteFile(dir.File(name), content);
        return section.Load(dir.WFile(name).c_str());
    }
};

TEST_F(Scanner, FullContentRoundTrip)
{
    TestCalib calib;
    CSectionLaserScanner* s = Load(
        calib, "<LASER_SCANNER revision=\"2\"><ethernet ip=\"192.168.0.7\" port=\"2111\"/>"
               "<scanner_vectors><position x=\"0.1234567891\" y=\"-2\" z=\"3e2\"/><zeroview x=\"1\"/><zeroup z=\"1\"/>"
               "</scanner_vectors><control_points><prism name=\"P1\" x=\"12.345\" y=\"1\" z=\"2\"/><prism y=\"5\"/>"
               "</control_points></LASER_SCANNER>");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->GetEthernetIp(), L"192.168.0.7");
    EXPECT_EQ(s->m_Port, 2111u);
    // The exponent form is accepted, so "3e2" reads as 300, and the position keeps all ten
    // decimals in memory.
    EXPECT_EQ(s->m_Position, duduvur::vector3d(0.1234567891, -2, 300));
    // Coordinates that the element leaves out read as zero.
    EXPECT_EQ(s->m_ZeroView, duduvur::vector3d(1, 0, 0));
    EXPECT_EQ(s->m_ZeroUp, duduvur::vector3d(0, 0, 1));
    ASSERT_EQ(s->CountControlPoints(), 2u);
    EXPECT_STREQ(s->GetControlPoint(0)->GetName(), L"P1");
    // A prism without a name attribute has a null name, not an empty one, and saving it writes no
    // name attribute.
    EXPECT_EQ(s->GetControlPoint(1)->GetName(), nullptr);
    EXPECT_EQ(s->GetControlPoint(1)->m_Point, duduvur::vector3d(0, 5, 0));
    // The index is zero-based, and one past the end gives null.
    EXPECT_EQ(s->GetControlPoint(2), nullptr);
    EXPECT_TRUE(s->IsValid());
    // Saving rounds, and by different amounts: the scanner vectors get nine decimals, so
    // 0.1234567891 becomes 0.123456789, while the prisms get one, so 12.345 becomes 12.3. A
    // control point therefore comes back from a saved file less exact than it was in memory.
    EXPECT_NE(Save(calib).find(
                  "<LASER_SCANNER revision=\"2\"><ethernet ip=\"192.168.0.7\" port=\"2111\"/><scanner_vectors>"
                  "<position x=\"0.123456789\" y=\"-2.000000000\" z=\"300.000000000\"/>"
                  "<zeroview x=\"1.000000000\" y=\"0.000000000\" z=\"0.000000000\"/>"
                  "<zeroup x=\"0.000000000\" y=\"0.000000000\" z=\"1.000000000\"/></scanner_vectors>"
                  "<control_points><prism name=\"P1\" x=\"12.3\" y=\"1.0\" z=\"2.0\"/><prism x=\"0.0\" y=\"5.0\" z=\"0.0\"/>"
                  "</control_points></LASER_SCANNER>"),
              std::string::npos)
        << ReadFile(dir.File("o.tmc"));
}

// A section that was just added has no address, port or control points. It is saved with bare
// elements and then loaded again, to show that the writer's empty form is one the reader accepts.
TEST_F(Scanner, EmptySectionWritesEmptyEthernet)
{
    TestCalib calib;
    calib.AddSection(L"LASER_SCANNER");
    const std::string saved = Save(calib);
    EXPECT_NE(saved.find("<LASER_SCANNER revision=\"1\"><ethernet/><scanner_vectors>"), std::string::npos);
    EXPECT_NE(saved.find("<control_points/></LASER_SCANNER>"), std::string::npos);
    TestCalib back;
    // Cuts the section out of the saved file so that Load can wrap it again. The second argument
    // of substr is a length, hence the end position minus the start. This works because the
    // section is the last thing before the closing root tag.
    CSectionLaserScanner* s = Load(back, saved.substr(saved.find("<LASER_SCANNER"), saved.find("</TARVEN_CALIB>") - saved.find("<LASER_SCANNER")));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetEthernetIp(), nullptr);
    EXPECT_EQ(s->m_Port, 0u);
    EXPECT_EQ(s->CountControlPoints(), 0u);  // empty control_points: none
}

TEST_F(Scanner, BrokenPartsAndEndings)
{
    TestCalib calib;
    // The parts come in another order than the writer uses. The second control_points element
    // replaces the list from the first, so the prism already read is gone, and a port that is no
    // number reads as 0.
    CSectionLaserScanner* s = Load(calib, "<LASER_SCANNER><control_points><prism x=\"1\"/></control_points>"
                                          "<control_points/><scanner_vectors/><ethernet port=\"x\"/></LASER_SCANNER>");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->CountControlPoints(), 0u);
    EXPECT_EQ(s->m_Port, 0u);
    TestCalib empty;
    // An element with neither content nor an external name makes the load fail. The returned
    // pointer is of no interest here.
    Load(empty, "<LASER_SCANNER revision=\"1\"/>", false);
}

// Starts from a valid section and breaks one condition at a time, restoring the previous one
// before the next, so each failure has a single cause.
TEST_F(Scanner, Validity)
{
    CSectionLaserScanner s;
    s.SetEthernetIp(L"10.0.0.5");
    s.m_Port = 2111;
    s.m_ZeroView = duduvur::vector3d(1, 0, 0);
    s.m_ZeroUp = duduvur::vector3d(0, 0, 1);
    EXPECT_TRUE(s.IsValid());
    s.m_ZeroView = duduvur::vector3d(0, 0, 0);
    EXPECT_FALSE(s.IsValid());
    // A length this close to zero counts as no direction, so the check can't be a plain comparison
    // with 0.
    s.m_ZeroView = duduvur::vector3d(1e-17, 0, 0);
    EXPECT_FALSE(s.IsValid());
    s.m_ZeroView = duduvur::vector3d(1, 0, 0);
    s.m_Port = 0;
    EXPECT_FALSE(s.IsValid());
    s.m_Port = 1;
    // The port was set back to 1 just before, which leaves the null address as the reason for the
    // failure.
    s.SetEthernetIp(nullptr);
    EXPECT_FALSE(s.IsValid());
    // The address is still null here, so an external name replaces the demands on the inline
    // values. What counts then is the extension: ".tsp" and ".ini" in lower case pass, while
    // ".xml" and ".INI" don't.
    for (const wchar_t* name : {L"scanner.tsp", L"scanner.ini", L"scanner.xml", L"scanner.INI"}) {
        s.SetExternal(name);
        EXPECT_EQ(s.IsValid(), name == std::wstring(L"scanner.tsp") || name == std::wstring(L"scanner.ini"));
    }
}

// The vectors that can place a scanner, and for those that cannot the first vector that
// fails and why (finite, within 1 km, directions of about unit length and not parallel).
TEST_F(Scanner, VectorsThatCannotPlaceAScanner)
{
    using duduvur::vector3d;
    const double nan = std::nan(""), inf = HUGE_VAL;
    // A realistic set that is slightly off the axes, so the rows below can swap in one bad vector
    // while the others stay usable.
    const vector3d position(12.5, -48, 215), view(1, 0.0015, -0.002), up(0.002, 0, 1);
    // The second row sits at the limits: 999999 is just inside 1 km in millimetres, and the
    // lengths 0.5 and 2 are still allowed. The last rows straddle the 30 degrees: up (1, 0, 0.5)
    // is about 26.6 degrees from the view and fails, (1, 0, 0.6) is about 31 degrees away and
    // passes. For the view of 1e300 the reason must show that same length, so the calculation
    // can't square the components directly, which would overflow to infinity.
    const struct {
        vector3d position, view, up;
        // Holds the name of the vector at fault, or an empty string if the three can place a
        // scanner.
        const char* field;
        // Numbers appear with few significant digits, so 1000001 reads 1e+06 in the text although
        // the check itself uses the full value.
        const char* reason;
    } cases[] = {
        {position, view, up, "", ""},
        {vector3d(999999, 0, 0), vector3d(0.5, 0, 0), vector3d(0, 0, 2), "", ""},
        {vector3d(nan, 0, 0), view, up, "position", "(nan, 0, 0) is not a finite vector"},
        {position, vector3d(1, inf, 0), up, "zeroview", "(1, inf, 0) is not a finite vector"},
        {position, view, vector3d(0, -inf, 1), "zeroup", "(0, -inf, 1) is not a finite vector"},
        {vector3d(1e300, 0, 0), view, up, "position", "(1e+300, 0, 0) lies more than 1 km from the head"},
        {vector3d(0, 1000001, 0), view, up, "position", "(0, 1e+06, 0) lies more than 1 km from the head"},
        {position, vector3d(0, 0, 0), up, "zeroview", "(0, 0, 0) is no direction: its length 0 lies outside 0.5 to 2"},
        {position, vector3d(1e300, 0, 0), up, "zeroview",
         "(1e+300, 0, 0) is no direction: its length 1e+300 lies outside 0.5 to 2"},
        {position, view, vector3d(0, 0, 0.4), "zeroup",
         "(0, 0, 0.4) is no direction: its length 0.4 lies outside 0.5 to 2"},
        {position, vector3d(1, 0, 0), vector3d(1, 0, 0.5), "zeroup",
         "(1, 0, 0.5) lies within 30 degrees of the zeroview (1, 0, 0)"},
        {position, vector3d(1, 0, 0), vector3d(1, 0, 0.6), "", ""},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each row starts empty. A usable row expects an empty
        // reason, and text left from an earlier row would spoil that.
        std::string reason;
        EXPECT_EQ(CSectionLaserScanner::UnusableScannerVector(c.position, c.view, c.up, reason), c.field) << c.reason;
        EXPECT_EQ(reason, c.reason);
    }
    // A section checks its own vectors: a new one has none that place a scanner.
    CSectionLaserScanner s;
    std::string reason;
    // The position of a new section is the origin and passes, so the zero view is the first vector
    // reported.
    EXPECT_EQ(s.UnusableScannerVector(reason), "zeroview");
    s.m_ZeroView = view;
    s.m_ZeroUp = up;
    EXPECT_EQ(s.UnusableScannerVector(reason), "");
}

TEST_F(Scanner, ControlPointListOperations)
{
    CSectionLaserScanner s;
    EXPECT_EQ(s.CountControlPoints(), 0u);
    CChainControlPointsDll* a = s.AddControlPoint();
    a->SetName(L"A");
    CChainControlPointsDll* b = s.AddControlPoint();
    EXPECT_EQ(s.CountControlPoints(), 2u);
    EXPECT_EQ(s.GetControlPoint(1), b);
    // Replaces the list by a new one with a single blank element, so the count goes from 2 to 1
    // and not to 3. The name A is not carried over.
    CChainControlPointsDll* fresh = s.CreateControlPointChain();
    EXPECT_EQ(s.CountControlPoints(), 1u);
    EXPECT_EQ(fresh->GetName(), nullptr);
}

// Checks the printed form for a nearly blank section and for a filled one. A null address or name
// prints as "(null)", and coordinates print with three decimals, unlike in the saved file.
TEST_F(Scanner, Print)
{
    CSectionLaserScanner s;
    s.m_ZeroUp = duduvur::vector3d(0, 0, 1);
    EXPECT_EQ(CaptureOutput([&] { s.Print(); }),
              "Section <LASER_SCANNER>:\nRevision: 1\nEthernet connection: (null):0\n"
              "Scanner position = (0.000, 0.000, 0.000)\nScanner zero view = (0.000, 0.000, 0.000)\n"
              "Scanner zero up = (0.000, 0.000, 1.000)\nNo control points\n");
    s.SetEthernetIp(L"1.2.3.4");
    s.m_Port = 9;
    s.AddControlPoint()->SetName(L"P");
    s.AddControlPoint()->m_Point = duduvur::vector3d(1.5, 2, 3);
    const std::string out = CaptureOutput([&] { s.Print(); });
    EXPECT_NE(out.find("Ethernet connection: 1.2.3.4:9\n"), std::string::npos);
    EXPECT_NE(out.find("Control points (2 elements):\n\tP = (0.000, 0.000, 0.000)\n\t(null) = (1.500, 2.000, 3.000)\n"),
              std::string::npos);
}

// The profile holds decoys with x from 6 to 9, placed outside META or outside prisms. If the
// reader went by element name alone and not by where the element stands, one of them would end up
// in the position or the control points.
TEST_F(Scanner, ScanProfile)
{
    const std::string profile =
        "<?xml version=\"1.0\"?>\n<TARVEN_SCAN_PROFILE><vector x=\"9\"/><scanner_position x=\"9\"/>"
        "<META><scanner_position x=\"1\" y=\"2\" z=\"3\"/><scanner_zeroview x=\"1\"/><scanner_zeroup z=\"1\"/>"
        "<vector x=\"8\"/><prisms><vector x=\"1\" y=\"1\" z=\"1\"/><vector x=\"2\" y=\"2\" z=\"2\"/></prisms>"
        "<vector x=\"7\"/></META><vector x=\"6\"/></TARVEN_SCAN_PROFILE>";
    CSectionLaserScanner s;
    s.SetEthernetIp(L"10.0.0.1");
    s.m_Port = 5;
    // This blank point must disappear: the profile brings two, and the count expected below is 2,
    // not 3.
    s.AddControlPoint();
    ASSERT_TRUE(LoadFile(s, "scan.tsp", profile));
    EXPECT_EQ(s.m_Position, duduvur::vector3d(1, 2, 3));
    EXPECT_EQ(s.m_ZeroView, duduvur::vector3d(1, 0, 0));
    EXPECT_EQ(s.m_ZeroUp, duduvur::vector3d(0, 0, 1));
    ASSERT_EQ(s.CountControlPoints(), 2u);
    EXPECT_EQ(s.GetControlPoint(1)->m_Point, duduvur::vector3d(2, 2, 2));
    EXPECT_EQ(s.GetControlPoint(0)->GetName(), nullptr);
    EXPECT_STREQ(s.GetEthernetIp(), L"10.0.0.1");  // kept
    EXPECT_EQ(s.m_Port, 5u);

    CSectionLaserScanner t;
    // A profile without META, one that breaks off and one with another root element are all
    // refused.
    EXPECT_FALSE(LoadFile(t, "empty.tsp", "<TARVEN_SCAN_PROFILE/>"));
    EXPECT_FALSE(LoadFile(t, "cut.tsp", "<TARVEN_SCAN_PROFILE><META>"));
    EXPECT_FALSE(LoadFile(t, "other.tsp", "<OTHER/>"));
    // An empty prisms element has no end tag of its own. A reader that waits for one would still
    // believe it is inside the list and take the following vector as a control point.
    EXPECT_TRUE(LoadFile(t, "emptyprisms.tsp", "<TARVEN_SCAN_PROFILE><META><prisms/><vector x=\"1\"/></META></TARVEN_SCAN_PROFILE>"));
    EXPECT_EQ(t.CountControlPoints(), 0u);  // <prisms/> holds no vector
}

// One row of the INI rule table: file content and what the section holds afterwards.
struct IniCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    // A std::string and not a plain pointer, because one row contains a zero byte, at which a C
    // string would end.
    std::string content;
    bool loads;
    const wchar_t* ip;  // null: unset
    // Zero stands for both a port that was never given and one that couldn't be read.
    uint32_t port;
};

// Supplies a temporary directory to each table row; gtest creates a new object per row, so no row
// sees the file of another.
class IniRules : public testing::TestWithParam<IniCase>
{
protected:
    TempDir dir;
};

// Fills the section with old values before loading, so that a row expecting null and 0 proves that
// the INI reader resets address and port. That holds for the rows that fail to load as well.
TEST_P(IniRules, Apply)
{
    const IniCase& c = GetParam();
    WriteFile(dir.File("scanner.ini"), c.content);
    CSectionLaserScanner s;
    s.SetEthernetIp(L"old");
    s.m_Port = 77;
    s.m_ZeroUp = duduvur::vector3d(0, 0, 1);
    s.AddControlPoint();
    EXPECT_EQ(s.Load(dir.WFile("scanner.ini").c_str()), c.loads);
    // EXPECT_STREQ compares the characters, while the unset case needs a pointer check, as an
    // empty string is not the same as null.
    if (c.ip)
        EXPECT_STREQ(s.GetEthernetIp(), c.ip);
    else
        EXPECT_EQ(s.GetEthernetIp(), nullptr);
    EXPECT_EQ(s.m_Port, c.port);
    // The geometry is not touched by the INI file.
    EXPECT_EQ(s.m_ZeroUp, duduvur::vector3d(0, 0, 1));
    EXPECT_EQ(s.CountControlPoints(), 1u);
}

// An address ends at the first blank, but a port must be a number as a whole, so "2111 # main"
// gives 0 and so does a value too big for 32 bits. Loading needs some line besides blanks and
// comments, though neither key has to occur. Bytes that aren't valid UTF-8 are read singly as
// Windows-1252: in MixedBytes, 80 becomes the euro sign, the pair C3 A9 an e with acute, and the
// lone C3 a capital A with tilde. NulInside passes an explicit length to carry its zero byte.
const IniCase kIniCases[] = {
    {"Basic", "Ethernet IP address = 10.0.0.5\nEthernet TCP port=2111\n", true, L"10.0.0.5", 2111},
    {"CrLf", "Ethernet IP address = 10.0.0.5\r\nEthernet TCP port=2111\r\n", true, L"10.0.0.5", 2111},
    {"NoFinalLineEnd", "Ethernet TCP port=2111", true, nullptr, 2111},
    {"PortWithComment", "Ethernet IP address=1.2.3.4\nEthernet TCP port=2111 # main\n", true, L"1.2.3.4", 0},
    {"IpFirstWord", "Ethernet IP address = 10.0.0.5 backup\n", true, L"10.0.0.5", 0},
    {"IpFirstWordTab", "Ethernet IP address =\t10.0.0.6\tspare  \n", true, L"10.0.0.6", 0},
    {"OnlyComments", "# comment\n  ; another\n\n   \t\n", false, nullptr, 0},
    {"Empty", "", false, nullptr, 0},
    {"NeitherKey", "[Scanner]\nSpeed = 10\n", true, nullptr, 0},
    {"KeysAreCaseSensitive", "ethernet ip address = 1.1.1.1\nETHERNET TCP PORT = 1\n", true, nullptr, 0},
    {"LaterLineWins", "Ethernet TCP port=1\nEthernet TCP port = 2\n", true, nullptr, 2},
    {"LeadingBlanks", "   \tEthernet TCP port \t =  \f 2111 \t\n", true, nullptr, 2111},
    {"EmptyValue", "Ethernet IP address =\nEthernet TCP port =   \n", true, nullptr, 0},
    {"EmptyKeySkipped", "= 5\n  =\nEthernet TCP port=3\n", true, nullptr, 3},
    {"KeyWithoutEquals", "Ethernet TCP port\n", true, nullptr, 0},
    {"PortSigns", "Ethernet TCP port=+80\n", true, nullptr, 80},
    {"NegativePort", "Ethernet TCP port=-80\n", true, nullptr, 0},
    {"HugePort", "Ethernet TCP port=99999999999\n", true, nullptr, 0},
    {"ValueWithEquals", "Ethernet IP address = a=b\n", true, L"a=b", 0},
    {"Windows1252Byte", "Ethernet IP address = caf\xE9\n", true, L"caf\u00e9", 0},
    {"Utf8Text", "Ethernet IP address = caf\xC3\xA9\xE2\x82\xAC\n", true, L"caf\u00e9\u20ac", 0},
    {"MixedBytes", "Ethernet IP address = \x80\xC3\xA9\xC3\n", true, L"\u20ac\u00e9\u00c3", 0},
    {"NulInside", std::string("Ethernet TCP port=21\0 1\n", 23), true, nullptr, 0},
};

// The lambda names each test after its row, so a failure reads as Table/IniRules.Apply/CrLf and
// not as an index.
INSTANTIATE_TEST_SUITE_P(Table, IniRules, testing::ValuesIn(kIniCases),
                         [](const testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

// Separates two kinds of failure. A name ending in ".ini" resets address and port even if the file
// can't be opened, while an extension the section doesn't know is refused before anything changes.
TEST_F(Scanner, IniFileMustBeNamedAndReadable)
{
    CSectionLaserScanner s;
    s.SetEthernetIp(L"keep");
    EXPECT_FALSE(s.Load(dir.WFile("missing.ini").c_str()));
    EXPECT_EQ(s.GetEthernetIp(), nullptr);  // cleared even so
    s.SetEthernetIp(L"keep");
    EXPECT_FALSE(LoadFile(s, "scanner.cfg", "Ethernet TCP port=1\n"));
    EXPECT_STREQ(s.GetEthernetIp(), L"keep");
    EXPECT_FALSE(s.Load(static_cast<const wchar_t*>(nullptr)));
}

// A section can also fill itself from a whole calibration file, taking over the revision along
// with the values.
TEST_F(Scanner, FromACalibrationFileFirst)
{
    WriteFile(dir.File("dev.tmc"), CalibFile("<LASER_SCANNER revision=\"5\"><ethernet port=\"7\"/></LASER_SCANNER>"));
    CSectionLaserScanner s;
    ASSERT_TRUE(s.Load(dir.WFile("dev.tmc").c_str()));
    EXPECT_EQ(s.GetRevision(), 5u);
    EXPECT_EQ(s.m_Port, 7u);
}

// The external name takes precedence over inline content: the port of 7 is not read, and saving
// writes an element with just its attributes.
TEST_F(Scanner, ExternalSectionKeepsOnlyItsName)
{
    TestCalib calib;
    CSectionLaserScanner* s = Load(calib, "<LASER_SCANNER revision=\"1\" external=\"scanner.ini\"><ethernet port=\"7\"/></LASER_SCANNER>");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_Port, 0u);
    EXPECT_NE(Save(calib).find("<LASER_SCANNER revision=\"1\" external=\"scanner.ini\"/>"), std::string::npos);
}

} // namespace
