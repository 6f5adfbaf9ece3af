/*
 * Checks splitting, joining, converting and wildcard matching of paths on literal strings. Two
 * tables drive parameterised tests: one row of expected parts is checked against both the wide and
 * the narrow overloads, and one row of name and pattern against the matcher. The remaining tests
 * call the helpers directly. Expected results use forward slashes throughout, so the separator
 * change is checked along with the main result.
 */
#include "Platform/Paths.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

// One path and the parts expected from it. The folder is written with forward slashes even where
// the path has backslashes, and the extension includes its dot.
struct PathCase {
  const wchar_t* path;
  const wchar_t* name;
  const wchar_t* folder;
  const wchar_t* extension;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase. Without it a failing row would be shown as raw bytes, here pointer values.
void PrintTo(const PathCase& c, std::ostream* os) { *os << platform_test::Slug(std::wstring(c.path)); }

class PathParts : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathParts, ReadsBothSeparators) {
  const auto& c = GetParam();
  EXPECT_EQ(FileNameOf(std::wstring_view(c.path)), c.name);
  EXPECT_EQ(FolderOf(std::wstring_view(c.path)), c.folder);
  EXPECT_EQ(ExtensionOf(std::wstring_view(c.path)), c.extension);
  // The narrow forms agree on these ASCII paths.
  const std::wstring w(c.path);
  // Copies character by character, which is a correct conversion for ASCII alone. A table row with
  // other characters would need a real UTF-8 conversion here.
  const std::string n(w.begin(), w.end());
  const std::wstring name(c.name), folder(c.folder), extension(c.extension);
  EXPECT_EQ(FileNameOf(std::string_view(n)), std::string(name.begin(), name.end()));
  EXPECT_EQ(FolderOf(std::string_view(n)), std::string(folder.begin(), folder.end()));
  EXPECT_EQ(ExtensionOf(std::string_view(n)), std::string(extension.begin(), extension.end()));
}

// The rows fix the edge cases: a file in the root keeps "/" as its folder, a dot in a folder name
// starts no extension, a leading dot belongs to the name, the last of several dots counts, and a
// trailing separator leaves the name empty.
INSTANTIATE_TEST_SUITE_P(
    Table, PathParts,
    ::testing::Values(PathCase{L"a/b\\c.txt", L"c.txt", L"a/b", L".txt"},
                      PathCase{L"C:\\scans\\x.tmc", L"x.tmc", L"C:/scans", L".tmc"},
                      PathCase{L"name", L"name", L"", L""},
                      PathCase{L"/root.bin", L"root.bin", L"/", L".bin"},
                      PathCase{L"dir.d/file", L"file", L"dir.d", L""},
                      PathCase{L"folder/.profile", L".profile", L"folder", L""},
                      PathCase{L"a/b.tar.gz", L"b.tar.gz", L"a", L".gz"},
                      PathCase{L"trailing/", L"", L"trailing", L""},
                      PathCase{L"", L"", L"", L""}));

TEST(Paths, NormaliseAndConvert) {
  EXPECT_EQ(NormalizeSeparators(std::wstring_view(L"a\\b/c\\")), L"a/b/c/");
  EXPECT_EQ(NormalizeSeparators(std::string_view("x\\y")), "x/y");
  // The two non-ASCII characters become two and three bytes, and the backslashes change in the
  // same call.
  EXPECT_EQ(PathToUtf8(std::wstring_view(L"C:\\D\u00E4t\u20AC\\f.txt")), "C:/D\xC3\xA4t\xE2\x82\xAC/f.txt");
  EXPECT_EQ(PathFromUtf8("/a/\xC3\xA4"), L"/a/\u00E4");
  // A name that is not UTF-8 (Latin-1 "bad\xFF", a cut sequence) comes back byte for byte.
  EXPECT_EQ(PathFromUtf8("/a/bad\xFF.tif"), (std::wstring{L'/', L'a', L'/', L'b', L'a', L'd', wchar_t(0xDCFF)} + L".tif"));
  // Each byte that cannot be decoded is carried as 0xDC00 plus its value, so 0xFF becomes 0xDCFF
  // and can be turned back. The last name is a valid U+FFFD, which must survive as itself.
  // Backslashes do not survive the trip, hence the comparison with the normalised name.
  for (const char* name : {"/a/bad\xFF.tif", "caf\xE9\\x", "\xE4\xBD/\xC3", "\xEF\xBF\xBD"})
    EXPECT_EQ(PathToUtf8(PathFromUtf8(name)), NormalizeSeparators(std::string_view(name)));
}

