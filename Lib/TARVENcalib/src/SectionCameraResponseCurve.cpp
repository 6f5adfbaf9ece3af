/*
 * Stores the response curve of a camera per colour channel: a chain of in/out points and a chain
 * of sample sets, each made of value and exposure pairs. A channel code (4 red, 2 green, 1 blue)
 * selects the chain through LutOf and SamplesOf and the XML names through NamesOf. Loading walks
 * the section's children and hands each known element to the loader of its channel; saving writes
 * the curves of all channels first and the sample sets after them. The section owns its chains and
 * frees them in Clear.
 */
#include <algorithm>
#include <cstdio>
#include <vector>
#include <new>

#include "CalibSupport.h"
#include "TARVENcalib/Sections.h"

using namespace tarvencalib;

namespace {

// Element names and dump labels of the three channels.
struct ChannelNames
{
    uint8_t code;
    const char* lut;
    const char* samples;
    const char* label;
};

// The codes must match the cases in LutOf() and SamplesOf(): Load() and the save methods
// dereference their results for these codes without a null test. The order of the rows is also the
// order in which channels are saved and printed.
const ChannelNames kChannels[] = {
    {4, "LUT_Red", "SAMPLE_Red", "RED"},
    {2, "LUT_Green", "SAMPLE_Green", "GREEN"},
    {1, "LUT_Blue", "SAMPLE_Blue", "BLUE"},
};

// Null for a code outside the table, for example 3; the loaders and savers turn that into false.
const ChannelNames* NamesOf(uint8_t channel)
{
    for (const ChannelNames& names : kChannels)
        if (names.code == channel)
            return &names;
    return nullptr;
}

} // namespace

CSectionCameraResponseCurve::CSectionCameraResponseCurve()
    : CSection(1), m_pLutRed(nullptr), m_pLutGreen(nullptr), m_pLutBlue(nullptr),
      m_pSamplesRed(nullptr), m_pSamplesGreen(nullptr), m_pSamplesBlue(nullptr)
{
}

CSectionCameraResponseCurve::~CSectionCameraResponseCurve()
{
    Clear();
}

CChainDll* CSectionCameraResponseCurve::pNew() { return new (std::nothrow) CSectionCameraResponseCurve(); }
const char* CSectionCameraResponseCurve::GetNameA() { return GetStaticNameA(); }
const wchar_t* CSectionCameraResponseCurve::GetNameW() { return GetStaticNameW(); }
const char* CSectionCameraResponseCurve::GetStaticNameA() { return "CAMERA_RESPONSE_CURVE"; }
const wchar_t* CSectionCameraResponseCurve::GetStaticNameW() { return L"CAMERA_RESPONSE_CURVE"; }
bool CSectionCameraResponseCurve::IsValid() { return true; }

bool CSectionCameraResponseCurve::Load(const wchar_t* path)
{
    return path && CSection::Load(path);
}

// Returns the address of the member, not the chain, so that callers can replace or delete the head
// in place. Null means an unknown channel, while a pointer to null means a known channel without
// points.
CChainLUTDll** CSectionCameraResponseCurve::LutOf(uint8_t channel)
{
    switch (channel) {
    case 4: return &m_pLutRed;
    case 2: return &m_pLutGreen;
    case 1: return &m_pLutBlue;
    default: return nullptr;
    }
}

CChainHDRSamplesDll** CSectionCameraResponseCurve::SamplesOf(uint8_t channel)
{
    switch (channel) {
    case 4: return &m_pSamplesRed;
    case 2: return &m_pSamplesGreen;
    case 1: return &m_pSamplesBlue;
    default: return nullptr;
    }
}

void CSectionCameraResponseCurve::Clear()
{
    DeleteChain(m_pLutRed);
    DeleteChain(m_pLutGreen);
    DeleteChain(m_pLutBlue);
    DeleteChain(m_pSamplesRed);
    DeleteChain(m_pSamplesGreen);
    DeleteChain(m_pSamplesBlue);
    CSection::Clear();
}

// Replaces the channel's chain by a single new node, so pointers to its earlier nodes are no
// longer valid. If the allocation fails, the old chain is gone all the same and the channel is
// empty.
CChainLUTDll* CSectionCameraResponseCurve::CreateLUTChain(uint8_t channel)
{
    CChainLUTDll** lut = LutOf(channel);
    if (!lut)
        return nullptr;
    DeleteChain(*lut);
    *lut = new (std::nothrow) CChainLUTDll();
    return *lut;
}

CChainHDRSamplesDll* CSectionCameraResponseCurve::CreateSAMPLEChain(uint8_t channel)
{
    CChainHDRSamplesDll** samples = SamplesOf(channel);
    if (!samples)
        return nullptr;
    DeleteChain(*samples);
    *samples = new (std::nothrow) CChainHDRSamplesDll();
    return *samples;
}

