/*
 * Keeps what the calibration sections share: a revision number, the name of an external file that
 * can stand in for the section's content, and the bytes read from that file. Loading clears the
 * section before it takes both attributes from the element. Saving starts in StartSection, which
 * leaves the element open for the children or, with an external name set, closes it at once.
 * LoadExternal fetches the external bytes on request, and the section owns them.
 */
#include "TARVENcalib/Section.h"

#include <cstdio>
#include <string>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Files.h"
#include "Platform/RegularFile.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"

#include "CalibSupport.h"

using namespace tarvencalib;

CSection::CSection(uint32_t revision)
    : m_Revision(revision), m_pExternal(nullptr), m_pExternalData(nullptr)
{
}

CSection::~CSection()
{
    AssignWideString(nullptr, &m_pExternal);
    DeleteExternalData(m_pExternalData);
}

void CSection::Clear()
{
    m_Revision = 0;
    AssignWideString(nullptr, &m_pExternal);
    DeleteExternalData(m_pExternalData);
}

uint32_t CSection::GetRevision()
{
    return m_Revision;
}

bool CSection::Load(const wchar_t* path)
{
    if (!path || !Contains(path, L".tmc"))
        return false;
    return LoadXmlFile(
        path, GetNameA(), [this] { Clear(); },
        [this](xmlTextReader* reader) { return Load(reader); });
}

bool CSection::Load(xmlTextReader* reader)
{
    if (!reader || !NameIs(reader, GetNameA()))
        return false;
    // Runs only after the name check, so a reader standing on another element leaves the section
    // untouched.
    Clear();
    ReadUnsignedAttribute(reader, "revision", m_Revision);
    ReadTextAttribute(reader, "external", &m_pExternal);
    return true;
}

void CSection::Print()
{
    Out("Section <%s>:\n", Printable(GetNameW()).c_str());
    Out("Revision: %u\n", m_Revision);
    if (m_pExternal)
        Out("External file: %s\n", Printable(m_pExternal).c_str());
}

wchar_t* CSection::GetExternal()
{
    return m_pExternal;
}

void CSection::SetExternal(const wchar_t* name)
{
    AssignWideString(name, &m_pExternal);
}

MemBlockDesc* CSection::LoadExternal()
{
    if (!m_pExternal)
        return nullptr;
    MemBlockDesc* block = ReadExternalFile(m_pExternal);
    if (!block)
        return nullptr;
    // The old block goes only once the new one has been read, so a failed read keeps the earlier
    // data. The section owns the returned block: a later successful LoadExternal() or Clear()
    // deletes it.
    DeleteExternalData(m_pExternalData);
    m_pExternalData = block;
    return m_pExternalData;
}

namespace tarvencalib {

// On true with external false the element is still open, and the caller writes the children and
// ends it. On true with external true it is already closed, and the caller must write nothing more
// into it.
bool StartSection(CSection& section, xmlTextWriter* writer, bool& external)
{
    external = false;
    if (!writer || !StartElement(writer, section.GetNameA()))
        return false;
    WriteUnsigned(writer, "revision", section.m_Revision);
    if (section.m_pExternal) {
        WriteText(writer, "external", section.m_pExternal);
        EndElement(writer);
        external = true;
    }
    return true;
}

} // namespace tarvencalib

namespace tarvencalib {

namespace {

// A plain file name: no folder part and no way up out of the folder.
bool IsPlainFileName(const std::wstring& name)
{
    if (name.empty() || name.find(L"..") != std::wstring::npos)
        return false;
    for (wchar_t c : name)
        if (platform::IsPathSeparator(c))
            return false;
    return true;
}

} // namespace

MemBlockDesc* ReadExternalFile(const wchar_t* name)
{
    // The name comes from the calibration file: it must not lead out of TARVENmodular.
    if (!name || !IsPlainFileName(name))
        return nullptr;
    const std::wstring documents = platform::DocumentsFolder();
    if (documents.empty())
        return nullptr;
    const std::wstring path = platform::JoinPath(platform::JoinPath(documents, L"TARVENmodular"), name);
    FILE* file = platform::OpenRegularFile(path);  // a pipe would block
    if (!file)
        return nullptr;
    MemBlockDesc* block = new_MemBlockDesc(0);
    bool ok = block != nullptr;
    uint8_t chunk[1024];
    while (ok) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, file);
        if (n > 0 && !block->Add(chunk, uint32_t(n)))
            ok = false;
        // A short read means end of file or an error, and ferror tells them apart. 2500 bytes
        // arrive as 1024, 1024 and 452; exactly 2048 bytes need a third read that returns 0.
        if (n < sizeof chunk) {
            ok = ok && !std::ferror(file);
            break;
        }
    }
    std::fclose(file);
    if (!ok) {
        delete block;
        return nullptr;
    }
    return block;
}

void DeleteExternalData(MemBlockDesc*& block)
{
    delete block;
    block = nullptr;
}

} // namespace tarvencalib
