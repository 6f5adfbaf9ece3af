/*
 * Checks how module names are built, how modules are loaded and searched for symbols, and which
 * libraries come in with them. A pattern and a part become a file name, which Load looks up in the
 * program folder; CompanionEntry instead starts from an address and uses the folder of the library
 * that holds it. The last tests read the output of ldd and the process's memory map to show that
 * codec and XML libraries hang on their own modules and not on the main library. They need the
 * built modules next to the test program.
 */
#include "Platform/Module.h"
#include "Platform/Folders.h"
#include "Platform/ImageCodec.h"
#include "Platform/Text.h"
#include "Platform/XmlReader.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace platform;

namespace {

// One row of the naming table: a pattern, the part to put into it and the file name that must
// result.
struct NameCase {
  const wchar_t* pattern;
  const wchar_t* part;
  const wchar_t* expected;  // "" = refused
};

// gtest finds this by overload when it prints a parameter; without it, it would dump the raw bytes
// of the pointers.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << platform_test::Slug(std::wstring(c.pattern) + L"_" + c.part);
}

class ModuleNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModuleNames, FollowTheRule) {
  EXPECT_EQ(ModuleFileName(GetParam().pattern, GetParam().part), GetParam().expected)
      << WideToUtf8(GetParam().pattern) << " / " << WideToUtf8(GetParam().part);
}

// The part is upper-cased and a .dll ending in either case becomes .so, so "CloudFormat_%s.dll"
// with "ply" gives "CloudFormat_PLY.so"; a missing ending is added. A pattern takes a part exactly
// when it has one %s or %ls. Parts with dots, slashes, blanks or non-ASCII letters are refused, as
// is one of 33 characters, and so are patterns with a path separator of either kind.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleNames,
    ::testing::Values(NameCase{L"CloudFormat_%s.dll", L"ply", L"CloudFormat_PLY.so"},
                      NameCase{L"CloudFormat_%s.dll", L"Tpc", L"CloudFormat_TPC.so"},
                      NameCase{L"CloudFormat_%ls.DLL", L"e57", L"CloudFormat_E57.so"},
                      NameCase{L"CloudTools.dll", L"", L"CloudTools.so"},
                      NameCase{L"CloudTools.so", L"", L"CloudTools.so"},
                      NameCase{L"CloudTools", L"", L"CloudTools.so"},
                      NameCase{L"CloudFormat_%s.dll", L"", L""},
                      NameCase{L"CloudFormat_%s.dll", L"p.y", L""},
                      NameCase{L"CloudFormat_%s.dll", L"../x", L""},
                      NameCase{L"CloudFormat_%s.dll", L"p y", L""},
                      NameCase{L"CloudFormat_%s.dll", L"\u00E4", L""},
                      NameCase{L"CloudFormat_%s.dll", L"abcdefghijklmnopqrstuvwxyz0123456", L""},
                      NameCase{L"CloudFormat_%s_%s.dll", L"a", L""},
                      NameCase{L"CloudFormat_%d.dll", L"1", L""},
                      NameCase{L"../evil.dll", L"", L""},
                      NameCase{L"sub/evil.dll", L"", L""},
                      NameCase{L"sub\\evil.dll", L"", L""},
                      NameCase{L"CloudTools.dll", L"x", L""},
                      NameCase{L"Tool.exe", L"", L""}));

TEST(Module, LoadsFromTheProgramFolderAndFindsSymbols) {
  Module module;
  ASSERT_TRUE(module.Load(L"PlatformTest_%s.dll", L"mod")) << module.LastError();
  EXPECT_EQ(module.Path(), ProgramFolder() + L"/PlatformTest_MOD.so");
  // The pointer is usable only while the module stays loaded.
  auto answer = module.Function<int (*)()>("PlatformTestAnswer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // A failed lookup returns null and names the symbol in LastError, but leaves the module loaded.
  EXPECT_EQ(module.Symbol("NoSuchFunction"), nullptr);
  EXPECT_EQ(module.LastError(), "symbol missing: NoSuchFunction");

  // A second load of the module that holds a known address shares the same module.
  Module again;
  ASSERT_TRUE(again.LoadSameAs(reinterpret_cast<const void*>(answer))) << again.LastError();
  // The same function address proves that no second copy was mapped.
  EXPECT_EQ(again.Function<int (*)()>("PlatformTestAnswer"), answer);

  // Moving hands the loaded module over; the source must then report itself as not loaded, so that
  // it is released once.
  Module moved(std::move(module));
  EXPECT_TRUE(moved.IsLoaded());
  EXPECT_FALSE(module.IsLoaded());
  moved.Unload();
  EXPECT_FALSE(moved.IsLoaded());
}

TEST(Module, SaysWhyItFailed) {
  Module module;
  // "none" is a valid part, so this fails only when the file is looked for; "../x" below is
  // refused by the naming rule, with a different message.
  EXPECT_FALSE(module.Load(L"PlatformTest_%s.dll", L"none"));
  EXPECT_NE(module.LastError().find("module file missing"), std::string::npos) << module.LastError();
  EXPECT_FALSE(module.Load(L"PlatformTest_%s.dll", L"../x"));
  EXPECT_NE(module.LastError().find("refused module name"), std::string::npos);
  EXPECT_FALSE(module.LoadSameAs(nullptr));
  // A stack address lies in no shared object, so there is no module to share.
  int onStack = 0;
  EXPECT_FALSE(module.LoadSameAs(&onStack));
  EXPECT_EQ(module.Symbol("x"), nullptr);
  EXPECT_EQ(module.LastError(), "module not loaded");
}

}  // namespace