TEST(Paths, JoinAndReplace) {
  EXPECT_EQ(JoinPath(std::wstring_view(L"/home/u/"), std::wstring_view(L"x.tmc")), L"/home/u/x.tmc");
  // An absolute second part replaces the first, and a leading backslash is enough to make it
  // absolute.
  EXPECT_EQ(JoinPath(std::wstring_view(L"/home\\u"), std::wstring_view(L"\\sub\\x")), L"/sub/x");
  EXPECT_EQ(JoinPath(std::wstring_view(L"rel"), std::wstring_view(L"sub\\x")), L"rel/sub/x");
  EXPECT_EQ(JoinPath(std::wstring_view(L""), std::wstring_view(L"x")), L"x");
  EXPECT_EQ(JoinPath(std::string_view("/"), std::string_view("x")), "/x");
  EXPECT_EQ(JoinPath(std::string_view("a"), std::string_view("/abs")), "/abs");
  // The new ending is put in place of the old extension and its dot as it stands, so it need not
  // begin with a dot.
  EXPECT_EQ(ReplaceExtension(std::wstring_view(L"a/b.tiff"), std::wstring_view(L"_lowres.jpg")), L"a/b_lowres.jpg");
  // The dot in the folder is left alone; a name without an extension gets the new one appended.
  EXPECT_EQ(ReplaceExtension(std::wstring_view(L"a.b/c"), std::wstring_view(L".x")), L"a.b/c.x");
  EXPECT_EQ(ReplaceExtension(std::string_view("f.txt"), std::string_view("")), "f");
  EXPECT_TRUE(IsAbsolutePath(std::wstring_view(L"\\x")));
  EXPECT_FALSE(IsAbsolutePath(std::string_view("x/y")));
}

struct WildcardCase {
  const wchar_t* name;
  const wchar_t* pattern;
  bool match;
};

void PrintTo(const WildcardCase& c, std::ostream* os) {
  *os << platform_test::Slug(std::wstring(c.name) + L"_" + c.pattern);
}

class Wildcards : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(Wildcards, MatchLikeFileSearch) {
  EXPECT_EQ(MatchWildcard(GetParam().name, GetParam().pattern), GetParam().match)
      << static_cast<int>(GetParam().match);
}

// Case is ignored by default. "*.*" also matches a name without a dot, "?" needs exactly one
// character, and "*" may match nothing: "*a*a*a*" accepts "aaa" but not "aa", which has too few
// letters. An empty pattern does not match a name with characters.
INSTANTIATE_TEST_SUITE_P(Table, Wildcards,
                         ::testing::Values(WildcardCase{L"calib.tmc", L"*.tmc", true},
                                           WildcardCase{L"CALIB.TMC", L"*.tmc", true},
                                           WildcardCase{L"calib.tmcx", L"*.tmc", false},
                                           WildcardCase{L"readme", L"*.*", true},
                                           WildcardCase{L"a1b", L"a?b", true},
                                           WildcardCase{L"ab", L"a?b", false},
                                           WildcardCase{L"LOG_123.tmp", L"LOG_*", true},
                                           WildcardCase{L"aaa", L"*a*a*a*", true},
                                           WildcardCase{L"aa", L"*a*a*a*", false},
                                           WildcardCase{L"", L"*", true},
                                           WildcardCase{L"x", L"", false}));

// The third argument turns off the default case folding.
TEST(Paths, WildcardCaseSensitiveOnRequest) {
  EXPECT_FALSE(MatchWildcard(L"A.TMC", L"*.tmc", false));
}

}  // namespace
