// The text kind: its toolkit as tables, python3's str.replace as the oracle of the rebuilding
// replace, and the UTF-16 layout.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Platform/Text.h"
#include "TestSupport.h"

namespace {

using namespace igtest;

// An empty string may have a null text pointer, which must not be handed to the std::wstring
// constructor.
std::wstring Str(IFString& s) { return s.length ? std::wstring(s.text, s.length) : std::wstring(); }

IFString Make(const std::wstring& text) {
  IFString s;
  s.Set(text.c_str(), static_cast<uint32_t>(text.size()));
  return s;
}

struct ReplaceCase {
  const wchar_t* text;
  const wchar_t* find;
  const wchar_t* replacement;
  bool found;
  const wchar_t* expected;
};

// Matches are taken from left to right without overlap, and inserted text is not searched again:
// "aaa" with "aa" replaced by "bb" gives "bba". The rows cover replacements that are shorter,
// longer and of equal length, since the text has to shrink, grow or keep its size.
const ReplaceCase kReplaces[] = {
    {L"abab", L"ab", L"X", true, L"XX"},
    {L"aaa", L"a", L"bb", true, L"bbbbbb"},
    {L"aaa", L"aa", L"bb", true, L"bba"},
    {L"abcabc", L"bc", L"", true, L"aa"},
    {L"abc", L"x", L"yy", false, L"abc"},
    {L"abc", L"abcd", L"y", false, L"abc"},
    {L"abc", L"", L"y", false, L"abc"},  // an empty search text finds nothing
    {L"x\U0001F600x", L"\U0001F600", L"-", true, L"x-x"},
};

TEST(IFStringText, ReplaceTable) {
  for (const ReplaceCase& c : kReplaces) {
    IFString s = Make(c.text);
    EXPECT_EQ(s.Replace(c.find, c.replacement), c.found) << platform::WideToUtf8(c.text);
    EXPECT_EQ(Str(s), c.expected) << platform::WideToUtf8(c.text);
  }
  IFString empty;
  EXPECT_FALSE(empty.Replace(L"a", L"b"));
  IFString s = Make(L"abc");
  // A null search text finds nothing. The overload for single characters changes the text in place
  // and reports whether it met the character.
  EXPECT_FALSE(s.Replace(nullptr, L"b"));
  EXPECT_TRUE(s.Replace(L'b', L'B'));
  EXPECT_FALSE(s.Replace(L'z', L'B'));
  EXPECT_EQ(Str(s), L"aBc");
}

TEST(IFStringText, ReplaceOfOtherLengthsAgreesWithPython) {
  const std::string texts[] = {"banana", "aaaaa", "abracadabra", "mississippi"};
  const std::pair<std::string, std::string> swaps[] = {{"an", "o"}, {"aa", "b"}, {"abra", "X"}, {"ss", "s"}, {"i", "iii"}};
  // One python3 run replaces in every text with every pair, one result per line.
  std::string args, ours;
  for (const std::string& text : texts) {
    for (const auto& [find, by] : swaps) {
      // Each replacement adds three arguments. The words consist of plain letters, so single
      // quotes are enough for the shell.
      args += " '" + text + "' '" + find + "' '" + by + "'";
      IFString s = Make(platform::Utf8ToWide(text));
      // The result is ignored because many pairs do not occur in a text; Python leaves such texts
      // unchanged as well.
      s.Replace(platform::Utf8ToWide(find).c_str(), platform::Utf8ToWide(by).c_str());
      ours += platform::WideToUtf8(Str(s)) + "\n";
    }
  }
  // The script steps through the arguments in threes. print ends the last line with a newline,
  // which matches the one added after each of our own results.
  const std::string expected = igtest::RunTool(
      "/usr/bin/python3 -c \"import sys; a=sys.argv[1:]; "
      "print('\\n'.join(a[i].replace(a[i+1], a[i+2]) for i in range(0, len(a), 3)))\"" + args);
  EXPECT_EQ(ours, expected);
}

struct SearchCase {
  const char* name;
  const wchar_t* text;
  std::function<int32_t(IFString&, IFString&)> call;
  int32_t result;
  const wchar_t* out;  // the tag, part or rest afterwards (null: not looked at)
};

// Start positions behind the last possible match are pulled back when searching from the right:
// "bc" from 5 in "abcabc" is found at 4. FindTag returns the position of the opening brace and
// steps over a doubled one, so "x{{y}z{tag}" gives 6. FindSubString returns the position behind
// the closing delimiter: in "say [hello> there" the > is at 10 and the result 11. Without a
// closing delimiter it gives -1 but still hands out the text up to the end.
const SearchCase kSearches[] = {
    {"FindLeftText", L"hello", [](IFString& s, IFString&) { return s.FindLeft(L"lo", 3); }, 3, nullptr},
    {"FindLeftTextTooLate", L"hello", [](IFString& s, IFString&) { return s.FindLeft(L"lo", 4); }, -1, nullptr},
    {"FindLeftTextNegativeStart", L"hello", [](IFString& s, IFString&) { return s.FindLeft(L"he", -5); }, 0, nullptr},
    {"FindLeftChar", L"hello", [](IFString& s, IFString&) { return s.FindLeft(L'l', 3); }, 3, nullptr},
    {"FindLeftCharPastEnd", L"hello", [](IFString& s, IFString&) { return s.FindLeft(L'o', 5); }, -1, nullptr},
    {"FindRightChar", L"hello", [](IFString& s, IFString&) { return s.FindRight(L'l', 2); }, 2, nullptr},
    {"FindRightCharFromLast", L"hello", [](IFString& s, IFString&) { return s.FindRight(L'l', -1); }, 3, nullptr},
    {"FindRightText", L"abcabc", [](IFString& s, IFString&) { return s.FindRight(L"bc", 3); }, 1, nullptr},
    {"FindRightTextBehindLast", L"abcabc", [](IFString& s, IFString&) { return s.FindRight(L"bc", 5); }, 4, nullptr},
    {"FindRightTextLonger", L"ab", [](IFString& s, IFString&) { return s.FindRight(L"abc", 0); }, -1, nullptr},
    {"FindTagSkipsDoubleBrace", L"x{{y}z{tag}", [](IFString& s, IFString& o) { return s.FindTag(o, 0); }, 6,
     L"{tag}"},
    {"FindTagUnclosed", L"a{b", [](IFString& s, IFString& o) { return s.FindTag(o, 0); }, -1, L""},
    {"FindTagStartAtEnd", L"{a}", [](IFString& s, IFString& o) { return s.FindTag(o, 3); }, -1, L""},
    {"FindSubStringAnyDelimiters", L"say [hello> there", [](IFString& s, IFString& o) { return s.FindSubString(o, 0); },
     11, L"hello"},
    {"FindSubStringUnclosed", L"say 'hello", [](IFString& s, IFString& o) { return s.FindSubString(o, 0); }, -1,
     L"hello"},
    {"FindSubStringNone", L"plain", [](IFString& s, IFString& o) { return s.FindSubString(o, 0); }, -1, L""},
    {"RemoveSubStrings", L"a\"bc\"d", [](IFString& s, IFString& o) { return s.RemoveSubStrings(o, 0); }, 2, L"ad"},
    {"RemoveSubStringsBadStart", L"abc", [](IFString& s, IFString& o) { return s.RemoveSubStrings(o, 3); }, 0, L""},
};

class Search : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Search, FindsAsTabled) {
  IFString s = Make(GetParam().text);
  // The output starts with old text, so the rows that expect an empty one show that a failed
  // search clears it.
  IFString out = Make(L"old");
  EXPECT_EQ(GetParam().call(s, out), GetParam().result);
  if (GetParam().out) {
    EXPECT_EQ(Str(out), GetParam().out);
  }
}

