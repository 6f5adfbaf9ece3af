// The binder: every real module binds by name, by name pattern and from a handle; modules
// with a wrong version or a missing function, missing modules and refused names leave it
// unbound with a reason and every entry null.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "CloudTestUtil.h"
#include "PointCloudBinder/PointCloud.h"

namespace {

// All 21 entries, in the order of the binder's table, and the block functions (every module
// of this build has them).
std::vector<const void*> Entries(const PointCloud& b)
{
    // The cast to one pointer type lets a single loop test functions of different signatures. An
    // entry added to the binder must be added here too, or ExpectUnbound will not look at it.
    return {reinterpret_cast<const void*>(b.PointCloud_Init),
            reinterpret_cast<const void*>(b.PointCloud_DeInit),
            reinterpret_cast<const void*>(b.PointCloud_IsModified),
            reinterpret_cast<const void*>(b.PointCloud_IsOctree),
            reinterpret_cast<const void*>(b.PointCloud_BuildOctree),
            reinterpret_cast<const void*>(b.PointCloud_Save),
            reinterpret_cast<const void*>(b.PointCloud_ExportBitmap),
            reinterpret_cast<const void*>(b.PointCloud_GetPoint),
            reinterpret_cast<const void*>(b.PointCloud_SetPoint),
            reinterpret_cast<const void*>(b.PointCloud_DeletePoint),
            reinterpret_cast<const void*>(b.PointCloud_GetDepth),
            reinterpret_cast<const void*>(b.PointCloud_GetClosest),
            reinterpret_cast<const void*>(b.PointCloud_GetPointCoords),
            reinterpret_cast<const void*>(b.PointCloud_GetPointPolCoords),
            reinterpret_cast<const void*>(b.PointCloud_GetTriangle),
            reinterpret_cast<const void*>(b.PointCloud_SetTriangle),
            reinterpret_cast<const void*>(b.PointCloud_DeleteTriangle),
            reinterpret_cast<const void*>(b.PointCloud_GetMeta),
            reinterpret_cast<const void*>(b.PointCloud_SetMeta),
            reinterpret_cast<const void*>(b.PointCloud_FileFormat),
            reinterpret_cast<const void*>(b.PointCloud_InterfaceVersion),
            reinterpret_cast<const void*>(b.PointCloud_GetPoints),
            reinterpret_cast<const void*>(b.PointCloud_SetPoints),
            reinterpret_cast<const void*>(b.PointCloud_CopyPoints)};
}

// Checks the three signs of a failed binding together: marker, entries and reason. The reason is
// searched for as a part of the text, so "interface version 1.0" matches the full "interface
// version 1.0 not supported".
void ExpectUnbound(const PointCloud& b, const std::string& why)
{
    EXPECT_FALSE(b.IsBound());
    for (const void* e : Entries(b))
        EXPECT_EQ(e, nullptr);
    EXPECT_NE(b.Why().find(why), std::string::npos) << b.Why();
}

// The parameter is the format's extension in upper case, as it stands in the module's file name.
class BinderModules : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(BinderModules, BindByNameAndPattern)
{
    const std::wstring ext = GetParam();
    const std::wstring name = L"CloudFormat_" + ext + L".dll";
    PointCloud byName(name.c_str());
    ASSERT_TRUE(byName.IsBound()) << byName.Why();
    EXPECT_TRUE(byName.Why().empty());
    for (const void* e : Entries(byName))
        EXPECT_NE(e, nullptr);
    // Both start at zero, so the 1 and 1 below can only have come from the module.
    uint32_t major = 0, minor = 0;
    byName.PointCloud_InterfaceVersion(&major, &minor);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 1u);

    // The pattern takes the extension as typed: lower case finds the upper-case file.
    std::wstring lower;
    // Adding 32 turns an ASCII capital into its small letter, "P" (80) into "p" (112); other
    // characters pass unchanged.
    for (wchar_t c : ext)
        lower.push_back(wchar_t(c >= L'A' && c <= L'Z' ? c + 32 : c));
    PointCloud byPattern(L"CloudFormat_%s.dll", lower.c_str());
    ASSERT_TRUE(byPattern.IsBound()) << byPattern.Why();
    EXPECT_EQ(byPattern.ModulePath(), byName.ModulePath());
    // The same function address in both binders shows that they share one loaded module, not two
    // copies of it.
    EXPECT_EQ(byPattern.PointCloud_GetMeta, byName.PointCloud_GetMeta);
}

