// Line sensor section: values, focus offset table, its order and the external ".xml" file.
#include <gtest/gtest.h>

#include <memory>

#include "TestUtil.h"

using namespace calibtest;

namespace {

// Tests the line sensor section, with most attention to its focus offset table. The declared count
// fixes the table's size, entries fill it in file order, and the finished table is sorted by x.
// Load sends XML through a calibration and returns the section, and TableOf turns its table into
// pairs that gtest can compare. The remaining tests cover number formats, validity and the
// difference between inline and external data.
class Sentivo : public testing::Test
{
protected:
    TempDir dir;
    // Returns the first SENTIVO section even after a failed load, because the check on the result
    // doesn't end the test. The calibration keeps the section, so the pointer is good while calib
    // lives.
    CSectionSentivo* Load(TestCalib& calib, const std::string& content, bool expect = true)
    {
        WriteFile(dir.File("s.tmc"), CalibFile(content));
        EXPECT_EQ(calib.Load(dir.WFile("s.tmc").c_str()), expect) << content;
        return dynamic_cast<CSectionSentivo*>(calib.GetSectionByName(L"SENTIVO", 1));
    }
    std::vector<std::pair<double, double>> TableOf(CSectionSentivo* s)
    {
        std::vector<std::pair<double, double>> t;
        for (uint32_t i = 0; i < s->CountFocusOffsets(); ++i)
            t.emplace_back(s->GetFocusOffset(i).x, s->GetFocusOffset(i).y);
        return t;
    }
};

using Table = std::vector<std::pair<double, double>>;

TEST_F(Sentivo, FocusOffsetTableCases)
{
    struct Case
    {
        const char* content;
        Table table;
    };
    // The nr attribute decides the size. With nr 2, entries of x 3, 2 and 1 keep the first two,
    // which are then sorted to 2 and 3. With nr 3 and two entries, the unused slot stays (0, 0)
    // and sorts to the front. Entries with equal x keep their file order, an entry lacking x or y
    // contributes neither number, and a later table replaces an earlier one. Without nr, or with
    // nr 0, there is no table.
    const Case cases[] = {
        {"<focus_offsets nr=\"3\"><entry x=\"30\" y=\"1\"/><entry x=\"10\" y=\"2\"/><entry x=\"20\" y=\"3\"/></focus_offsets>",
         {{10, 2}, {20, 3}, {30, 1}}},
        {"<focus_offsets nr=\"3\"><entry x=\"5\" y=\"1\"/><entry x=\"1\" y=\"0\"/><entry x=\"5\" y=\"2\"/></focus_offsets>",
         {{1, 0}, {5, 1}, {5, 2}}},
        {"<focus_offsets nr=\"2\"><entry x=\"3\" y=\"1\"/><entry x=\"2\" y=\"2\"/><entry x=\"1\" y=\"3\"/></focus_offsets>",
         {{2, 2}, {3, 1}}},
        {"<focus_offsets nr=\"3\"><entry x=\"3\" y=\"1\"/><entry x=\"2\" y=\"2\"/></focus_offsets>",
         {{0, 0}, {2, 2}, {3, 1}}},
        {"<focus_offsets nr=\"2\"><entry x=\"7\"/><entry x=\"9\" y=\"4\"/><entry y=\"5\"/></focus_offsets>",
         {{0, 0}, {9, 4}}},
        {"<entry x=\"1\" y=\"1\"/><focus_offsets nr=\"1\"/><entry x=\"2\" y=\"2\"/>", {{2, 2}}},
        {"<focus_offsets nr=\"4\"><entry x=\"4\" y=\"0\"/><entry x=\"3\" y=\"0\"/><entry x=\"2\" y=\"0\"/><entry x=\"1\" y=\"0\"/></focus_offsets>"
         "<focus_offsets nr=\"1\"><entry x=\"8\" y=\"8\"/></focus_offsets>",
         {{8, 8}}},
        {"<focus_offsets nr=\"2\"><entry x=\"1\" y=\"1\"/><entry x=\"2\" y=\"2\"/></focus_offsets><focus_offsets nr=\"0\"/>", {}},
        {"<focus_offsets><entry x=\"1\" y=\"1\"/></focus_offsets>", {}},
    };
    for (const Case& c : cases) {
        TestCalib calib;
        CSectionSentivo* s = Load(calib, std::string("<SENTIVO revision=\"1\">") + c.content + "</SENTIVO>");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(TableOf(s), c.table) << c.content;
        if (c.table.empty()) {
            // No table means a null pointer, not an allocated array of length zero.
            EXPECT_EQ(s->m_pFocusOffsets, nullptr) << c.content;
        }
    }
}

// Equal x values must keep their file order. A table of a few entries may come out right even with
// an unstable sort, so this one has 37.
TEST_F(Sentivo, ManyEntriesKeepAStableOrder)
{
    std::string content = "<SENTIVO revision=\"1\"><focus_offsets nr=\"37\">";
    // The x values run 0, 2, 4, 1, 3 and repeat, which gives seven or eight entries for each,
    // while y counts upwards and so records the file order.
    for (int i = 0; i < 37; ++i)
        content += "<entry x=\"" + std::to_string((i * 7) % 5) + "\" y=\"" + std::to_string(i) + "\"/>";
    content += "</focus_offsets></SENTIVO>";
    TestCalib calib;
    CSectionSentivo* s = Load(calib, content);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->CountFocusOffsets(), 37u);
    for (uint32_t i = 1; i < 37; ++i) {
        const auto a = s->GetFocusOffset(i - 1), b = s->GetFocusOffset(i);
        // Among equal x values, y must rise, which is the case only if no two such entries changed
        // places.
        EXPECT_TRUE(a.x < b.x || (a.x == b.x && a.y < b.y)) << i;
    }
}

