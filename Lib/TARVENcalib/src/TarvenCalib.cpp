/*
 * Keeps a calibration document as a linked chain of sections plus an edition name and a checksum,
 * and loads, builds, edits and saves it. Load picks a section class for each child of the root by
 * element name, appends the object to the chain and lets it read itself. Save runs the chain into
 * a memory buffer and replaces the target file once the text is complete. AddSection and
 * CreateCalibration follow the limits of the edition. CreateSectionByNumber is the one list of
 * section kinds, which the other lookups walk by number.
 */
#include "TARVENcalib/TarvenCalib.h"

#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "CalibSupport.h"
#include "Platform/Files.h"

using namespace tarvencalib;

namespace {

// Two nulls do not match, so a lookup with a null name finds nothing. The comparison is
// case-sensitive.
bool SameName(const wchar_t* a, const wchar_t* b)
{
    return a && b && std::wcscmp(a, b) == 0;
}

struct EditionDeleter
{
    void operator()(CEdition* edition) const { delete edition; }
};

// The text writer over a memory buffer; the buffer outlives the writer, which flushes into
// it when freed.
class MemoryWriter
{
public:
    MemoryWriter() : m_Buffer(xmlBufferCreate())
    {
        // Without a buffer the writer stays null, which CTarvenCalib::Save tests.
        if (!m_Buffer)
            return;
        // Growing by doubling keeps large files (a 16-bit response curve: 3 x 65,536 points)
        // linear in their size; the exact-size default copies the whole text on every add.
        xmlBufferSetAllocationScheme(m_Buffer, XML_BUFFER_ALLOC_DOUBLEIT);
        m_Writer = xmlNewTextWriterMemory(m_Buffer, 0);
    }
    ~MemoryWriter()
    {
        // The writer goes before the buffer, because freeing it still writes into the buffer.
        Finish();
        if (m_Buffer)
            xmlBufferFree(m_Buffer);
    }
    MemoryWriter(const MemoryWriter&) = delete;
    MemoryWriter& operator=(const MemoryWriter&) = delete;

    xmlTextWriterPtr Writer() const { return m_Writer; }
    // Frees the writer (flushing it) so the buffer holds every byte.
    void Finish()
    {
        // The null check lets the destructor run after an explicit Finish without freeing the
        // writer twice.
        if (m_Writer) {
            xmlFreeTextWriter(m_Writer);
            m_Writer = nullptr;
        }
    }
    const xmlChar* Data() const { return xmlBufferContent(m_Buffer); }
    size_t Size() const { return size_t(xmlBufferLength(m_Buffer)); }

private:
    xmlBufferPtr m_Buffer = nullptr;
    xmlTextWriterPtr m_Writer = nullptr;
};

} // namespace

CTarvenCalib::CTarvenCalib() : m_pSections(nullptr), m_pEdition(nullptr), m_Checksum(0) {}

CTarvenCalib::~CTarvenCalib()
{
    Clear();
}

void CTarvenCalib::Clear()
{
    DeleteChain(m_pSections);
    AssignWideString(nullptr, &m_pEdition);
    m_Checksum = 0;
}

// Empties the sections but keeps them in the chain, along with the edition and the checksum; Clear
// drops all of these.
void CTarvenCalib::Reset()
{
    for (CChainDll* node = m_pSections; node; node = node->m_pNext)
        static_cast<CSection*>(node)->Clear();
}

// The chain takes over the section, which Clear later deletes with the rest.
void CTarvenCalib::AppendSection(CSection* section)
{
    if (!m_pSections)
        m_pSections = section;
    else
        m_pSections->AddLast(section);
}

