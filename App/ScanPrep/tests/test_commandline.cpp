/*
 * Checks how ScanPrep reads its command line, from raw program arguments to the values looked up
 * in them. Most tests are tables: each row holds an argument list and the expected answer, and one
 * parameterised body builds a command line from the list and calls the lookup under test. The
 * switch test and the argv test stand alone, the latter being the one that goes through the UTF-8
 * decoding. A theme shared by the lookups is that a word counts only from the start of an
 * argument, so text inside a path is not mistaken for an option.
 */
#include "ScanPrep/CommandLine.h"

#include <gtest/gtest.h>

namespace {

// Fills the argument list directly, so rows hold wide strings without a program name and do not
// depend on FromArgv.
ScanPrepCommandLine Make(std::vector<std::wstring> args)
{
    ScanPrepCommandLine cl;
    cl.args = std::move(args);
    return cl;
}

struct KeyCase {
    std::vector<std::wstring> args;
    const wchar_t* key;
    bool found;
    // Compared only when found is true; rows that expect no match leave it empty as a filler.
    std::wstring value;
};

class FindArgumentTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(FindArgumentTest, FindsKeysAtTheStartOfArguments)
{
    const KeyCase& c = GetParam();
    // The non-empty start value proves that a match with an empty value really writes it: for
    // laser="" the result must be empty, not "unchanged".
    std::wstring value = L"unchanged";
    EXPECT_EQ(FindArgument(c.key, Make(c.args), value), c.found);
    if (c.found) {
        EXPECT_EQ(value, c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindArgumentTest,
    ::testing::Values(
        KeyCase{{L"laser=/data/scanLaser.tts"}, L"laser", true, L"/data/scanLaser.tts"},
        KeyCase{{L"laser = \"/data/a b/scanLaser.tts\""}, L"laser", true, L"/data/a b/scanLaser.tts"},
        KeyCase{{L"laser===  /p"}, L"laser", true, L"/p"},
        KeyCase{{L"laser=\""}, L"laser", true, L"\""},               // a lone quote stays
        KeyCase{{L"laser=\"\""}, L"laser", true, L""},               // two quotes: empty value
        KeyCase{{L"gear=\"\""}, L"gear", true, L""},
        KeyCase{{L"ev=-3"}, L"ev", true, L"-3"},
        KeyCase{{L"eve=3"}, L"ev", false, L""},                       // e, v, then a letter
        KeyCase{{L"evening", L"ev=5"}, L"ev", true, L"5"},
        KeyCase{{L"laser"}, L"laser", false, L""},                    // the key alone
        KeyCase{{L"calibration=x.tmc"}, L"calib", false, L""},
        KeyCase{{L"tpp=a.tpp", L"tpp=b.tpp"}, L"tpp", true, L"a.tpp"},  // the first one counts
        // Keys inside paths never count: "Lorem ipsum" holds "rem " and must not make a
        // remission image, "/exp=1/" must not make an export.
        KeyCase{{L"gear=/data/Lorem ipsum/scanGear.tts"}, L"rem", false, L""},
        KeyCase{{L"laser=/x/exp=1/y.tts"}, L"exp", false, L""},
        KeyCase{{L"laser=/data/Lorem ipsum/l.tts", L"rem=/out/r.tif"}, L"rem", true, L"/out/r.tif"},
        KeyCase{{}, L"laser", false, L""}));

TEST(Switches, OnlyWholeArgumentsCount)
{
    // The path contains both switch words and "mlsx" starts with one, so a substring or prefix
    // match would fail here.
    const auto cl = Make({L"laser=/a/saltnpepper/mls.tts", L"mlsx", L"colorize"});
    EXPECT_FALSE(HasSwitch(L"saltnpepper", cl));
    EXPECT_FALSE(HasSwitch(L"mls", cl));
    EXPECT_TRUE(HasSwitch(L"colorize", cl));
    EXPECT_TRUE(HasSwitch(L"-singleimage", Make({L"laser=x", L"-singleimage"})));
}

struct WindowCase {
    std::vector<std::wstring> args;
    uint32_t window;
};

class NotifyWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(NotifyWindowTest, ReadsTheLastHwndArgument)
{
    EXPECT_EQ(FindNotifyWindow(Make(GetParam().args)), GetParam().window);
}

// Blanks before the digits are skipped and reading stops at the first non-digit, so "hwnd5x" gives
// 5. No digits give 0, the same as no argument, and 99999999999 is held at the 32-bit maximum.
INSTANTIATE_TEST_SUITE_P(Table, NotifyWindowTest,
                         ::testing::Values(WindowCase{{L"hwnd123", L"laser=x"}, 123},
                                           WindowCase{{L"hwnd  42"}, 42},
                                           WindowCase{{L"hwnd5", L"hwnd7"}, 7},  // the later one
                                           WindowCase{{L"hwnd5x"}, 5},
                                           WindowCase{{L"hwndabc"}, 0},
                                           WindowCase{{L"laser=/hwnd9/x.tts"}, 0},  // inside a path
                                           WindowCase{{L"hwnd99999999999"}, 0xFFFFFFFFu},
                                           WindowCase{{}, 0}));

struct EvCase {
    std::vector<std::wstring> args;
    ExposureSelection value;
};

class ExposureTest : public ::testing::TestWithParam<EvCase> {};

TEST_P(ExposureTest, ParsesTheEvKey)
{
    EXPECT_EQ(ParseExposureSelection(Make(GetParam().args)), GetParam().value);
}

// The names match in either case; numbers may carry a sign and trailing letters, so "12abc" gives
// 12. Unreadable text and a missing key both give 0.
INSTANTIATE_TEST_SUITE_P(Table, ExposureTest,
                         ::testing::Values(EvCase{{L"ev=HDR"}, ExposureHDR}, EvCase{{L"ev=hdr"}, ExposureHDR},
                                           EvCase{{L"ev=LDR"}, ExposureLDR}, EvCase{{L"ev=lDr"}, ExposureLDR},
                                           EvCase{{L"ev=-3"}, -3}, EvCase{{L"ev=+6"}, 6},
                                           EvCase{{L"ev=12abc"}, 12}, EvCase{{L"ev=abc"}, 0},
                                           EvCase{{L"eve=3"}, 0}, EvCase{{}, 0}));

TEST(CommandLine, FromArgvSkipsTheProgramAndDecodesUtf8)
{
    // The bytes c3 a4 are the UTF-8 form of U+00E4, so two bytes must become one wide character.
    const char* argv[] = {"/opt/ScanPrep", "laser=/d/\xc3\xa4.tts", "mls"};
    const ScanPrepCommandLine cl = ScanPrepCommandLine::FromArgv(3, argv);
    ASSERT_EQ(cl.args.size(), 2u);
    EXPECT_EQ(cl.args[0], L"laser=/d/\u00e4.tts");
}

}  // namespace