// googletest builds the test names from these strings, so they have to be unique and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, Search, ::testing::ValuesIn(kSearches),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty string has no text to read, so the length must be looked at first. RemoveSubStrings
// answers 0 here, where the searches answer -1.
TEST(IFStringText, SearchesOnAnEmptyStringFindNothing) {
  IFString empty, out;
  EXPECT_EQ(empty.FindLeft(L'a', 0), -1);
  EXPECT_EQ(empty.FindLeft(L"a", 0), -1);
  EXPECT_EQ(empty.FindRight(L'a', 0), -1);
  EXPECT_EQ(empty.FindRight(L"a", 0), -1);
  EXPECT_EQ(empty.FindTag(out, 0), -1);
  EXPECT_EQ(empty.FindSubString(out, 0), -1);
  EXPECT_EQ(empty.RemoveSubStrings(out, 0), 0);
}

TEST(IFStringText, SetAppendTruncateAndFormat) {
  IFString s;
  // The length 0xFFFFFFFF stands for the whole text up to its terminator. A smaller length cuts
  // it.
  s.Set(L"abcdef", 0xFFFFFFFFu);
  EXPECT_EQ(Str(s), L"abcdef");
  s.Set(L"abcdef", 3);
  EXPECT_EQ(Str(s), L"abc");
  s.Append(L"xyz", 2);
  EXPECT_EQ(Str(s), L"abcxy");
  s.Append(nullptr, 0);
  EXPECT_TRUE(s.Truncate(2));
  EXPECT_EQ(Str(s), L"ab");
  // Truncate only shortens: a length beyond the end succeeds and changes nothing.
  EXPECT_TRUE(s.Truncate(10));
  EXPECT_EQ(s.GetLength(), 2u);
  s.Set(nullptr, 0);
  EXPECT_EQ(s.Get(), nullptr);
  EXPECT_EQ(s.GetLength(), 0u);

  IFString number = Make(L"42"), aligned;
  // The width is a minimum. Three blanks bring "42" to five characters, while a width of 1 does
  // not cut it.
  EXPECT_TRUE(aligned.String(number, 5));
  EXPECT_EQ(Str(aligned), L"   42");
  EXPECT_TRUE(aligned.String(number, 1));
  EXPECT_EQ(Str(aligned), L"42");
  // The sign counts towards the width of 5, which leaves four digits: "-0042".
  EXPECT_TRUE(s.Integer(-42, 5));
  EXPECT_EQ(Str(s), L"-0042");
  EXPECT_TRUE(s.Integer(7, 0));
  EXPECT_EQ(Str(s), L"7");
  EXPECT_TRUE(s.Float(3.5));
  EXPECT_EQ(Str(s), L"3.500000");
}

