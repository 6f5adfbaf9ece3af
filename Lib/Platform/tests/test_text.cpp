/*
 * Checks the conversions between UTF-8, UTF-16, Windows-1252 and wide strings, along with case
 * folding. A table of byte strings with their expected wide text drives one parameterized test,
 * which sends each row through several converters; hand-picked values then cover surrogates, raw
 * UTF-16LE bytes and the code page. The last two tests build random byte strings from a fixed
 * seed, hand them to Python as hex lines in a temporary directory and compare its code points with
 * ours, line by line. The expected values hold one code point per wide character, so wchar_t must
 * be wide enough for U+10FFFF.
 */
#include "Platform/Text.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

using namespace platform;

namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::wstring wide;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Utf8Case; failures then show the row's name instead of its raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

const wchar_t R = 0xFFFD;

// An ill-formed input yields one U+FFFD per maximal subpart, not one per byte or per sequence. E2
// 82 is a proper start of a three-byte sequence, so the cut-off pair gives one R; E0 80 can start
// no sequence, so E0 80 AF gives three. The row with a NUL passes its length, since a plain
// literal would end at the NUL.
std::vector<Utf8Case> Utf8Cases() {
  return {
      {"empty", "", L""},
      {"ascii", "abc", L"abc"},
      {"two_byte", "\xC3\xA9", L"\u00E9"},
      {"three_byte", "\xE2\x82\xAC", L"\u20AC"},
      {"four_byte", "\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
      {"embedded_nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"overlong_slash", "\xC0\xAF", {R, R}},
      {"overlong_three", "\xE0\x80\xAF", {R, R, R}},
      {"surrogate", "\xED\xA0\x80", {R, R, R}},
      {"above_max", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"truncated_at_end", "\xE2\x82", {R}},
      {"truncated_then_ascii", "\xE2\x82" "A", {R, L'A'}},
      {"lone_continuation", "\x80" "x", {R, L'x'}},
      {"invalid_byte", "\xFF\xFE", {R, R}},
      {"max_code_point", "\xF4\x8F\xBF\xBF", std::wstring(1, static_cast<wchar_t>(0x10FFFF))},
      {"genuine_replacement", "\xEF\xBF\xBD", {R}},
  };
}

class Utf8Decode : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decode, GivesExpectedWideText) {
  const auto& c = GetParam();
  EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
  // Valid input survives the way back unchanged; invalid input comes back as U+FFFD.
  EXPECT_EQ(Utf8ToWide(WideToUtf8(c.wide)), c.wide);
  // The detour through UTF-16 must replace the same pieces; the rows above U+FFFF cross it as
  // surrogate pairs.
  EXPECT_EQ(Utf16ToWide(Utf8ToUtf16(c.utf8)), c.wide);
  // Input is valid exactly when encoding its expected text gives the same bytes. EF BF BD is a
  // real U+FFFD and comes back unchanged, so it is valid; FF FE comes back as six other bytes, so
  // it is not.
  EXPECT_EQ(IsValidUtf8(c.utf8), WideToUtf8(c.wide) == c.utf8);
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Decode, ::testing::ValuesIn(Utf8Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Text, WideToUtf8ReplacesValuesThatAreNoCharacters) {
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf16(std::wstring(1, static_cast<wchar_t>(0xDFFF))), u"\uFFFD");
}

TEST(Text, Utf16SurrogatesPairAndLoneOnesAreReplaced) {
  EXPECT_EQ(WideToUtf16(std::wstring(1, static_cast<wchar_t>(0x1F600))), u"\U0001F600");
  EXPECT_EQ(Utf16ToWide(u"\U0001F600"), std::wstring(1, static_cast<wchar_t>(0x1F600)));
  // A high surrogate without a low one after it is replaced alone, and the 'a' that follows is
  // kept. The closing 0 is needed because the array is passed without a length.
  const char16_t loneHigh[] = {0xD83D, u'a', 0};
  EXPECT_EQ(Utf16ToWide(loneHigh), std::wstring({R, L'a'}));
  const char16_t loneLow[] = {0xDE00, 0};
  EXPECT_EQ(Utf16ToWide(loneLow), std::wstring({R}));
  const char16_t highAtEnd[] = {u'x', 0xD83D, 0};
  EXPECT_EQ(Utf16ToUtf8(highAtEnd), "x\xEF\xBF\xBD");
  EXPECT_EQ(Utf16Length(u"abc"), 3u);
  EXPECT_EQ(Utf16Length(nullptr), 0u);
}

TEST(Text, Utf16LEBytesAreLittleEndianAndOddBytesReplaced) {
  const auto bytes = WideToUtf16LE(L"A\u20AC" + std::wstring(1, static_cast<wchar_t>(0x1F600)));
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00. Each unit is stored low byte first, hence 3D D8 00 DE.
  const std::vector<uint8_t> expected = {0x41, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(Utf16LEToWide(bytes.data(), bytes.size()),
            L"A\u20AC" + std::wstring(1, static_cast<wchar_t>(0x1F600)));
  const uint8_t odd[] = {0x41, 0x00, 0x42};
  // The single byte left over cannot form a unit and becomes one U+FFFD instead of being dropped.
  EXPECT_EQ(Utf16LEToWide(odd, 3), std::wstring({L'A', R}));
  EXPECT_EQ(Utf16LEToWide(nullptr, 4), L"");
  // Appending keeps what the vector holds, even at an odd offset, and adds no terminator.
  std::vector<uint8_t> appended = {1};
  AppendUtf16LE(appended, L"z");
  EXPECT_EQ(appended, (std::vector<uint8_t>{1, 'z', 0}));
}

TEST(Text, Windows1252) {
  // Byte 0x81 has no character in Windows-1252 and maps to U+0081; without such a mapping the
  // 256-byte round trip below would lose it.
  const std::string high = "\x80\x81\x8A\x9F\xA0\xE9";
  const std::wstring wide = {0x20AC, 0x0081, 0x0160, 0x0178, 0x00A0, 0x00E9};
  EXPECT_EQ(Windows1252ToWide(high), wide);
  EXPECT_EQ(WideToWindows1252(wide), high);
  EXPECT_EQ(WideToWindows1252(L"\u4E2D!"), "?!");
  EXPECT_EQ(WideToWindows1252(L"\u4E2D", '_'), "_");
  // Every byte survives the way through wide text.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(WideToWindows1252(Windows1252ToWide(all)), all);
}

TEST(Text, CaseFolding) {
  EXPECT_EQ(CompareNoCase(L"\u00C4bC", L"\u00E4Bc"), 0);
  // Without folding, 'a' (0x61) would sort after 'A' (0x41) and turn this result round.
  EXPECT_LT(CompareNoCase(L"abc", L"ABD"), 0);
  EXPECT_GT(CompareNoCase(L"abcd", L"ABC"), 0);
  EXPECT_EQ(CompareNoCase(std::string_view("TARVEN_Calib"), std::string_view("tarven_calib")), 0);
  EXPECT_NE(CompareNoCase(std::string_view("\xC3\x84"), std::string_view("\xC3\xA4")), 0);  // bytes only
  // The sharp s has no single-character capital in the simple case mapping, so it stays and the
  // length does not change.
  EXPECT_EQ(ToUpper(L"stra\u00DFe \u00E9"), L"STRA\u00DFE \u00C9");
  EXPECT_EQ(ToLower(L"\u0391BC"), L"\u03B1bc");
}

// Python's "replace" error handler follows the same maximal-subpart rule: decode random byte
// strings, many of them ill-formed, with both and compare.
TEST(Text, Utf8DecodingAgreesWithPython) {
  if (platform_test::RunTool("/usr/bin/python3 -c 'print(1)'").empty()) GTEST_SKIP() << "no python3";
  platform_test::TempDir dir;
  std::mt19937 rng(7);
  // These values lie at the edges of the UTF-8 byte classes, such as 8F/90 and 9F/A0, where the
  // range allowed for a second byte changes after certain lead bytes.
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                 0xC2, 0xDF, 0xE0, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (int i = 0; i < 400; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 9);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(interesting[rng() % sizeof interesting]));
    inputs.push_back(s);
  }
  {
    // The inner scope closes the file, so its contents are flushed before Python opens it.
    std::ofstream f(dir.File("in.hex"));
    for (const auto& s : inputs) {
      // Each half of the byte is written as its own digit, so 0x00 gives "00" and fromhex sees
      // whole pairs.
      for (unsigned char c : s) f << std::hex << (c >> 4) << (c & 15);
      f << "\n";
    }
  }
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    print(' '.join('%x' % ord(c) for c in b.decode('utf-8', 'replace')))\n";
  {
    std::ofstream f(dir.File("decode.py"));
    f << script;
  }
  const std::string out = platform_test::RunTool("/usr/bin/python3 " + dir.File("decode.py") + " " + dir.File("in.hex"));
  ASSERT_FALSE(out.empty());
  std::istringstream lines(out);
  // Each input owns one output line; an empty input gives an empty line, which keeps the two
  // sequences in step.
  for (const auto& s : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::ostringstream ours;
    const std::wstring w = Utf8ToWide(s);
    // The format must equal the script's '%x' joined by single spaces: E2 82 41 gives "fffd 41".
    for (size_t i = 0; i < w.size(); ++i) ours << (i ? " " : "") << std::hex << static_cast<uint32_t>(w[i]);
    EXPECT_EQ(ours.str(), line);
  }
}