// A count above MaxFocusOffsets makes the load return false without creating a table. The section
// still exists, and the META element behind it is read as well.
TEST_F(Sentivo, AbsurdCountFailsTheLoadCleanly)
{
    TestCalib calib;
    CSectionSentivo* s = Load(calib,
                              "<SENTIVO revision=\"1\"><focus_offsets nr=\"4294967295\"><entry x=\"1\" y=\"1\"/></focus_offsets>"
                              "</SENTIVO><META revision=\"1\"><date/></META>",
                              false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->CountFocusOffsets(), 0u);
    EXPECT_EQ(s->m_pFocusOffsets, nullptr);
    // The rest of the file was still read as it stands.
    EXPECT_EQ(calib.CountSections(), 2);
    TestCalib limit;
    std::string content = "<SENTIVO><focus_offsets nr=\"" + std::to_string(CSectionSentivo::MaxFocusOffsets) + "\"/></SENTIVO>";
    ASSERT_NE(Load(limit, content), nullptr);
    // The limit itself is allowed. The element has no entries, yet the table has its full size,
    // since the size comes from the declared count.
    EXPECT_EQ(Load(limit, content)->CountFocusOffsets(), CSectionSentivo::MaxFocusOffsets);
}

TEST_F(Sentivo, ValuesReadAndWritten)
{
    TestCalib calib;
    CSectionSentivo* s = Load(calib, "<SENTIVO revision=\"2\"><sensor width=\"6.5432\"/><calibration offset=\"1.25\"/>"
                                     "<pixel_rate maximum=\"65537\"/><gamma value=\"2.2\"/><line_color pattern=\"0X00FF00FF\"/>"
                                     "<focus_offsets nr=\"1\"><entry x=\"12.34\" y=\"-0.06\"/></focus_offsets></SENTIVO>");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_SensorWidth, 6.5432);
    // 65537 is one more than 16 bits can hold twice over from zero, so it wraps: 65537 - 65536 =
    // 1, and 1 is what gets saved.
    EXPECT_EQ(s->m_MaxPixelRate, 1);  // 16 bits
    EXPECT_EQ(s->m_LineColor, 0x00FF00FFu);
    EXPECT_EQ(s->m_Gamma, 2.2);
    ASSERT_EQ(calib.Save(dir.WFile("o.tmc").c_str(), true), CTarvenCalib::ErrorNone);
    // Saving rounds to a fixed number of decimals, three for the sensor width and one for the
    // offsets. The value 1.25 lies exactly halfway in binary and goes to the even digit, 1.2,
    // while -0.06 becomes -0.1.
    EXPECT_NE(ReadFile(dir.File("o.tmc")).find(
                  "<SENTIVO revision=\"2\"><sensor width=\"6.543\"/><calibration offset=\"1.2\"/><pixel_rate maximum=\"1\"/>"
                  "<gamma value=\"2.2\"/><line_color pattern=\"0X00FF00FF\"/>"
                  "<focus_offsets nr=\"1\"><entry x=\"12.3\" y=\"-0.1\"/></focus_offsets></SENTIVO>"),
              std::string::npos)
        << ReadFile(dir.File("o.tmc"));
}

