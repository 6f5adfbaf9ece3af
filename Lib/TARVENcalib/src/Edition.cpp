/*
 * Tells how many sections of each name a device type must and may hold. The three device editions
 * look a name up in their own table and fall back to common defaults, while the generic edition
 * sets no minimum and the widest maximum. Editions are created by number, and the lookup by name
 * tries those numbers in turn. The caller owns the edition it gets.
 */
#include "TARVENcalib/Edition.h"

#include <cwchar>
#include <new>

namespace {

// The comparison is exact and case-sensitive; a null name matches nothing.
bool Is(const wchar_t* name, const wchar_t* wanted)
{
    return name && std::wcscmp(name, wanted) == 0;
}

// One row of the limits table: a section name with its minimum and maximum.
struct Limit
{
    const wchar_t* name;
    uint16_t minimum;
    uint16_t maximum;
};

// Looks the name up in an edition's rows; other names get the edition's defaults (minimum
// 0, "META" 1, maximum 1).
const Limit* Find(const Limit* rows, size_t count, const wchar_t* name)
{
    for (size_t i = 0; i < count; ++i)
        if (Is(name, rows[i].name))
            return &rows[i];
    return nullptr;
}

// N comes from the array itself, so a row added to a table is searched without further change.
template <size_t N>
uint16_t Minimum(const Limit (&rows)[N], const wchar_t* name)
{
    const Limit* row = Find(rows, N, name);
    return row ? row->minimum : (Is(name, L"META") ? 1 : 0);
}

template <size_t N>
uint16_t Maximum(const Limit (&rows)[N], const wchar_t* name)
{
    // A name without a row is optional and allowed once: CAMERA_RESPONSE_CURVE gets minimum 0 and
    // maximum 1 in all three tables.
    const Limit* row = Find(rows, N, name);
    return row ? row->maximum : 1;
}

// A kind that is not allowed needs an explicit 0, 0 row, as LASER_SCANNER has here; without the
// row its maximum would be 1.
const Limit kSentivo[] = {
    {L"META", 1, 1},          {L"ASSEMBLY", 1, 1}, {L"CONFIGURATION", 1, 1},
    {L"OPTIC_MODEL", 0, 1},   {L"LASER_SCANNER", 0, 0}, {L"SENTIVO", 1, 1},
};

const Limit kMetric[] = {
    {L"META", 1, 1},        {L"ASSEMBLY", 1, 1},       {L"CONFIGURATION", 1, 1},
    {L"OPTIC_MODEL", 1, 1}, {L"LASER_SCANNER", 0, 0}, {L"SENTIVO", 0, 0},
};

const Limit kScan[] = {
    {L"META", 1, 1},        {L"ASSEMBLY", 1, 1},       {L"CONFIGURATION", 1, 1},
    {L"OPTIC_MODEL", 1, 1}, {L"LASER_SCANNER", 1, 1}, {L"SENTIVO", 0, 0},
};

} // namespace

CEdition::~CEdition() = default;

uint16_t CEdition::GetSectionMinimum(const wchar_t* name)
{
    return Is(name, L"META") ? 1 : 0;
}

uint16_t CEdition::GetSectionMaximum(const wchar_t*)
{
    return 1;
}

CEditionSentivo::~CEditionSentivo() = default;
const char* CEditionSentivo::GetNameA() { return "Sentivo"; }
const wchar_t* CEditionSentivo::GetNameW() { return L"Sentivo"; }
uint16_t CEditionSentivo::GetSectionMinimum(const wchar_t* name) { return Minimum(kSentivo, name); }
uint16_t CEditionSentivo::GetSectionMaximum(const wchar_t* name) { return Maximum(kSentivo, name); }

CEditionTARVENmetric::~CEditionTARVENmetric() = default;
const char* CEditionTARVENmetric::GetNameA() { return "TARVENmetric"; }
const wchar_t* CEditionTARVENmetric::GetNameW() { return L"TARVENmetric"; }
uint16_t CEditionTARVENmetric::GetSectionMinimum(const wchar_t* name) { return Minimum(kMetric, name); }
uint16_t CEditionTARVENmetric::GetSectionMaximum(const wchar_t* name) { return Maximum(kMetric, name); }

CEditionTARVENscan::~CEditionTARVENscan() = default;
const char* CEditionTARVENscan::GetNameA() { return "TARVENscan"; }
const wchar_t* CEditionTARVENscan::GetNameW() { return L"TARVENscan"; }
uint16_t CEditionTARVENscan::GetSectionMinimum(const wchar_t* name) { return Minimum(kScan, name); }
uint16_t CEditionTARVENscan::GetSectionMaximum(const wchar_t* name) { return Maximum(kScan, name); }

CEditionGeneric::~CEditionGeneric() = default;
const char* CEditionGeneric::GetNameA() { return "GENERIC"; }
const wchar_t* CEditionGeneric::GetNameW() { return L"GENERIC"; }
uint16_t CEditionGeneric::GetSectionMinimum(const wchar_t*) { return 0; }
// 65535 is the largest value a uint16_t count can take.
uint16_t CEditionGeneric::GetSectionMaximum(const wchar_t*) { return 65535; }

// Numbers must run from 0 without a gap, since the search by name stops at the first null.
CEdition* CreateEditionByNumber(uint32_t number)
{
    switch (number) {
    case 0:
        return new (std::nothrow) CEditionSentivo();
    case 1:
        return new (std::nothrow) CEditionTARVENmetric();
    case 2:
        return new (std::nothrow) CEditionTARVENscan();
    // Lies outside the run from 0, so the search by name does not reach the generic edition.
    case 0xFFFFFFFFu:
        return new (std::nothrow) CEditionGeneric();
    default:
        return nullptr;
    }
}

CEdition* CreateEditionByName(const wchar_t* name)
{
    if (!name)
        return CreateEditionByNumber(0xFFFFFFFFu);
    // For TARVENscan, editions 0 and 1 are made and deleted and 2 is returned. GENERIC matches
    // none of 0 to 2 and ends with null at 3. A failed allocation also ends the search with null.
    for (uint32_t number = 0;; ++number) {
        CEdition* edition = CreateEditionByNumber(number);
        if (!edition)
            return nullptr;
        if (Is(edition->GetNameW(), name))
            return edition;
        delete edition;
    }
}
