/*
 * Holds five plain settings and a table of x/y focus offsets and moves them between memory, XML
 * and printed text. Inline content and a separate .xml both end in LoadContent, which fills the
 * fields, allocates the table through CreateFocusOffsets and sorts it by x. Save writes the same
 * elements back. m_pFocusOffsets and m_FocusOffsetCount are a pair: CreateFocusOffsets replaces
 * both, and the accessors check both. With m_pExternal set, Load skips the inline content and
 * IsValid looks just at that name.
 */
#include <new>
#include <vector>

#include "CalibSupport.h"
#include "Platform/Numbers.h"
#include "TARVENcalib/Sections.h"

using namespace tarvencalib;

// A new table relies on these zeros: rows that the XML does not fill read as (0, 0).
CSectionSentivo::TableEntry::TableEntry() : x(0.0), y(0.0) {}
CSectionSentivo::TableEntry::TableEntry(double x_, double y_) : x(x_), y(y_) {}

CSectionSentivo::CSectionSentivo()
    : CSection(1), m_SensorWidth(0.0), m_CalibrationOffset(0.0), m_MaxPixelRate(0), m_Gamma(0.0),
      m_LineColor(0), m_pFocusOffsets(nullptr), m_FocusOffsetCount(0)
{
}

CSectionSentivo::~CSectionSentivo()
{
    delete[] m_pFocusOffsets;
}

CChainDll* CSectionSentivo::pNew() { return new (std::nothrow) CSectionSentivo(); }
const char* CSectionSentivo::GetNameA() { return GetStaticNameA(); }
const wchar_t* CSectionSentivo::GetNameW() { return GetStaticNameW(); }
const char* CSectionSentivo::GetStaticNameA() { return "SENTIVO"; }
const wchar_t* CSectionSentivo::GetStaticNameW() { return L"SENTIVO"; }

void CSectionSentivo::Clear()
{
    CSection::Clear();
    m_SensorWidth = m_CalibrationOffset = m_Gamma = 0.0;
    m_MaxPixelRate = 0;
    m_LineColor = 0;
    CreateFocusOffsets(0);
}

// Replaces the table with count zeroed entries and carries nothing over. The new array is
// allocated before the old one is freed, so a failed allocation returns false with the old table
// and count intact. A count of 0 frees the table and returns true.
bool CSectionSentivo::CreateFocusOffsets(uint32_t count)
{
    TableEntry* table = nullptr;
    if (count) {
        table = new (std::nothrow) TableEntry[count];
        if (!table)
            return false;
    }
    delete[] m_pFocusOffsets;
    m_pFocusOffsets = table;
    m_FocusOffsetCount = count;
    return true;
}

uint32_t CSectionSentivo::CountFocusOffsets()
{
    return m_FocusOffsetCount;
}

// An index out of range gives (0, 0), the same as a stored zero entry; compare with
// CountFocusOffsets to tell them apart.
CSectionSentivo::TableEntry CSectionSentivo::GetFocusOffset(uint32_t index)
{
    if (!m_pFocusOffsets || index >= m_FocusOffsetCount)
        return TableEntry();
    return m_pFocusOffsets[index];
}

bool CSectionSentivo::SetFocusOffset(uint32_t index, const TableEntry& entry)
{
    if (!m_pFocusOffsets || index >= m_FocusOffsetCount)
        return false;
    m_pFocusOffsets[index] = entry;
    return true;
}

