/*
 * Checks that numbers are formatted and parsed the same way whatever locale is active. Tables
 * cover printf formats and double parsing, and single tests cover wide text, integer limits and
 * nested C-locale scopes. The CommaLocale fixture gives the current thread a locale with a decimal
 * comma, compiling one if needed, and puts the former one back afterwards. Its test first proves
 * with plain snprintf that the comma is in force, since the other checks would mean little without
 * it.
 */
#include "Platform/Numbers.h"
#include "Platform/Process.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <locale.h>
#include <unistd.h>

using namespace platform;

namespace {

// A printf format for one double and the exact text it must give.
struct FormatCase {
  const char* format;
  double value;
  const char* expected;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << platform_test::Slug(c.expected); }

class NumberFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NumberFormat, MatchesCLocalePrintf) {
  EXPECT_EQ(Format(GetParam().format, GetParam().value), GetParam().expected);
}

// The rows show rounding that carries (99.999 becomes 100.00), exponents of two digits that grow
// to three only when needed (1e300), padding to a width (five blanks before 3.142 make ten
// characters) and the 17 digits that reproduce a double exactly.
INSTANTIATE_TEST_SUITE_P(Table, NumberFormat,
                         ::testing::Values(FormatCase{"%.09E", 15.0, "1.500000000E+01"},
                                           FormatCase{"%.09E", -0.000123456789, "-1.234567890E-04"},
                                           FormatCase{"%.09E", 1e300, "1.000000000E+300"},
                                           FormatCase{"%f", 0.5, "0.500000"},
                                           FormatCase{"%.02lf", 99.999, "100.00"},
                                           FormatCase{"%g", 1e-5, "1e-05"},
                                           FormatCase{"%g", 123456789.0, "1.23457e+08"},
                                           FormatCase{"%10.3f", 3.14159, "     3.142"},
                                           FormatCase{"%.17g", 0.1, "0.10000000000000001"}));

// A locale with a decimal comma must not change anything. When none is installed, a German
// one is compiled into a private folder (the system's locale sources usually are there).
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
      // newlocale returns null for a name that is not installed, so the first installed one is
      // taken.
      m_Locale = newlocale(LC_ALL_MASK, name, nullptr);
      if (m_Locale) break;
    }
    if (!m_Locale) m_Locale = CompiledGermanLocale();
    if (!m_Locale) GTEST_SKIP() << "no locale with a decimal comma installed or compilable";
    // uselocale changes this thread only and returns the former locale, which TearDown needs.
    m_Old = uselocale(m_Locale);
  }
  locale_t CompiledGermanLocale() {
    // Both the compiler and the German source must be present; otherwise the fixture skips the
    // test.
    if (access("/usr/bin/localedef", X_OK) != 0 || access("/usr/share/i18n/locales/de_DE", R_OK) != 0)
      return nullptr;
    Process localedef;
    // The output name contains a slash, so localedef writes to that folder and not to the system's
    // locale archive. Its last part is the name that setlocale asks for below.
    if (!localedef.Start({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", m_Dir.File("de_DE.UTF-8")}))
      return nullptr;
    int exitCode = -1;
    // Exit code 1 means warnings only; the locale is written.
    if (!localedef.ReadAllOutput(nullptr, nullptr, &exitCode) || exitCode > 1) return nullptr;
    // setlocale loads it from LOCPATH (newlocale would leak glibc's copy of the path list);
    // a duplicate of the global locale then serves as this thread's locale.
    const char* oldPath = getenv("LOCPATH");
    // Copied before setenv, which may invalidate the pointer from getenv.
    const std::string savedPath = oldPath ? oldPath : "";
    // Also a copy, since later setlocale calls may overwrite the string returned here.
    const std::string savedLocale = setlocale(LC_ALL, nullptr);
    setenv("LOCPATH", m_Dir.Path().c_str(), 1);
    // The duplicate has to be made while the German locale is the global one; the next lines
    // restore the global locale and LOCPATH, and the duplicate stays usable.
    locale_t made = setlocale(LC_ALL, "de_DE.UTF-8") ? duplocale(LC_GLOBAL_LOCALE) : nullptr;
    setlocale(LC_ALL, savedLocale.c_str());
    if (oldPath) setenv("LOCPATH", savedPath.c_str(), 1);
    else unsetenv("LOCPATH");
    return made;
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, and then there is no locale to give back.
    if (m_Locale) {
      // The thread must leave the locale before it is freed, as freeing one in use is undefined.
      uselocale(m_Old);
      freelocale(m_Locale);
    }
  }
  platform_test::TempDir m_Dir;
  locale_t m_Locale = nullptr;
  locale_t m_Old = nullptr;
};

TEST_F(CommaLocale, FormatAndParseStayLocaleFree) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f", 1.5);
  ASSERT_STREQ(buf, "1,5");  // the locale is really active
  EXPECT_EQ(Format("%.1f", 1.5), "1.5");
  double v = 0;
  EXPECT_TRUE(ParseDouble("2.25", v));
  EXPECT_EQ(v, 2.25);
  EXPECT_EQ(StrToDouble("7.5"), 7.5);
  double scanned = 0;
  // The result is the number of conversions done; under the comma locale, a plain sscanf would
  // stop after the 3.
  EXPECT_EQ(ScanText("3.75", "%lf", &scanned), 1);
  EXPECT_EQ(scanned, 3.75);
  EXPECT_EQ(FormatWide(L"%.2f", 0.25), L"0.25");
}

TEST(Numbers, FormatWideAndUtf8Strings) {
  // %ls turns wide text into UTF-8, so U+00E4 becomes C3 A4 and U+20AC becomes E2 82 AC, while %s
  // passes its bytes through.
  EXPECT_EQ(Format("%ls|%s|%d", L"\u00E4\u20AC", "\xC3\xB6", 42), "\xC3\xA4\xE2\x82\xAC|\xC3\xB6|42");
  // Here %s takes UTF-8 and decodes it: C3 B6 becomes the single character U+00F6.
  EXPECT_EQ(FormatWide(L"%ls=%d %s", L"\u00E4", 5, "\xC3\xB6"), L"\u00E4=5 \u00F6");
  // Results of 2000 and 5000 characters must not be cut off at some fixed buffer size.
  const std::string big(1000, 'x');
  EXPECT_EQ(Format("%s%s", big.c_str(), big.c_str()).size(), 2000u);
  EXPECT_EQ(FormatWide(L"%ls", std::wstring(5000, L'y').c_str()).size(), 5000u);
}

// The value counts only where ok is true.
struct ParseCase {
  const char* text;
  bool ok;
  double value;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << platform_test::Slug(c.text); }

class DoubleParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DoubleParse, AcceptsBothExponentWidths) {
  // A marker that no row uses: after a refused text the output must still hold it.
  double v = -12345;
  EXPECT_EQ(ParseDouble(std::string_view(GetParam().text), v), GetParam().ok) << GetParam().text;
  if (GetParam().ok) EXPECT_EQ(v, GetParam().value) << GetParam().text;
  else EXPECT_EQ(v, -12345);
}

