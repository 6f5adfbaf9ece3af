/*
 * Checks how a command line is split into arguments, with a table of lines for the ordinary rules
 * and a separate test for the mode that treats the first word as a program name. The two differ in
 * how a backslash before a quote is read.
 */
#include "Platform/CommandLine.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

struct SplitCase {
  const wchar_t* line;
  std::vector<std::wstring> args;
};

// The slug replaces quotes, backslashes and blanks with underscores, which keeps the printed case
// plain ASCII.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << platform_test::Slug(std::wstring(c.line)); }

class CommandLineSplit : public ::testing::TestWithParam<SplitCase> {};

// Backslashes count as escapes only before a quote. Four of them there become two and the quote
// still opens a quoted part; three become one and a literal quote. Elsewhere they stay as written.
TEST_P(CommandLineSplit, FollowsTheCRuntimeRules) {
  EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().args) << GetParam().line;
}

// The documented examples of the C runtime, plus blanks and the doubled quote inside quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineSplit,
    ::testing::Values(SplitCase{LR"("a b c" d e)", {L"a b c", L"d", L"e"}},
                      SplitCase{LR"("ab\"c" "\\" d)", {LR"(ab"c)", L"\\", L"d"}},
                      SplitCase{LR"(a\\\b d"e f"g h)", {LR"(a\\\b)", L"de fg", L"h"}},
                      SplitCase{LR"(a\\\"b c d)", {LR"(a\"b)", L"c", L"d"}},
                      SplitCase{LR"(a\\\\"b c" d e)", {LR"(a\\b c)", L"d", L"e"}},
                      SplitCase{LR"(a"b"" c d)", {LR"(ab" c d)"}},
                      SplitCase{L"", {}},
                      SplitCase{L" \t ", {}},
                      SplitCase{LR"("")", {L""}},
                      SplitCase{LR"(x "" y)", {L"x", L"", L"y"}},
                      SplitCase{L"  lead\ttab  ", {L"lead", L"tab"}},
                      SplitCase{LR"(hwnd123 laser="C:\scan data\l.tts" -mls)",
                                {L"hwnd123", LR"(laser=C:\scan data\l.tts)", L"-mls"}},
                      SplitCase{LR"(trailing\)", {LR"(trailing\)"}},
                      SplitCase{LR"("open)", {L"open"}}));

TEST(CommandLine, ProgramNameKeepsBackslashes) {
  // The flag affects the first word only: the last argument still turns its escaped quote into a
  // literal one.
  const auto args = SplitCommandLine(LR"("C:\Program Files\TARVEN\ScanPrep.exe" hwnd42 "a\"b")", true);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], LR"(C:\Program Files\TARVEN\ScanPrep.exe)");
  EXPECT_EQ(args[1], L"hwnd42");
  EXPECT_EQ(args[2], LR"(a"b)");
  // A quote toggles quoting inside the name too; a backslash before it stays.
  const auto plain = SplitCommandLine(LR"(C:\x\"y z" w)", true);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0], LR"(C:\x\y z)");
  EXPECT_EQ(plain[1], L"w");
  // A blank line gives no arguments at all, not an empty program name.
  EXPECT_TRUE(SplitCommandLine(L"   ", true).empty());
}

}  // namespace