CChainLUTDll* CSectionCameraResponseCurve::AddLUTPoint(uint8_t channel)
{
    CChainLUTDll** lut = LutOf(channel);
    if (!lut)
        return nullptr;
    // The head of the chain is itself the first point, so an empty channel gets a new chain and
    // only later calls append.
    if (!*lut)
        return CreateLUTChain(channel);
    return static_cast<CChainLUTDll*>((*lut)->AddLast());
}

CChainHDRSamplesDll* CSectionCameraResponseCurve::AddSAMPLEPoint(uint8_t channel)
{
    CChainHDRSamplesDll** samples = SamplesOf(channel);
    if (!samples)
        return nullptr;
    if (!*samples)
        return CreateSAMPLEChain(channel);
    return static_cast<CChainHDRSamplesDll*>((*samples)->AddLast());
}

uint32_t CSectionCameraResponseCurve::CountLUTPoints(uint8_t channel)
{
    CChainLUTDll** lut = LutOf(channel);
    return lut && *lut ? (*lut)->Count() : 0;
}

uint32_t CSectionCameraResponseCurve::CountSAMPLEPoints(uint8_t channel)
{
    CChainHDRSamplesDll** samples = SamplesOf(channel);
    return samples && *samples ? (*samples)->Count() : 0;
}

CChainLUTDll* CSectionCameraResponseCurve::GetLUTPoint(uint8_t channel, uint32_t index)
{
    CChainLUTDll** lut = LutOf(channel);
    return lut ? NodeAt(*lut, index) : nullptr;
}

CChainHDRSamplesDll* CSectionCameraResponseCurve::GetSAMPLEPoint(uint8_t channel, uint32_t index)
{
    CChainHDRSamplesDll** samples = SamplesOf(channel);
    return samples ? NodeAt(*samples, index) : nullptr;
}

bool CSectionCameraResponseCurve::Load(xmlTextReader* reader)
{
    if (!CSection::Load(reader))
        return false;
    // With an external file the content lives there, so the children are not read and the section
    // counts as loaded.
    if (m_pExternal)
        return true;
    if (IsEmpty(reader))
        return false;
    // The depth of the opening tag lets the loop recognise its own end tag. If the reader runs out
    // before that tag, the load fails.
    const int depth = Depth(reader);
    while (ReadNext(reader)) {
        if (IsElement(reader)) {
            for (const ChannelNames& names : kChannels) {
                if (NameIs(reader, names.lut)) {
                    // A curve that breaks off is dropped whole instead of staying half filled. The
                    // other channels and the result of the load are not affected.
                    if (!LoadLUTPoints(names.code, reader))
                        DeleteChain(*LutOf(names.code));
                    // The loader has moved the reader on, so the remaining names must not be
                    // compared with the node it now stands on.
                    break;
                }
                if (NameIs(reader, names.samples)) {
                    if (!LoadSAMPLEPoints(names.code, reader))
                        DeleteChain(*SamplesOf(names.code));
                    break;
                }
            }
        } else if (IsEndOf(reader, "CAMERA_RESPONSE_CURVE", depth)) {
            return true;
        }
    }
    return false;
}

bool CSectionCameraResponseCurve::LoadLUTPoints(uint8_t channel, xmlTextReader* reader)
{
    const ChannelNames* names = NamesOf(channel);
    if (!names || !reader || !IsElementNamed(reader, names->lut))
        return false;
    CChainLUTDll** lut = LutOf(channel);
    // A second element for the same channel therefore replaces the first curve. Sample elements
    // behave differently: each one adds a set.
    DeleteChain(*lut);
    if (IsEmpty(reader))
        return false;
    const int depth = Depth(reader);
    CChainLUTDll* last = nullptr; // appending at the tail keeps long curves linear
    while (ReadNext(reader)) {
        if (IsElementNamed(reader, "entry")) {
            CChainLUTDll* point = last ? static_cast<CChainLUTDll*>(last->AddLast()) : CreateLUTChain(channel);
            if (!point)
                return false;
            last = point;
            ReadDoubleAttribute(reader, "in", point->m_In);
            ReadDoubleAttribute(reader, "out", point->m_Out);
        } else if (IsEndOf(reader, names->lut, depth)) {
            return true;
        }
    }
    return false;
}