void CSectionSentivo::SortFocusOffsets()
{
    // Stable bottom-up merge by x over runs of width 1, 2, 4, ...; entries with equal x (or
    // an x that compares with nothing) keep their order.
    const size_t n = m_FocusOffsetCount;
    if (!m_pFocusOffsets || n < 2)
        return;
    std::vector<TableEntry> buffer(n);
    TableEntry* from = m_pFocusOffsets;
    TableEntry* to = buffer.data();
    // With x values 3, 1, 2 the pass of width 1 gives 1, 3, 2 and the pass of width 2 gives 1, 2,
    // 3. The min calls cut the last runs at n, so a run without a partner is just copied.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t left = 0; left < n; left += 2 * width) {
            const size_t mid = std::min(left + width, n);
            const size_t right = std::min(left + 2 * width, n);
            size_t i = left, j = mid, k = left;
            while (i < mid && j < right)
                to[k++] = (from[j].x < from[i].x) ? from[j++] : from[i++];
            while (i < mid)
                to[k++] = from[i++];
            while (j < right)
                to[k++] = from[j++];
        }
        std::swap(from, to);
    }
    // The arrays swap after each pass, so an odd number of passes leaves the result in the buffer:
    // two entries take one pass and need the copy, three take two and do not.
    if (from != m_pFocusOffsets)
        std::copy(from, from + n, m_pFocusOffsets);
}

// Expects the reader on the section's start tag and reads to the end tag of the same depth; input
// that stops earlier gives false. A refused table does not stop the loop, so the rest of the
// section is still consumed.
bool CSectionSentivo::LoadContent(xmlTextReader* reader)
{
    if (IsEmpty(reader))
        return false;
    const int depth = Depth(reader);
    uint32_t index = 0;
    bool ended = false;
    bool refused = false;
    while (!ended && ReadNext(reader)) {
        if (!IsElement(reader)) {
            ended = IsEndOf(reader, "SENTIVO", depth);
            continue;
        }
        uint32_t number = 0;
        if (NameIs(reader, "sensor")) {
            ReadDoubleAttribute(reader, "width", m_SensorWidth);
        } else if (NameIs(reader, "calibration")) {
            ReadDoubleAttribute(reader, "offset", m_CalibrationOffset);
        } else if (NameIs(reader, "pixel_rate")) {
            if (ReadUnsignedAttribute(reader, "maximum", number))
                m_MaxPixelRate = uint16_t(number);
        } else if (NameIs(reader, "gamma")) {
            ReadDoubleAttribute(reader, "value", m_Gamma);
        } else if (NameIs(reader, "line_color")) {
            ReadUnsignedAttribute(reader, "pattern", m_LineColor, 16);
        } else if (NameIs(reader, "focus_offsets")) {
            if (ReadUnsignedAttribute(reader, "nr", number)) {
                // An absurd count fails the load instead of allocating it; a count of 0
                // frees an earlier table.
                if (number > MaxFocusOffsets || !CreateFocusOffsets(number)) {
                    // A failed allocation leaves the earlier table in place, so it is dropped
                    // here; entries that follow then find no table and are not stored.
                    CreateFocusOffsets(0);
                    refused = true;
                }
                index = 0;
            }
        } else if (NameIs(reader, "entry")) {
            std::string x, y;
            if (!GetAttribute(reader, "x", x))
                continue;
            // Entries beyond nr are counted but not stored. The index moves on after an entry with
            // both x and y; one without y has already set x, and the next entry reuses its slot.
            const bool inTable = m_pFocusOffsets && index < m_FocusOffsetCount;
            if (inTable)
                m_pFocusOffsets[index].x = ParseDouble(x.c_str());
            if (!GetAttribute(reader, "y", y))
                continue;
            if (inTable)
                m_pFocusOffsets[index].y = ParseDouble(y.c_str());
            // Wrapping to 0 would let later entries overwrite the start of the table.
            if (index < UINT32_MAX)
                ++index;
        }
    }
    // Rows that no entry filled are sorted too: nr 3 with x values 5 and 7 ends as 0, 5, 7.
    SortFocusOffsets();
    return ended && !refused;
}

bool CSectionSentivo::Load(xmlTextReader* reader)
{
    if (!CSection::Load(reader))
        return false;
    if (m_pExternal)
        return true;
    return LoadContent(reader);
}