// The bytes are read before Clear, so a wrong name or an unreadable file leaves the old document
// untouched. A later failure returns false with whatever was loaded up to then still in the
// object; LoadCalibration deletes it in that case.
bool CTarvenCalib::Load(const wchar_t* path)
{
    std::vector<uint8_t> bytes;
    if (!path || !Contains(path, L".tmc") || !ReadWholeFile(path, bytes))
        return false;
    Clear();
    xmlTextReaderPtr reader = NewMemoryReader(bytes.data(), bytes.size());
    if (!reader)
        return false;

    bool found = false;
    while (!found && ReadNext(reader))
        found = IsElementNamed(reader, "TARVEN_CALIB");
    bool result = false;
    if (found) {
        ReadTextAttribute(reader, "edition", &m_pEdition);
        ReadUnsignedAttribute(reader, "checksum", m_Checksum);
    }
    // A root without content leaves result false, so an empty document is refused.
    if (found && !IsEmpty(reader)) {
        const int depth = Depth(reader);
        bool sectionsLoaded = true;
        CSection* last = nullptr;
        while (ReadNext(reader)) {
            if (IsElement(reader)) {
                CSection* section = nullptr;
                // Number 0, the unknown section, is left out of the search and serves as the
                // fallback below. A kind is created just to ask for its name: for ASSEMBLY, number
                // 1 is made and deleted and number 2 is kept.
                for (uint32_t number = 1; !section; ++number) {
                    CSection* kind = CreateSectionByNumber(number);
                    if (!kind)
                        break;
                    if (NameIs(reader, kind->GetNameA()))
                        section = kind;
                    else
                        delete kind;
                }
                if (!section)
                    section = CreateSectionByName(CSectionUnknown::GetStaticNameW());
                if (!section) {
                    sectionsLoaded = false;
                    continue;
                }
                // Appending at the tail keeps files with many sections linear.
                if (last)
                    last->AddLast(section);
                else
                    AppendSection(section);
                last = section;
                // The section joined the chain before loading, so a failed one is still owned by
                // the document. Reading goes on after a failure, but the result can no longer be
                // true.
                if (!section->Load(reader))
                    sectionsLoaded = false;
            } else if (IsEndOf(reader, "TARVEN_CALIB", depth)) {
                // The file is taken whole or refused: what follows the root element must
                // parse too (a stray byte behind it is a damaged file, not the end of one).
                result = sectionsLoaded && ReadToEnd(reader);
                break;
            }
        }
    }
    xmlFreeTextReader(reader);
    return result;
}

CTarvenCalib::Error CTarvenCalib::Save(const wchar_t* path, bool overwrite)
{
    if (!path)
        return ErrorFailed;
    if (platform::FileExists(std::wstring_view(path)) && !overwrite)
        return ErrorFileExists;

    InitXml();
    MemoryWriter memory;
    xmlTextWriterPtr writer = memory.Writer();
    if (!writer)
        return ErrorFailed;
    bool ok = xmlTextWriterStartDocument(writer, "1.0", "UTF-8", nullptr) >= 0;
    ok = ok && Save(writer);
    ok = ok && xmlTextWriterEndDocument(writer) >= 0;
    memory.Finish();
    // The old file is replaced only by a complete new one, renamed over it.
    if (!ok || !platform::ReplaceFile(std::wstring_view(path), memory.Data(), memory.Size()))
        return ErrorFailed;
    return ErrorNone;
}

bool CTarvenCalib::Save(xmlTextWriter* writer)
{
    if (!writer || !StartElement(writer, "TARVEN_CALIB"))
        return false;
    if (m_pEdition)
        WriteText(writer, "edition", m_pEdition);
    WriteUnsigned(writer, "checksum", m_Checksum);
    bool ok = true;
    // Save stands before ok in the expression, so later sections are written even after one has
    // failed; the reverse order would skip them.
    for (CChainDll* node = m_pSections; node; node = node->m_pNext)
        ok = static_cast<CSection*>(node)->Save(writer) && ok;
    EndElement(writer);
    return ok;
}

CTarvenCalib* CTarvenCalib::LoadCalibration(const wchar_t* path)
{
    CTarvenCalib* calib = new (std::nothrow) CTarvenCalib();
    if (calib && !calib->Load(path)) {
        delete calib;
        calib = nullptr;
    }
    return calib;
}

// Makes a document with one section of each kind whose minimum in the edition is not 0; a minimum
// of 2 still adds one. The edition name is stored first because AddSection finds its limits
// through it. Early returns delete the partial document, and release passes a finished one to the
// caller.
CTarvenCalib* CTarvenCalib::CreateCalibration(const wchar_t* edition)
{
    std::unique_ptr<CTarvenCalib> calib(new (std::nothrow) CTarvenCalib());
    if (!calib)
        return nullptr;
    AssignWideString(edition, &calib->m_pEdition);
    std::unique_ptr<CEdition, EditionDeleter> limits(CreateEditionByName(edition));
    if (!limits)
        return nullptr;
    for (uint32_t number = 0;; ++number) {
        std::unique_ptr<CSection> kind(CreateSectionByNumber(number));
        if (!kind)
            break;
        if (limits->GetSectionMinimum(kind->GetNameW()) != 0 && !calib->AddSection(kind->GetNameW()))
            return nullptr;
    }
    return calib.release();
}