bool CSectionCameraResponseCurve::LoadSAMPLEPoints(uint8_t channel, xmlTextReader* reader)
{
    const ChannelNames* names = NamesOf(channel);
    if (!names || !reader || !IsElementNamed(reader, names->samples))
        return false;
    // Each element becomes one more set in the channel's chain, so two SAMPLE_Red elements give
    // two sets. When this method returns false, Load() deletes all sets of the channel, including
    // those of earlier elements.
    CChainHDRSamplesDll* set = AddSAMPLEPoint(channel);
    if (!set || IsEmpty(reader))
        return false;
    // The samples are gathered first and handed to the set in one array: the same records
    // in the same order as adding them one by one, without a copy per sample.
    std::vector<CChainHDRSamplesDll::SAMPLE> gathered;
    bool ended = false;
    const int depth = Depth(reader);
    while (!ended && ReadNext(reader)) {
        if (IsElementNamed(reader, "entry")) {
            std::string value, exposure;
            // An entry counts only with both attributes present. The exposure goes first in the
            // record: value="12" exposure="0.5" gives {0.5, 12}.
            if (GetAttribute(reader, "value", value) && GetAttribute(reader, "exposure", exposure))
                gathered.push_back({ParseDouble(exposure.c_str()), ParseDouble(value.c_str())});
        } else if (IsEndOf(reader, names->samples, depth)) {
            ended = true;
        }
    }
    // The upper bound keeps the count within the 32 bits of m_Count. Without entries the set stays
    // as it was created.
    if (!gathered.empty() && gathered.size() < UINT32_MAX) {
        auto* samples = new (std::nothrow) CChainHDRSamplesDll::SAMPLE[gathered.size()];
        if (!samples)
            return false;
        std::copy(gathered.begin(), gathered.end(), samples);
        // The set is cleared before it gets the new array, because the two assignments below
        // overwrite its pointer and count. From then on the array belongs to the set.
        set->Clear();
        set->m_pSamples = samples;
        set->m_Count = uint32_t(gathered.size());
    }
    return ended;
}

bool CSectionCameraResponseCurve::Save(xmlTextWriter* writer)
{
    bool external = false;
    if (!StartSection(*this, writer, external))
        return false;
    if (external)
        return true;
    bool ok = true;
    // The call stands before "&& ok" so that it runs even after a failure: if red fails, green and
    // blue are still written and the result is false.
    for (const ChannelNames& names : kChannels)
        ok = SaveLUTPoints(names.code, writer) && ok;
    for (const ChannelNames& names : kChannels)
        ok = SaveSAMPLEPoints(names.code, writer) && ok;
    EndElement(writer);
    return ok;
}

bool CSectionCameraResponseCurve::SaveLUTPoints(uint8_t channel, xmlTextWriter* writer)
{
    const ChannelNames* names = NamesOf(channel);
    // The element is written even for a channel without points; reading it back leaves the channel
    // empty again.
    if (!names || !writer || !StartElement(writer, names->lut))
        return false;
    bool ok = true;
    for (CChainDll* node = *LutOf(channel); node; node = node->m_pNext) {
        CChainLUTDll* point = static_cast<CChainLUTDll*>(node);
        if (!StartElement(writer, "entry")) {
            ok = false;
            continue;
        }
        // Six decimals are kept, so an input of 0.0000001 comes back as 0.
        WriteFixed(writer, "in", point->m_In, 6);
        WriteFixed(writer, "out", point->m_Out, 6);
        EndElement(writer);
    }
    EndElement(writer);
    return ok;
}

bool CSectionCameraResponseCurve::SaveSAMPLEPoints(uint8_t channel, xmlTextWriter* writer)
{
    const ChannelNames* names = NamesOf(channel);
    if (!names || !writer)
        return false;
    bool ok = true;
    for (CChainDll* node = *SamplesOf(channel); node; node = node->m_pNext) {
        CChainHDRSamplesDll* set = static_cast<CChainHDRSamplesDll*>(node);
        // Sets without samples leave no element behind, so they do not return on the next load.
        if (!set->m_pSamples || set->m_Count == 0)
            continue;
        if (!StartElement(writer, names->samples)) {
            ok = false;
            continue;
        }
        for (uint32_t i = 0; i < set->m_Count; ++i) {
            if (!StartElement(writer, "entry"))
                continue;
            WriteFixed(writer, "value", set->m_pSamples[i].value, 6);
            WriteFixed(writer, "exposure", set->m_pSamples[i].exposure, 6);
            EndElement(writer);
        }
        EndElement(writer);
    }
    return ok;
}

void CSectionCameraResponseCurve::Print()
{
    CSection::Print();
    // Only the curves are printed, with one decimal; the sample sets do not appear in the dump.
    for (const ChannelNames& names : kChannels) {
        CChainDll* node = *LutOf(names.code);
        if (!node)
            Out("No %s LUT points\n", names.label);
        for (; node; node = node->m_pNext) {
            CChainLUTDll* point = static_cast<CChainLUTDll*>(node);
            Out("%.1f => %.1f\n", point->m_In, point->m_Out);
        }
    }
}
