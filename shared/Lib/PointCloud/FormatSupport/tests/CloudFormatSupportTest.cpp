// The helpers of the exchange formats: number scanning as the C library reads numbers (but
// locale-free), formatting as printf in the "C" locale, text-mode lines, saturating
// conversions and the normalising value range.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "CloudFormatSupport.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"

using namespace cloudformat;

namespace {

// A locale whose decimal separator is a comma; compiled into a private folder when none is
// installed.
class CommaLocale {
public:
    // Tries the installed locales first and runs the slower compilation only when none of them has
    // a decimal comma.
    CommaLocale()
    {
        m_Active = Choose();
        if (!m_Active && ToolExists("/usr/bin/localedef") &&
            ToolExists("/usr/share/i18n/locales/de_DE")) {
            std::string out;
            RunTool({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", m_Dir.File("de_DE.UTF-8")},
                    out);
            // Makes setlocale search the private folder for the second attempt; the variable is
            // removed afterwards so that later lookups are not affected.
            setenv("LOCPATH", m_Dir.Path().c_str(), 1);
            m_Active = Choose();
            unsetenv("LOCPATH");
        }
    }
    // The locale belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    ~CommaLocale() { std::setlocale(LC_NUMERIC, "C"); }
    bool Active() const { return m_Active; }

private:
    static bool Choose()
    {
        // A locale counts only if its separator really is a comma, whatever its name. A successful
        // match stays in force, which is what the test needs.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_NUMERIC, name) && std::string(localeconv()->decimal_point) == ",")
                return true;
        return false;
    }
    TempFolder m_Dir;
    bool m_Active = false;
};

// One input with its expected outcome. The count in used starts at the beginning of the text and
// includes skipped white space: "  -2.25 x" gives 2 + 5 = 7. Value and count are compared only
// when ok is true.
struct DoubleCase {
    const char* text;
    bool ok;
    double value;
    size_t used;
};

TEST(FormatSupport, ScanDoubleReadsLikeTheCLibrary)
{
    const DoubleCase cases[] = {
        {"1.5", true, 1.5, 3},          {"  -2.25 x", true, -2.25, 7},
        {"+3", true, 3.0, 2},           {".5", true, 0.5, 2},
        {"1.5E+01", true, 15.0, 7},     {"1.5E+001", true, 15.0, 8},
        {"1e-3", true, 0.001, 4},       {"7.", true, 7.0, 2},
        {"abc", false, 0.0, 0},         {"", false, 0.0, 0},
        {"-", false, 0.0, 0},           {"1e999", true, HUGE_VAL, 5},
        {"\t42\r\n", true, 42.0, 3},    {"1,5", true, 1.0, 1},
    };
    for (const DoubleCase& c : cases) {
        const std::string text = c.text;
        const char* p = text.data();
        // No case expects -7, so a scan that reports success without storing a value is noticed.
        double v = -7;
        EXPECT_EQ(ScanDouble(p, text.data() + text.size(), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
            EXPECT_EQ(size_t(p - text.data()), c.used) << c.text;
        }
    }
}

// Covers both sides of the limits: 2147483648 is one too large as a positive number but fits
// exactly with a minus sign, and eleven nines exceed 32 bits in either direction.
TEST(FormatSupport, ScanInt32SaturatesAndStopsAtTheFirstNonDigit)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } const cases[] = {
        {"255", true, 255},         {" -2048", true, -2048},        {"+7", true, 7},
        {"1.9", true, 1},           {"99999999999", true, INT32_MAX}, {"-99999999999", true, INT32_MIN},
        {"2147483648", true, INT32_MAX}, {"-2147483648", true, INT32_MIN}, {"x1", false, 0},
        {"-", false, 0},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        const char* p = text.data();
        int32_t v = -7;
        EXPECT_EQ(ScanInt32(p, text.data() + text.size(), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // Tokens may carry trailing characters when converted, whereas TokenIsNumber demands that the
    // number fill the token.
    EXPECT_EQ(TokenToInt32("12abc"), 12);
    EXPECT_EQ(TokenToInt32("abc"), 0);
    EXPECT_EQ(TokenToDouble("2.5e+001"), 25.0);
    EXPECT_TRUE(TokenIsNumber("-1.0e-3"));
    EXPECT_FALSE(TokenIsNumber("1.0x"));
    EXPECT_FALSE(TokenIsNumber(""));
}

TEST(FormatSupport, NumbersIgnoreTheLocale)
{
    CommaLocale comma;
    // Without such a locale the checks would pass even for locale-dependent code, so the test is
    // skipped instead of reporting success.
    if (!comma.Active())
        GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(TokenToDouble("1.25"), 1.25);
    TempFolder dir;
    FILE* f = std::fopen(dir.File("n.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    {
        Output out(f);
        out.Fixed(1.5, 3);
        out.Char(' ');
        out.Fixed(-0.25, 6);
        // The flush moves the text from Output to the stream, and fclose then brings it to the
        // file before it is read back.
        ASSERT_TRUE(out.Flush());
    }
    std::fclose(f);
    EXPECT_EQ(ReadText(dir.File("n.txt")), "1.500 -0.250000");
}

TEST(FormatSupport, OutputFormatsAsPrintf)
{
    // Chosen for rounding and signs: -0.0 must keep its minus, 1.0005 has no exact binary form,
    // and 0.0004999 gives 0.000 with three decimals but 0.000500 with six.
    const double values[] = {0.0, -0.0, 1.0005, 2.5, -1234.56789, 1e20, 0.0004999, 3.14159265};
    TempFolder dir;
    for (int precision : {3, 6}) {
        for (double v : values) {
            FILE* f = std::fopen(dir.File("o.txt").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            {
                Output out(f);
                out.Fixed(v, precision);
                ASSERT_TRUE(out.Flush());
            }
            std::fclose(f);
            char expected[512];
            // snprintf follows the process locale, so this comparison relies on LC_NUMERIC being
            // "C", which the destructor of CommaLocale restores.
            std::snprintf(expected, sizeof expected, "%.*f", precision, v);
            EXPECT_EQ(ReadText(dir.File("o.txt")), expected) << v;
        }
    }
}

TEST(FormatSupport, BinaryValuesAreLittleEndian)
{
    TempFolder dir;
    FILE* f = std::fopen(dir.File("b.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    {
        Output out(f);
        out.U32LE(0x04030201u);
        out.F32LE(1.0f);
        out.F64LE(-2.0);
        out.I32LE(-2);
        ASSERT_TRUE(out.Flush());
        // 4 + 4 + 8 + 4 bytes. The count advances in Flush, so it would still be 0 before the
        // flush above.
        EXPECT_EQ(out.Written(), 20u);
    }
    std::fclose(f);
    const std::vector<uint8_t> b = ReadFileBytes(dir.File("b.bin"));
    // The bit patterns behind the bytes are 0x3F800000 for 1.0f, 0xC000000000000000 for -2.0 and
    // 0xFFFFFFFE for the integer -2, each with its lowest byte first.
    const std::vector<uint8_t> expected = {1, 2, 3, 4, 0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0,
                                           0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(b, expected);
}

TEST(FormatSupport, LinesAsATextModeStreamDeliversThem)
{
    TempFolder dir;
    const std::string longLine(300, 'a');
    // Mixes both kinds of line end, a lone CR inside a line and a last line without an end.
    WriteText(dir.File("l.txt"), "one\r\ntwo\nthree\r" + longLine + "\r\nlast");
    FILE* f = std::fopen(dir.File("l.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    LineReader lines(f);
    std::string_view line;
    ASSERT_TRUE(lines.Next(line));
    EXPECT_EQ(line, "one\n");
    ASSERT_TRUE(lines.Next(line));
    EXPECT_EQ(line, "two\n");
    ASSERT_TRUE(lines.Next(line));
    // The lone CR neither ends the line nor disappears; only the one directly before the LF is
    // removed.
    EXPECT_EQ(line, "three\r" + longLine + "\n");
    ASSERT_TRUE(lines.Next(line));
    // Text without a line end is still delivered, and the end of the file is reported by the
    // following call.
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(lines.Next(line));
    std::fclose(f);
}

TEST(FormatSupport, AZeroByteEndsTheTextOfItsLine)
{
    TempFolder dir;
    // The length of 14 is given explicitly because a string built from the literal alone would
    // stop at its first zero byte.
    WriteText(dir.File("z.txt"), std::string("ab\0cd\r\nef\n\0\ngh", 14));
    FILE* f = std::fopen(dir.File("z.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    LineReader lines(f);
    std::string_view line;
    ASSERT_TRUE(lines.Next(line));
    // The line feed goes with the dropped text, so this line has no LF at its end, unlike the next
    // one.
    EXPECT_EQ(line, "ab");
    ASSERT_TRUE(lines.Next(line));
    EXPECT_EQ(line, "ef\n");
    ASSERT_TRUE(lines.Next(line));
    // An empty view together with a true result: the line consisted of a zero byte and its line
    // end.
    EXPECT_EQ(line, "");
    ASSERT_TRUE(lines.Next(line));
    EXPECT_EQ(line, "gh");
    EXPECT_FALSE(lines.Next(line));
    std::fclose(f);
}

TEST(FormatSupport, HugeLinesComeInPieces)
{
    TempFolder dir;
    // Ten characters more than one piece holds, so the text must arrive as 65536 characters and
    // then 10 with the LF.
    WriteText(dir.File("h.txt"), std::string(LineReader::kMaxLine + 10, 'b') + "\n");
    FILE* f = std::fopen(dir.File("h.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    LineReader lines(f);
    std::string_view line;
    ASSERT_TRUE(lines.Next(line));
    // The first piece carries no line feed, which is how a caller can tell that the line goes on.
    EXPECT_EQ(line.size(), LineReader::kMaxLine);
    ASSERT_TRUE(lines.Next(line));
    EXPECT_EQ(line, std::string(10, 'b') + "\n");
    EXPECT_FALSE(lines.Next(line));
    std::fclose(f);
}

TEST(FormatSupport, TokensSplitAtRunsOfBlanks)
{
    std::vector<std::string_view> t;
    SplitTokens("  a\tbb   c \n", t);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "a");
    EXPECT_EQ(t[1], "bb");
    EXPECT_EQ(t[2], "c");
    // Reuses the vector to show that the tokens of the previous line are cleared even when the new
    // line has none.
    SplitTokens("\n", t);
    EXPECT_TRUE(t.empty());
}

TEST(FormatSupport, PointLinesReadTheirTokens)
{
    double xyz[3];
    int32_t v[4];
    EXPECT_EQ(ScanPointLine("1 2 3\n", xyz, v), 3);
    // Eight tokens are given but seven counted: the 10 is the last one stored, in v[3], and the 11
    // is not read.
    EXPECT_EQ(ScanPointLine("1.5  -2  3e0 7 8 9 10 11\n", xyz, v), 7);
    EXPECT_EQ(xyz[0], 1.5);
    EXPECT_EQ(v[3], 10);
    EXPECT_EQ(ScanPointLine("1 2\n", xyz, v), 2);
    EXPECT_EQ(ScanPointLine("", xyz, v), 0);
    // Every token counts: one that is not a number, or not an integer, reads as its start.
    EXPECT_EQ(ScanPointLine("1 2 3 4 x 6\n", xyz, v), 6);
    // The x still takes its place as a zero, so the 6 after it lands in v[2] and does not move up.
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 6);
    EXPECT_EQ(ScanPointLine("1 2 3 0.5 10 20 30\r\n", xyz, v), 7);
    // Integer scanning stops at the point, so 0.5 reads as 0, and the rest of that token is not
    // taken for another field.
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 10);
    EXPECT_EQ(v[3], 30);
    EXPECT_EQ(ScanPointLine("x 2,5 3\n", xyz, v), 3);
    EXPECT_EQ(xyz[0], 0.0);
    // The comma is neither a separator nor a decimal point: "2,5" is one token with the value 2.
    EXPECT_EQ(xyz[1], 2.0);
}

TEST(FormatSupport, ConversionsSaturate)
{
    // Fractions are cut towards zero on both sides; rounding would give 2 and -2.
    EXPECT_EQ(TruncToInt32(1.9), 1);
    EXPECT_EQ(TruncToInt32(-1.9), -1);
    EXPECT_EQ(TruncToInt32(1e12), INT32_MAX);
    EXPECT_EQ(TruncToInt32(-1e12), INT32_MIN);
    EXPECT_EQ(TruncToInt32(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(ToFloat(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(ToFloat(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(ToFloat(0.5), 0.5f);
    EXPECT_EQ(PointIndexOf(-1), -1);
    // Too large an index becomes -1 and is not saturated, since INT32_MAX would itself be a valid
    // index.
    EXPECT_EQ(PointIndexOf(int64_t(INT32_MAX) + 1), -1);
    EXPECT_EQ(PointIndexOf(7), 7);
}

TEST(FormatSupport, RangesNormaliseAndUniformOnesGiveZero)
{
    ValueRange r;
    // A range without values has both ends at 0 and takes the uniform case.
    EXPECT_EQ(r.Normalise(5.0), 0.0);
    r.Add(0.2);
    EXPECT_EQ(r.Normalise(0.2), 0.0);  // one value: uniform
    r.Add(0.8);
    // Must leave the ends at 0.2 and 0.8, so that 0.5 normalises to 0.3 / 0.6 = 0.5 below.
    r.Add(std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ(r.Normalise(0.5), 0.5);
    EXPECT_DOUBLE_EQ(r.Normalise(0.8), 1.0);
    ValueRange high;
    // Starts without ends, so its minimum becomes 1500, in contrast to the grid range below, whose
    // minimum stays at 1000.
    high.Add(1500);
    high.Add(2000);
    EXPECT_DOUBLE_EQ(high.Normalise(1500), 0.0);
    EXPECT_DOUBLE_EQ(ValueRange(0, 255).Normalise(51), 0.2);
    // A range with two ends widens from them.
    ValueRange grid(1000, 0);
    // Still inverted at this point: (0 - 1000) / (0 - 1000) = 1.
    EXPECT_DOUBLE_EQ(grid.Normalise(0), 1.0);
    grid.Add(2000);
    grid.Add(3000);
    EXPECT_DOUBLE_EQ(grid.Minimum(), 1000.0);
    // The ends are now 1000 and 3000, so 2000 gives 1000 / 2000.
    EXPECT_DOUBLE_EQ(grid.Normalise(2000), 0.5);
    ValueRange negative(1000, 0);
    negative.Add(-2000);
    EXPECT_DOUBLE_EQ(negative.Maximum(), 0.0);
    // The ends are -2000 and 0, so -1000 lies halfway: 1000 / 2000.
    EXPECT_DOUBLE_EQ(negative.Normalise(-1000), 0.5);
}

TEST(FormatSupport, TransformAndPolarPositions)
{
    // Scale 2 and translation (10, 20, 30), column by column.
    const double m[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 10, 20, 30, 1};
    const PositionTransform t(m);
    double xyz[3] = {1, 2, 3};
    t.Apply(xyz);
    // 2 x 1 + 10; the other two follow as 2 x 2 + 20 and 2 x 3 + 30.
    EXPECT_EQ(xyz[0], 12.0);
    EXPECT_EQ(xyz[1], 24.0);
    EXPECT_EQ(xyz[2], 36.0);

    _PointCloud_Point p = PolarPoint(CoordPolarDegrees, 90.0f, 0.0f, 2000.0f);
    ASSERT_TRUE(CartesianOf(p, xyz));
    // An azimuth of 90 degrees points along y. The cosine of the rounded angle is not exactly
    // zero, hence the tolerance.
    EXPECT_NEAR(xyz[0], 0.0, 1e-9);
    EXPECT_NEAR(xyz[1], 2000.0, 1e-9);
    EXPECT_NEAR(xyz[2], 0.0, 1e-9);
    // Neither cartesian nor one of the two polar systems, so the record is refused although its
    // three components are present.
    p.system = 3;
    EXPECT_FALSE(CartesianOf(p, xyz));
    p = CartesianPoint(1, 2, 3);
    // One absent coordinate is enough for refusal, whatever value it still holds.
    p.component[CompZ].present = 0;
    EXPECT_FALSE(CartesianOf(p, xyz));
}

}  // namespace