// Blanks around a number are accepted, but text after it, a decimal comma and empty input are not.
// The subnormal 1e-320 is kept, while 1e999 is refused because it overflows a double.
INSTANTIATE_TEST_SUITE_P(Table, DoubleParse,
                         ::testing::Values(ParseCase{"1.5E+01", true, 15}, ParseCase{"1.5E+001", true, 15},
                                           ParseCase{"1.500000000E-003", true, 0.0015},
                                           ParseCase{"  2.5\t", true, 2.5}, ParseCase{"-0", true, -0.0},
                                           ParseCase{"+4", true, 4}, ParseCase{"1e-320", true, 1e-320},
                                           ParseCase{"", false, 0}, ParseCase{"   ", false, 0},
                                           ParseCase{"2.5x", false, 0}, ParseCase{"1,5", false, 0},
                                           ParseCase{"1e999", false, 0}, ParseCase{"abc", false, 0}));

TEST(Numbers, WideParsing) {
  double v = 0;
  EXPECT_TRUE(ParseDouble(std::wstring_view(L"1.25E+002"), v));
  EXPECT_EQ(v, 125);
  EXPECT_FALSE(ParseDouble(std::wstring_view(L"1.25E+002 x"), v));
  int64_t i = 0;
  EXPECT_TRUE(ParseInt64(std::wstring_view(L" -77 "), i));
  EXPECT_EQ(i, -77);
  wchar_t* end = nullptr;
  const wchar_t* text = L"3.5rest";
  EXPECT_EQ(WideToDouble(text, &end), 3.5);
  // Three characters were read, so end points at the "r"; unlike ParseDouble, this function allows
  // a rest.
  EXPECT_EQ(end, text + 3);
}

TEST(Numbers, IntegerParsing) {
  int64_t i = 5;
  // The smallest value fits although its positive counterpart, one above INT64_MAX, is refused
  // below.
  EXPECT_TRUE(ParseInt64(std::string_view("-9223372036854775808"), i));
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_FALSE(ParseInt64(std::string_view("9223372036854775808"), i));
  EXPECT_FALSE(ParseInt64(std::string_view("12a"), i));
  EXPECT_TRUE(ParseInt64(std::string_view("ff"), i, 16));
  EXPECT_EQ(i, 255);
  uint64_t u = 0;
  EXPECT_TRUE(ParseUInt64("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  // strtoull would accept the minus and wrap to the largest value; here it is an error.
  EXPECT_FALSE(ParseUInt64("-1", u));
  int32_t s = 0;
  EXPECT_TRUE(ParseInt32("-2147483648", s));
  EXPECT_EQ(s, INT32_MIN);
  EXPECT_FALSE(ParseInt32("2147483648", s));
  char* end = nullptr;
  const char* text = "123 456";
  EXPECT_EQ(StrToInt64(text, &end), 123);
  // Parsing goes on where the first call stopped: end points at the blank, which is skipped before
  // 456.
  EXPECT_EQ(StrToUInt64(end, &end), 456u);
}

TEST(Numbers, ScopedCLocaleNests) {
  ScopedCLocale outer;
  {
    // Opened while the outer scope is in force and closed before it, the reverse order that
    // restoring a previous locale needs.
    ScopedCLocale inner;
    char buf[16];
    snprintf(buf, sizeof buf, "%.1f", 0.5);
    EXPECT_STREQ(buf, "0.5");
  }
  int a = 0;
  double b = 0;
  EXPECT_EQ(ScanWide(L"7 8.5", L"%d %lf", &a, &b), 2);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 8.5);
}

}  // namespace
