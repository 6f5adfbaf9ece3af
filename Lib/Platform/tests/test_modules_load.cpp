#include "Platform/Module.h"
#include "Platform/Folders.h"
#include "Platform/Text.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

struct NameCase {
  const wchar_t* pattern;
  const wchar_t* part;
  const wchar_t* expected;  // "" = refused
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << platform_test::Slug(std::wstring(c.pattern) + L"_" + c.part);
}

class ModuleNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModuleNames, FollowTheRule) {
  EXPECT_EQ(ModuleFileName(GetParam().pattern, GetParam().part), GetParam().expected)
      << WideToUtf8(GetParam().pattern) << " / " << WideToUtf8(GetParam().part);
}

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
  auto answer = module.Function<int (*)()>("PlatformTestAnswer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(module.Symbol("NoSuchFunction"), nullptr);
  EXPECT_EQ(module.LastError(), "symbol missing: NoSuchFunction");

  // A second load of the module that holds a known address shares the same module.
  Module again;
  ASSERT_TRUE(again.LoadSameAs(reinterpret_cast<const void*>(answer))) << again.LastError();
  EXPECT_EQ(again.Function<int (*)()>("PlatformTestAnswer"), answer);

  Module moved(std::move(module));
  EXPECT_TRUE(moved.IsLoaded());
  EXPECT_FALSE(module.IsLoaded());
  moved.Unload();
  EXPECT_FALSE(moved.IsLoaded());
}

TEST(Module, SaysWhyItFailed) {
  Module module;
  EXPECT_FALSE(module.Load(L"PlatformTest_%s.dll", L"none"));
  EXPECT_NE(module.LastError().find("module file missing"), std::string::npos) << module.LastError();
  EXPECT_FALSE(module.Load(L"PlatformTest_%s.dll", L"../x"));
  EXPECT_NE(module.LastError().find("refused module name"), std::string::npos);
  EXPECT_FALSE(module.LoadSameAs(nullptr));
  int onStack = 0;
  EXPECT_FALSE(module.LoadSameAs(&onStack));
  EXPECT_EQ(module.Symbol("x"), nullptr);
  EXPECT_EQ(module.LastError(), "module not loaded");
}

}  // namespace