bool CSectionSentivo::LoadXML(xmlTextReader* reader)
{
    if (!reader || !IsElementNamed(reader, "SENTIVO"))
        return false;
    // Clearing first keeps values of an earlier load from surviving where this XML has no element
    // for them.
    Clear();
    return LoadContent(reader);
}

bool CSectionSentivo::LoadXML(const wchar_t* path)
{
    if (!Contains(path, L".xml"))
        return false;
    return LoadXmlFile(
        path, "SENTIVO", [this] { Clear(); },
        [this](xmlTextReader* reader) { return LoadXML(reader); });
}

bool CSectionSentivo::Load(const wchar_t* path)
{
    if (!path)
        return false;
    return CSection::Load(path) || (Contains(path, L".xml") && LoadXML(path));
}

bool CSectionSentivo::Save(xmlTextWriter* writer)
{
    bool external = false;
    if (!StartSection(*this, writer, external))
        return false;
    if (external)
        return true;
    struct Simple
    {
        const char* element;
        const char* attribute;
        std::string text;
    };
    // The decimals are fixed, so a width of 1.23456 is saved as 1.235. The pattern is hexadecimal:
    // 255 becomes 0X000000FF, while 0 gets no prefix and becomes 00000000.
    const Simple simple[] = {
        {"sensor", "width", FormatFixed(m_SensorWidth, 3)},
        {"calibration", "offset", FormatFixed(m_CalibrationOffset, 1)},
        {"pixel_rate", "maximum", platform::Format("%hu", m_MaxPixelRate)},
        {"gamma", "value", FormatFixed(m_Gamma, 1)},
        {"line_color", "pattern", platform::Format("%#.8X", unsigned(m_LineColor))},
    };
    bool ok = true;
    for (const Simple& child : simple) {
        if (!StartElement(writer, child.element)) {
            ok = false;
            continue;
        }
        WriteAttribute(writer, child.attribute, child.text);
        EndElement(writer);
    }
    if (!StartElement(writer, "focus_offsets")) {
        // focus_offsets was not started, so this closes the section element around it.
        EndElement(writer);
        return false;
    }
    WriteUnsigned(writer, "nr", m_FocusOffsetCount);
    for (uint32_t i = 0; m_pFocusOffsets && i < m_FocusOffsetCount; ++i) {
        if (!StartElement(writer, "entry")) {
            ok = false;
            continue;
        }
        WriteFixed(writer, "x", m_pFocusOffsets[i].x, 1);
        WriteFixed(writer, "y", m_pFocusOffsets[i].y, 1);
        EndElement(writer);
    }
    EndElement(writer);
    EndElement(writer);
    return ok;
}

bool CSectionSentivo::IsValid()
{
    if (m_pExternal)
        return Contains(m_pExternal, L".xml");
    // 0.001 is one step of the three decimals that Save writes for the width. Offset and gamma may
    // be 0, the pixel rate may not.
    return m_SensorWidth >= 0.001 && m_CalibrationOffset >= 0.0 && m_Gamma >= 0.0 &&
           m_MaxPixelRate != 0 && m_pFocusOffsets && m_FocusOffsetCount >= 1;
}

void CSectionSentivo::Print()
{
    CSection::Print();
    Out("Camera sensor width: %.3f\n", m_SensorWidth);
    Out("Calibration offset: %.1f\n", m_CalibrationOffset);
    Out("Maximum pixel rate: %hu\n", m_MaxPixelRate);
    Out("Gamma: %.1f\n", m_Gamma);
    Out("Line color pattern: %#.8X\n", unsigned(m_LineColor));
    if (!m_pFocusOffsets || m_FocusOffsetCount == 0) {
        Out("No focus offsets\n");
        return;
    }
    Out("Focus offsets (%u elements):\n", m_FocusOffsetCount);
    for (uint32_t i = 0; i < m_FocusOffsetCount; ++i)
        Out("%u. Entry = (%.1f, %.1f)\n", i + 1, m_pFocusOffsets[i].x, m_pFocusOffsets[i].y);
}
