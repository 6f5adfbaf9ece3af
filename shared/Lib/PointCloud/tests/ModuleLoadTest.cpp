// Loads the built module CloudFormat_<CLOUD_FORMAT_NAME>.so through the loader, the way the
// programs do, and checks its version, its 21 functions and that it exports nothing else.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "CloudModuleProbe.h"
#include "CloudTestUtil.h"
#include "Platform/Text.h"

namespace {

// Checks the built module as a separate binary. Extension turns the build's format name into the
// lower-case form that CloudModuleProbe takes; two tests bind through the probe and call the
// functions it found, and the last lists the module's dynamic symbols with nm.
std::wstring Extension()
{
    return platform::ToLower(platform::Utf8ToWide(CLOUD_FORMAT_NAME));
}

TEST(ModuleLoad, BindsByNameAndVersion)
{
    CloudModuleProbe probe;
    ASSERT_TRUE(probe.Load(Extension())) << probe.Why();
    uint32_t major = 0;
    uint32_t minor = 0;
    probe.Functions().InterfaceVersion(&major, &minor);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 1u);
}

TEST(ModuleLoad, HandleNamesItsModule)
{
    CloudModuleProbe probe;
    ASSERT_TRUE(probe.Load(Extension())) << probe.Why();
    TempFolder dir;
    const std::wstring name = dir.WideFile("new." + platform::WideToUtf8(Extension()));
    CloudHandle* h = probe.Functions().Init(name.c_str(), false, false, 0, 0);
    ASSERT_NE(h, nullptr);
    CloudModuleProbe again;
    // The second probe gets only the handle; equal paths show that it reached the same module.
    EXPECT_TRUE(again.LoadFromHandle(h)) << again.Why();
    EXPECT_EQ(again.Module().Path(), probe.Module().Path());
    EXPECT_TRUE(probe.Functions().DeInit(h));
}

TEST(ModuleLoad, ExportsExactlyTheInterface)
{
    if (!ToolExists("/usr/bin/nm"))
        GTEST_SKIP() << "nm missing";
    const std::string module = std::string(TARVEN_BIN_DIR) + "/CloudFormat_" CLOUD_FORMAT_NAME ".so";
    std::string out;
    ASSERT_TRUE(RunTool({"/usr/bin/nm", "-D", "--defined-only", module}, out));
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The name follows the last blank of a line. Without a blank, npos + 1 wraps to 0 and the
        // whole line is taken.
        const size_t blank = line.find_last_of(' ');
        names.insert(line.substr(blank + 1));
    }
    std::set<std::string> expected(std::begin(kPointCloudFunctionNames),
                                   std::end(kPointCloudFunctionNames));
    expected.insert("PointCloud_InterfaceVersion");
    expected.insert(std::begin(kPointCloudBlockFunctionNames), std::end(kPointCloudBlockFunctionNames));
    // Comparing sets makes a surplus symbol fail as well as a missing one.
    EXPECT_EQ(names, expected) << out;
}

}  // namespace