namespace {

// Any address inside libPlatform.so.
const void* PlatformAddress() { return reinterpret_cast<const void*>(&Utf8ToWide); }

TEST(CompanionModule, LoadsOnceFromTheFolderOfTheLibrary) {
  std::string error;
  // The address serves only to find the folder: the library that contains it is looked up and the
  // module is taken from beside it.
  void* entry = CompanionEntry(PlatformAddress(), "PlatformTest_MOD.so", "PlatformTestAnswer", &error);
  ASSERT_NE(entry, nullptr) << error;
  EXPECT_EQ(reinterpret_cast<int (*)()>(entry)(), 42);
  // The repeated call must give the same entry; the error argument may be left out.
  EXPECT_EQ(CompanionEntry(PlatformAddress(), "PlatformTest_MOD.so", "PlatformTestAnswer"), entry);
}

TEST(CompanionModule, SaysWhyItFailed) {
  // A row of three inputs and the text that the error must contain.
  struct Case {
    const void* anchor;
    const char* file;
    const char* entry;
    const char* reason;
  };
  int onStack = 0;
  // Each row spoils one input and keeps the other two valid, so the reason can be tied to it.
  for (const Case& c : {Case{PlatformAddress(), "PlatformTest_NONE.so", "PlatformTestAnswer", "module file missing"},
                        Case{PlatformAddress(), "PlatformTest_MOD.so", "NoSuchFunction", "symbol missing"},
                        Case{&onStack, "PlatformTest_MOD.so", "PlatformTestAnswer", "no library holds"}}) {
    std::string error;
    EXPECT_EQ(CompanionEntry(c.anchor, c.file, c.entry, &error), nullptr) << c.file << " " << c.entry;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// The shared libraries a file names (ldd), one "name => path" line each; "" when ldd fails.
std::string Needed(const std::string& file) { return platform_test::RunTool("ldd '" + file + "' 2>&1"); }

// The picture codecs and the XML reader come with their modules, not with the library that
// every program loads: a program that decodes nothing loads none of their libraries.
TEST(CompanionModule, PlatformNamesNoCodecOrXmlLibrary) {
  const std::string folder = WideToUtf8(ProgramFolder());
  const std::string platform = Needed(folder + "/libPlatform.so");
  // Needed gives "" on failure, and the absence checks below would then pass for nothing; libc.so
  // proves that the list was really read.
  ASSERT_NE(platform.find("libc.so"), std::string::npos) << platform;
  std::vector<const char*> codecLibraries = {"libtiff", "libpng", "libwebp", "libxml2", "libicu"};
#if !defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds load libjpeg with the library (see CMakeLists.txt).
  codecLibraries.push_back("libjpeg");
#endif
  // ldd also lists indirect dependencies, so a library pulled in through another one counts as
  // well.
  for (const char* library : codecLibraries)
    EXPECT_EQ(platform.find(library), std::string::npos) << library << " in\n" << platform;
  const std::string codecs = Needed(folder + "/PlatformCodecs.so");
  for (const char* library : {"libtiff", "libpng", "libjpeg", "libPlatform"})
    EXPECT_NE(codecs.find(library), std::string::npos) << library << " not in\n" << codecs;
  EXPECT_NE(Needed(folder + "/PlatformXml.so").find("libxml2"), std::string::npos);
}

// Whether a shared object of that name is mapped into this process.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // A line matches when it ends in the name with a slash right before it, so "PlatformXml.so" is
  // not found in "OtherPlatformXml.so". The length test comes first, because the subtractions
  // would wrap around on a shorter line.
  while (std::getline(maps, line))
    if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
        line[line.size() - name.size() - 1] == '/')
      return true;
  return false;
}

TEST(CompanionModule, CodecsAndXmlLoadAtTheirFirstUse) {
  // A PNG encoded and decoded again: both go through the codec module.
  Bitmap picture(2, 1, 24);
  ASSERT_TRUE(picture.IsValid());
  std::vector<uint8_t> png;
  ASSERT_TRUE(EncodeImage(picture, "image/png", png));
  Bitmap back;
  std::string error;
  ASSERT_TRUE(DecodeImage(png.data(), png.size(), back, ImagePart::Frame, &error)) << error;
  // The width survives the round trip, so the codec did real work before the map is read.
  EXPECT_EQ(back.Width(), 2u);
  EXPECT_TRUE(Mapped("PlatformCodecs.so"));
  EXPECT_FALSE(XmlDeclaresEntities("<a/>", 4));
  EXPECT_TRUE(Mapped("PlatformXml.so"));
}

}  // namespace