void CTarvenCalib::Print()
{
    Out("TARVENcalib data:\n");
    Out("Edition name: %s\n", Printable(m_pEdition).c_str());
    Out("Checksum: %u\n", m_Checksum);
    for (CChainDll* node = m_pSections; node; node = node->m_pNext)
        static_cast<CSection*>(node)->Print();
}

// Checks the sections one by one; an empty chain is valid, and the edition's section limits are
// not compared here.
bool CTarvenCalib::IsValid()
{
    bool valid = true;
    for (CChainDll* node = m_pSections; node; node = node->m_pNext)
        valid = static_cast<CSection*>(node)->IsValid() && valid;
    return valid;
}

wchar_t* CTarvenCalib::GetEditionName()
{
    return m_pEdition;
}

void CTarvenCalib::GetVersion(uint32_t& major, uint32_t& minor)
{
    major = 1;
    minor = 0;
}

uint16_t CTarvenCalib::CountSections()
{
    // Counts stop at 65535 instead of wrapping round.
    const uint32_t count = m_pSections ? m_pSections->Count() : 0;
    return count > UINT16_MAX ? UINT16_MAX : uint16_t(count);
}

uint16_t CTarvenCalib::CountSectionsSameName(const wchar_t* name)
{
    uint16_t count = 0;
    for (CChainDll* node = m_pSections; node; node = node->m_pNext)
        if (SameName(static_cast<CSection*>(node)->GetNameW(), name) && count < UINT16_MAX)
            ++count;
    return count;
}

CSection* CTarvenCalib::GetSectionByIndex(uint16_t index)
{
    return NodeAt(m_pSections, index);
}

// n counts from 1, so 2 means the second section with that name. The short-circuit raises seen
// just on a match.
CSection* CTarvenCalib::GetSectionByName(const wchar_t* name, uint16_t n)
{
    if (n == 0)
        return nullptr;
    uint16_t seen = 0;
    for (CChainDll* node = m_pSections; node; node = node->m_pNext) {
        CSection* section = static_cast<CSection*>(node);
        if (SameName(section->GetNameW(), name) && ++seen == n)
            return section;
    }
    return nullptr;
}

// At the edition's maximum this returns the first existing section instead of a new one, so the
// result may already hold data. With a maximum of 0 and no such section it returns null.
CSection* CTarvenCalib::AddSection(const wchar_t* name)
{
    if (!name)
        return nullptr;
    std::unique_ptr<CEdition, EditionDeleter> edition(CreateEditionByName(m_pEdition));
    if (!edition)
        return nullptr;
    const uint16_t maximum = edition->GetSectionMaximum(name);
    if (CountSectionsSameName(name) >= maximum)
        return GetSectionByName(name, 1);
    CSection* section = CreateSectionByName(name);
    if (section)
        AppendSection(section);
    return section;
}

// Numbers must run from 0 without a gap: Load, CreateSectionByName and CreateCalibration stop at
// the first null, so kinds after a gap would not be found. A failed allocation also gives null and
// looks like the end of the list. The caller owns the result.
CSection* CTarvenCalib::CreateSectionByNumber(uint32_t number)
{
    switch (number) {
    case 0: return new (std::nothrow) CSectionUnknown();
    case 1: return new (std::nothrow) CSectionMeta();
    case 2: return new (std::nothrow) CSectionAssembly();
    case 3: return new (std::nothrow) CSectionOpticModel();
    case 4: return new (std::nothrow) CSectionLaserScanner();
    case 5: return new (std::nothrow) CSectionSentivo();
    case 6: return new (std::nothrow) CSectionConfiguration();
    case 7: return new (std::nothrow) CSectionCameraResponseCurve();
    default: return nullptr;
    }
}

// Tries the kinds in order, deletes those that do not match and leaves the match to the caller.
CSection* CTarvenCalib::CreateSectionByName(const wchar_t* name)
{
    if (!name)
        return nullptr;
    for (uint32_t number = 0;; ++number) {
        CSection* section = CreateSectionByNumber(number);
        if (!section)
            return nullptr;
        if (SameName(section->GetNameW(), name))
            return section;
        delete section;
    }
}