// File names keep the bytes that are not UTF-8: each becomes U+DC80 .. U+DCFF and goes back to
// the same byte, as Python's "surrogateescape" error handler does (the oracle, on random byte
// strings rich in ill-formed sequences). Text decoding keeps U+FFFD.
TEST(Text, FileNameBytesSurviveTheRoundTripAsPythonEscapesThem) {
  if (platform_test::RunTool("/usr/bin/python3 -c 'print(1)'").empty()) GTEST_SKIP() << "no python3";
  platform_test::TempDir dir;
  std::mt19937 rng(11);
  const uint8_t interesting[] = {0x2F, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF, 0xBD, 0xB2};
  // Fixed cases come before the random ones: E9 at the end must become U+DCE9, a genuine U+FFFD
  // must stay itself and not turn into escapes, and ED A0 80 must give three escapes, DCED DCA0
  // DC80.
  std::vector<std::string> inputs = {"bad\xFF.tif", "caf\xE9", "\xEF\xBF\xBD", "\xED\xA0\x80", "\xE4\xBD"};
  for (int i = 0; i < 400; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 9);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(interesting[rng() % sizeof interesting]));
    inputs.push_back(s);
  }
  {
    std::ofstream f(dir.File("in.hex"));
    for (const auto& s : inputs) {
      for (unsigned char c : s) f << std::hex << (c >> 4) << (c & 15);
      f << "\n";
    }
  }
  {
    std::ofstream f(dir.File("escape.py"));
    f << "import sys\n"
         "for line in open(sys.argv[1]):\n"
         "    b = bytes.fromhex(line.strip())\n"
         "    s = b.decode('utf-8', 'surrogateescape')\n"
         "    assert s.encode('utf-8', 'surrogateescape') == b\n"
         "    print(' '.join('%x' % ord(c) for c in s))\n";
  }
  const std::string out = platform_test::RunTool("/usr/bin/python3 " + dir.File("escape.py") + " " + dir.File("in.hex"));
  ASSERT_FALSE(out.empty());
  std::istringstream lines(out);
  for (const auto& s : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::ostringstream ours;
    const std::wstring w = Utf8ToWideKeepingBytes(s);
    for (size_t i = 0; i < w.size(); ++i) ours << (i ? " " : "") << std::hex << static_cast<uint32_t>(w[i]);
    EXPECT_EQ(ours.str(), line);
    EXPECT_EQ(WideToUtf8KeepingBytes(w), s);
    // Text keeps its rule: the escapes are no characters and print as U+FFFD.
    const std::string text = WideToUtf8(w);
    // The plain encoder sees the escapes as lone surrogates, so no raw byte may leak into text;
    // FF, which occurs nowhere in UTF-8, would show such a leak.
    EXPECT_TRUE(IsValidUtf8(text));
    EXPECT_EQ(text.find('\xFF'), std::string::npos);
  }
  // Wide values that no name gave: lone surrogates outside the escapes and values above
  // U+10FFFF are replaced as in text.
  EXPECT_EQ(WideToUtf8KeepingBytes(std::wstring{L'a', wchar_t(0xD800), wchar_t(0xDC7F), wchar_t(0x110000)}),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