TEST(IFStringText, PartialCopyGrowsAndPadsWithBlanks) {
  IFString s = Make(L"abc");
  EXPECT_TRUE(s.Copy(1, L"XYZ", 1, 10));  // cut to the two characters the source has
  EXPECT_EQ(Str(s), L"aYZ");
  // The text has three characters, so positions 3 and 4 are filled with blanks before the new one
  // goes to 5.
  EXPECT_TRUE(s.Copy(5, L"!", 0, 1));
  EXPECT_EQ(Str(s), L"aYZ  !");
  // A start at the end of the source leaves nothing to copy, and that is refused like a null
  // source.
  EXPECT_FALSE(s.Copy(0, L"ab", 2, 1));
  EXPECT_FALSE(s.Copy(0, nullptr, 0, 1));
  IFString other = Make(L"0123");
  EXPECT_TRUE(s.Copy(0, other, 2, 2));
  EXPECT_EQ(Str(s), L"23Z  !");
  // Source and target overlap, and the target grows. Copying in place from front to back would
  // read characters already overwritten and give "010101".
  EXPECT_TRUE(other.Copy(2, other, 0, 4));  // from itself
  EXPECT_EQ(Str(other), L"010123");
  // Even cut to the six characters of the source, the end would be 0xFFFFFFFD + 6, which wraps to
  // 3 in 32 bits and would look like a small size.
  EXPECT_FALSE(s.Copy(0xFFFFFFFDu, other, 0, 100));  // the end would not fit 32 bits
}

TEST(IFStringText, ConvertingCopy) {
  IFString a = Make(L"keep "), b = Make(L"text");
  EXPECT_TRUE(a.Copy(&b));
  EXPECT_EQ(Str(a), L"text");
  IFString copied(b);
  EXPECT_EQ(Str(copied), L"text");
  IFString assigned;
  assigned = b;
  EXPECT_EQ(Str(assigned), L"text");

  IFLUT8 lut;
  // A new table maps each value to itself. The one changed entry shows up at the end of the last
  // line.
  lut.tableB[255] = 0;
  IFString listing = Make(L"keep");
  // A string replaces the old text, but the listing of a table is appended to it. Each of the 256
  // lines has 52 characters: four parts of 11, three gaps of 2 and the line end.
  EXPECT_TRUE(listing.Copy(&lut));
  const std::wstring text = Str(listing);
  EXPECT_EQ(text.substr(0, 4), L"keep");
  EXPECT_EQ(text.substr(4, 52), L"A: 000->000  R: 000->000  G: 000->000  B: 000->000\r\n");
  EXPECT_EQ(text.size(), 4u + 256u * 52u);
  EXPECT_EQ(text.substr(text.size() - 52), L"A: 255->255  R: 255->255  G: 255->255  B: 255->000\r\n");

  IFDWord number;
  EXPECT_FALSE(listing.Copy(&number));  // numbers are formatted, not converted
  EXPECT_FALSE(listing.Copy(nullptr));
  // The refused copies leave the target empty; its old listing is not kept.
  EXPECT_EQ(listing.GetLength(), 0u);
}

TEST(IFStringText, SavesUtf16UnitsAndReadsThemBack) {
  IFString s = Make(L"\U0001F600\u00E9z");  // a surrogate pair, then two BMP characters
  MemBlockDesc block;
  s.Save(&block);
  // The leading count is 4 UTF-16 units, not 3 characters, and is followed by the units in
  // little-endian order. U+1F600 minus 0x10000 is 0xF600, which splits into D83D and DE00.
  EXPECT_EQ(Bytes(block), (std::vector<uint8_t>{4, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE, 0xE9, 0x00, 0x7A, 0x00}));
  IFString back;
  back.Read(&block);
  EXPECT_EQ(Str(back), L"\U0001F600\u00E9z");

  // A count the block cannot hold leaves the string empty.
  MemBlockDesc short_;
  // The block promises three units and holds one. The old text must go as well, so a failed read
  // cannot be mistaken for the earlier content.
  short_.Add(uint32_t{3});
  short_.Add(uint16_t{'a'});
  IFString none = Make(L"old");
  none.Read(&short_);
  EXPECT_EQ(none.GetLength(), 0u);
  MemBlockDesc huge;
  // Two bytes for each of 0xFFFFFFFF units do not fit 32 bits, so the size has to be compared
  // without wrapping before memory is taken.
  huge.Add(uint32_t{0xFFFFFFFFu});
  none.Read(&huge);
  EXPECT_EQ(none.Get(), nullptr);
}

}  // namespace