TEST_F(Sentivo, LineColorPatterns)
{
    struct Case
    {
        const char* text;
        uint32_t value;
        const char* written;
    };
    // The text is read as hexadecimal with or without a prefix, so "100" means 256. Text that
    // isn't a number gives 0, and too many digits give the largest 32-bit value. Saving pads to
    // eight digits with the prefix 0X, except that zero is written without it.
    const Case cases[] = {
        {"0X00FF00FF", 0x00FF00FF, "0X00FF00FF"}, {"0xabc", 0xABC, "0X00000ABC"}, {"100", 0x100, "0X00000100"},
        {"0", 0, "00000000"},                     {"zz", 0, "00000000"},         {"FFFFFFFFF", 0xFFFFFFFF, "0XFFFFFFFF"},
    };
    for (const Case& c : cases) {
        TestCalib calib;
        CSectionSentivo* s = Load(calib, std::string("<SENTIVO><line_color pattern=\"") + c.text + "\"/></SENTIVO>");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->m_LineColor, c.value) << c.text;
        ASSERT_EQ(calib.Save(dir.WFile("o.tmc").c_str(), true), CTarvenCalib::ErrorNone);
        EXPECT_NE(ReadFile(dir.File("o.tmc")).find(std::string("pattern=\"") + c.written + "\""), std::string::npos) << c.text;
    }
}

// Begins at the smallest accepted sensor width and then breaks one value at a time, setting it
// right before the next. Gamma and the calibration offset may be zero but not negative, while the
// pixel rate has to be at least 1.
TEST_F(Sentivo, Validity)
{
    CSectionSentivo s;
    s.m_SensorWidth = 0.001;
    s.m_MaxPixelRate = 100;
    s.CreateFocusOffsets(1);
    EXPECT_TRUE(s.IsValid());
    s.m_SensorWidth = 0.0005;
    EXPECT_FALSE(s.IsValid());
    s.m_SensorWidth = 1;
    s.m_Gamma = -0.1;
    EXPECT_FALSE(s.IsValid());
    s.m_Gamma = 0;
    s.m_CalibrationOffset = -1;
    EXPECT_FALSE(s.IsValid());
    s.m_CalibrationOffset = 0;
    s.m_MaxPixelRate = 0;
    EXPECT_FALSE(s.IsValid());
    s.m_MaxPixelRate = 1;
    // A count of 0 removes the table, and an inline section without one is not valid.
    s.CreateFocusOffsets(0);
    EXPECT_FALSE(s.IsValid());
    // The table is still gone at this point, so an external name lifts the demands on the inline
    // values. The extension has to be ".xml" in lower case.
    s.SetExternal(L"line.xml");
    EXPECT_TRUE(s.IsValid());
    s.SetExternal(L"line.XML");
    EXPECT_FALSE(s.IsValid());
}

