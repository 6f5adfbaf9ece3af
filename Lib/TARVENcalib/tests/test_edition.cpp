// Editions: names, numbers and the limits table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "TARVENcalib/Edition.h"

namespace {

using EditionPtr = std::unique_ptr<CEdition>;

// One row of the table: an edition, a section name and the two limits expected for that pair. The
// strings are literals, so the pointers stay good however often gtest copies a row.
struct LimitCase
{
    const wchar_t* edition;  // null: GENERIC through a null name
    const wchar_t* section;
    uint16_t minimum;
    uint16_t maximum;
};

// Adds nothing to TestWithParam. It gives the table its own suite name, and each row runs as a
// separate test, so one failing row does not hide the next.
class EditionLimits : public testing::TestWithParam<LimitCase>
{
};

TEST_P(EditionLimits, FollowTheTable)
{
    const LimitCase& c = GetParam();
    // The factory returns a raw pointer that the caller owns; the unique_ptr deletes it even when
    // an assertion below ends the test early.
    EditionPtr edition(CreateEditionByName(c.edition));
    ASSERT_NE(edition, nullptr);
    EXPECT_EQ(edition->GetSectionMinimum(c.section), c.minimum);
    EXPECT_EQ(edition->GetSectionMaximum(c.section), c.maximum);
}

// Section names match exactly: for Sentivo, "META" gives 1 to 1, while "meta" falls through to 0
// to 1, the same as "Unknown". A null section name is allowed and takes the edition's fallback
// limits, 0 to 65535 for the null edition and 0 to 1 for TARVENscan.
const LimitCase kLimits[] = {
    {nullptr, L"META", 0, 65535},
    {nullptr, L"LASER_SCANNER", 0, 65535},
    {nullptr, L"CUSTOM", 0, 65535},
    {nullptr, nullptr, 0, 65535},
    {L"Sentivo", L"META", 1, 1},
    {L"Sentivo", L"ASSEMBLY", 1, 1},
    {L"Sentivo", L"CONFIGURATION", 1, 1},
    {L"Sentivo", L"OPTIC_MODEL", 0, 1},
    {L"Sentivo", L"LASER_SCANNER", 0, 0},
    {L"Sentivo", L"SENTIVO", 1, 1},
    {L"Sentivo", L"CAMERA_RESPONSE_CURVE", 0, 1},
    {L"Sentivo", L"Unknown", 0, 1},
    {L"Sentivo", L"meta", 0, 1},
    {L"TARVENmetric", L"META", 1, 1},
    {L"TARVENmetric", L"ASSEMBLY", 1, 1},
    {L"TARVENmetric", L"CONFIGURATION", 1, 1},
    {L"TARVENmetric", L"OPTIC_MODEL", 1, 1},
    {L"TARVENmetric", L"LASER_SCANNER", 0, 0},
    {L"TARVENmetric", L"SENTIVO", 0, 0},
    {L"TARVENmetric", L"CAMERA_RESPONSE_CURVE", 0, 1},
    {L"TARVENmetric", L"OTHER", 0, 1},
    {L"TARVENscan", L"META", 1, 1},
    {L"TARVENscan", L"ASSEMBLY", 1, 1},
    {L"TARVENscan", L"CONFIGURATION", 1, 1},
    {L"TARVENscan", L"OPTIC_MODEL", 1, 1},
    {L"TARVENscan", L"LASER_SCANNER", 1, 1},
    {L"TARVENscan", L"SENTIVO", 0, 0},
    {L"TARVENscan", L"CAMERA_RESPONSE_CURVE", 0, 1},
    {L"TARVENscan", L"Unknown", 0, 1},
    {L"TARVENscan", nullptr, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(AllEditions, EditionLimits, testing::ValuesIn(kLimits));

// The base class's own defaults, reached through a kind that keeps them.
class PlainEdition : public CEdition
{
public:
    // Only the two names are overridden, so the limit calls in BaseDefaults run CEdition's own
    // code.
    const char* GetNameA() override { return "plain"; }
    const wchar_t* GetNameW() override { return L"plain"; }
};

TEST(Edition, BaseDefaults)
{
    PlainEdition plain;
    // In the base class only META is required. Other names, null included, may be absent, and the
    // maximum is 1 for a known and an unknown name alike.
    EXPECT_EQ(plain.GetSectionMinimum(L"META"), 1);
    EXPECT_EQ(plain.GetSectionMinimum(L"ASSEMBLY"), 0);
    EXPECT_EQ(plain.GetSectionMinimum(nullptr), 0);
    EXPECT_EQ(plain.GetSectionMaximum(L"META"), 1);
    EXPECT_EQ(plain.GetSectionMaximum(L"anything"), 1);
}

TEST(Edition, ByNumber)
{
    struct Case
    {
        uint32_t number;
        const char* name;
    };
    // The known numbers are 0 to 2 plus 0xFFFFFFFF. Both 3, just past the run, and 0xFFFFFFFE,
    // just below the top value, must give null instead of a default edition.
    const Case cases[] = {{0, "Sentivo"}, {1, "TARVENmetric"}, {2, "TARVENscan"}, {0xFFFFFFFF, "GENERIC"},
                          {3, nullptr}, {0xFFFFFFFE, nullptr}};
    for (const Case& c : cases) {
        EditionPtr edition(CreateEditionByNumber(c.number));
        // Unknown numbers have to leave the loop body here, because the checks below dereference
        // the edition.
        if (!c.name) {
            EXPECT_EQ(edition, nullptr) << c.number;
            continue;
        }
        ASSERT_NE(edition, nullptr) << c.number;
        EXPECT_STREQ(edition->GetNameA(), c.name);
        // Widening char by char is enough because the expected names are plain ASCII.
        EXPECT_EQ(std::wstring(edition->GetNameW()), std::wstring(c.name, c.name + std::strlen(c.name)));
    }
}

TEST(Edition, ByName)
{
    EditionPtr scan(CreateEditionByName(L"TARVENscan"));
    ASSERT_NE(scan, nullptr);
    // The cast checks the concrete class, which a comparison of names would not.
    EXPECT_NE(dynamic_cast<CEditionTARVENscan*>(scan.get()), nullptr);
    EditionPtr generic(CreateEditionByName(nullptr));
    ASSERT_NE(generic, nullptr);
    EXPECT_STREQ(generic->GetNameA(), "GENERIC");
    // No trimming, case folding or prefix matching takes place. Even "GENERIC" and the empty
    // string give null, so by name that edition is reached only through a null pointer.
    for (const wchar_t* name : {L"tarvenscan", L"GENERIC", L"", L"TARVENscan ", L"Sentivo2"})
        EXPECT_EQ(EditionPtr(CreateEditionByName(name)), nullptr);
}

} // namespace