TEST_P(BinderModules, BindFromAHandle)
{
    const std::wstring ext = GetParam();
    PointCloud first(L"CloudFormat_%s.dll", ext.c_str());
    ASSERT_TRUE(first.IsBound()) << first.Why();
    TempFolder dir;
    const std::wstring file = dir.WideFile("h.x");
    // The second argument is false, so a new cloud is started and the file in the fresh folder
    // need not exist. Its extension plays no part, as the binder has already chosen the module.
    CloudHandle* h = first.PointCloud_Init(file.c_str(), false, false, 0, 0);
    ASSERT_NE(h, nullptr);
    {
        // The inner block destroys this binder while the handle is still open, which is what the
        // checks after it depend on.
        PointCloud second(h);
        ASSERT_TRUE(second.IsBound()) << second.Why();
        EXPECT_EQ(second.ModulePath(), first.ModulePath());
        EXPECT_EQ(second.PointCloud_SetPoint, first.PointCloud_SetPoint);
        // Index -1 appends and the call returns the new point's index, 0 in an empty cloud. The
        // handle came from the first binder, so this also shows that one binder's functions accept
        // the other's handle.
        EXPECT_EQ(second.PointCloud_SetPoint(h, -1, CartesianPoint(1, 2, 3)), 0);
    }
    // The first binder still holds the module after the second let go.
    CloudCounts c{};
    EXPECT_EQ(first.PointCloud_GetMeta(h, MetaCounts, sizeof c, &c), sizeof c);
    EXPECT_EQ(c.points, 1u);
    EXPECT_TRUE(first.PointCloud_DeInit(h));
}

// Each value runs both TEST_P bodies above, so a further format is covered by adding its extension
// here.
INSTANTIATE_TEST_SUITE_P(Formats, BinderModules,
                         ::testing::Values(L"TPC", L"PLY", L"PTS", L"ASC", L"PTX", L"PTB"));

TEST(Binder, RefusesWrongVersionsAndMissingFunctions)
{
    // 1.0 has the right major and fails on the minor; 2.1 below has a good minor and fails on the
    // major.
    PointCloud v10(L"CloudFormat_FAKEV10.dll");
    ExpectUnbound(v10, "interface version 1.0");
    PointCloud v21(L"CloudFormat_%s.dll", L"fakev21");
    ExpectUnbound(v21, "interface version 2.1");
    // Here the version passes and the table lookup fails at PointCloud_GetMeta, after earlier
    // entries were filled, so this case also proves that they are nulled again.
    PointCloud missing(L"CloudFormat_FAKEMISSING.dll");
    ExpectUnbound(missing, "PointCloud_GetMeta");
}

TEST(Binder, RefusesMissingModulesAndNames)
{
    // The part is well formed, so the refusal comes from the absent file; the next two names are
    // refused for their form.
    PointCloud none(L"CloudFormat_%s.dll", L"xyz");
    ExpectUnbound(none, "module file missing");
    PointCloud path(L"CloudFormat_%s.dll", L"../PLY");
    ExpectUnbound(path, "refused module name");
    PointCloud dots(L"../CloudFormat_PLY.dll");
    ExpectUnbound(dots, "refused module name");
    // The cast picks the constructor: a bare nullptr would fit both the name and the handle
    // overload and not compile.
    PointCloud null(static_cast<const wchar_t*>(nullptr));
    ExpectUnbound(null, "no module name");
    PointCloud nullPart(L"CloudFormat_%s.dll", nullptr);
    ExpectUnbound(nullPart, "no module name");
}

TEST(Binder, HandlesWithoutModuleLeaveItUnbound)
{
    CloudHandle h{nullptr, 0, nullptr, nullptr};
    {
        PointCloud b(&h);
        ExpectUnbound(b, "handle without module");
    }
    PointCloud b(static_cast<const CloudHandle*>(nullptr));
    ExpectUnbound(b, "handle without module");
    // An address in the test program itself, which cannot be loaded as a module.
    static int local = 0;
    // The address is not null, so it passes the constructor's own check and the failure has to
    // come from LoadSameAs. Only the unbound state is tested, not the wording of the reason.
    CloudHandle outside{&local, 0, nullptr, nullptr};
    PointCloud c(&outside);
    EXPECT_FALSE(c.IsBound());
}

TEST(Binder, BindModuleTakesOverAndRebinds)
{
    // Starts from a failed binding, so the later success must also replace the reason left by the
    // version check.
    PointCloud b(L"CloudFormat_FAKEV10.dll");
    ASSERT_FALSE(b.IsBound());
    platform::Module module;
    ASSERT_TRUE(module.Load(L"CloudFormat_%s.dll", L"asc")) << module.LastError();
    EXPECT_TRUE(b.BindModule(std::move(module)));
    EXPECT_TRUE(b.IsBound());
    uint32_t dl = 0, el = 0;
    // With null for the two other arguments only the numbers come back; 18 shows that the call
    // reaches the newly bound ASC module.
    b.PointCloud_FileFormat(nullptr, &dl, nullptr, &el);
    EXPECT_EQ(dl, 18u);
    // An empty module handed to a bound binder must undo the binding, not keep the old one.
    EXPECT_FALSE(b.BindModule(platform::Module()));
    ExpectUnbound(b, "module not loaded");
}

}  // namespace