// Access beyond the table is harmless: reading gives (0, 0), also before a table exists, and
// writing returns false. A caller can't tell such a result from a stored zero entry without asking
// for the count.
TEST_F(Sentivo, TableAccess)
{
    CSectionSentivo s;
    EXPECT_EQ(s.GetFocusOffset(0).x, 0.0);
    ASSERT_TRUE(s.CreateFocusOffsets(5));
    EXPECT_TRUE(s.SetFocusOffset(4, CSectionSentivo::TableEntry(9, 1)));
    EXPECT_FALSE(s.SetFocusOffset(5, CSectionSentivo::TableEntry(1, 1)));
    EXPECT_EQ(s.GetFocusOffset(4).x, 9.0);
    EXPECT_EQ(s.GetFocusOffset(5).x, 0.0);
    EXPECT_EQ(s.GetFocusOffset(5).y, 0.0);
}

TEST_F(Sentivo, PrintAndExternal)
{
    CSectionSentivo s;
    s.m_SensorWidth = 6.5432;
    s.m_LineColor = 0xFF;
    EXPECT_EQ(CaptureOutput([&] { s.Print(); }),
              "Section <SENTIVO>:\nRevision: 1\nCamera sensor width: 6.543\nCalibration offset: 0.0\n"
              "Maximum pixel rate: 0\nGamma: 0.0\nLine color pattern: 0X000000FF\nNo focus offsets\n");
    s.CreateFocusOffsets(2);
    // Index 1 is the second entry. The printed list counts from 1, so it appears as "2. Entry".
    s.SetFocusOffset(1, CSectionSentivo::TableEntry(1.25, 2));
    EXPECT_NE(CaptureOutput([&] { s.Print(); }).find("Focus offsets (2 elements):\n1. Entry = (0.0, 0.0)\n2. Entry = (1.2, 2.0)\n"),
              std::string::npos);

    TestCalib calib;
    CSectionSentivo* ext = Load(calib, "<SENTIVO revision=\"4\" external=\"line.xml\"><sensor width=\"3\"/></SENTIVO>");
    ASSERT_NE(ext, nullptr);
    // The inline sensor width of 3 is skipped because of the external name, and saving writes the
    // attributes alone.
    EXPECT_EQ(ext->m_SensorWidth, 0.0);
    ASSERT_EQ(calib.Save(dir.WFile("o.tmc").c_str(), true), CTarvenCalib::ErrorNone);
    EXPECT_NE(ReadFile(dir.File("o.tmc")).find("<SENTIVO revision=\"4\" external=\"line.xml\"/>"), std::string::npos);
}

// Reads the section from a separate XML document, where the element may lie below another root and
// its name is matched ignoring case. The values replace those of the section, and the previous
// external name is dropped.
TEST_F(Sentivo, ExternalLineSensorFile)
{
    WriteFile(dir.File("line.xml"), "<?xml version=\"1.0\"?><doc><sentivo revision=\"7\" external=\"x.xml\"><sensor width=\"2.5\"/>"
                                    "<focus_offsets nr=\"2\"><entry x=\"2\" y=\"0\"/><entry x=\"1\" y=\"0\"/></focus_offsets>"
                                    "</sentivo></doc>");
    CSectionSentivo s;
    s.SetExternal(L"old.xml");
    ASSERT_TRUE(s.Load(dir.WFile("line.xml").c_str()));
    EXPECT_EQ(s.GetRevision(), 0u);  // the file's revision and external name are not read
    EXPECT_EQ(s.GetExternal(), nullptr);
    EXPECT_EQ(s.m_SensorWidth, 2.5);
    // The table is sorted on this path too: the file lists x 2 before 1.
    EXPECT_EQ(s.GetFocusOffset(0).x, 1.0);

    WriteFile(dir.File("none.xml"), "<?xml version=\"1.0\"?><doc/>");
    // The document is well formed but has no matching element. The section is cleared before the
    // search, so the earlier width of 2.5 is gone after the failure.
    EXPECT_FALSE(s.Load(dir.WFile("none.xml").c_str()));
    EXPECT_EQ(s.m_SensorWidth, 0.0);  // cleared
    EXPECT_FALSE(s.Load(dir.WFile("line.XML").c_str()));
    EXPECT_FALSE(s.Load(static_cast<const wchar_t*>(nullptr)));
}

} // namespace
