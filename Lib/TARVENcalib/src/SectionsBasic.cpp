// META, ASSEMBLY, CONFIGURATION and unknown sections.
#include <cstdio>
#include <new>

#include "CalibSupport.h"
#include "TARVENcalib/Sections.h"

using namespace tarvencalib;

// ---- META ----------------------------------------------------------------------------------

CSectionMeta::CSectionMeta()
    : CSection(1), m_Major(0), m_Minor(0), m_Day(0), m_Month(0), m_Year(0), m_pSerial(nullptr)
{
}

CSectionMeta::~CSectionMeta()
{
    AssignWideString(nullptr, &m_pSerial);
}

CChainDll* CSectionMeta::pNew() { return new (std::nothrow) CSectionMeta(); }
const char* CSectionMeta::GetNameA() { return GetStaticNameA(); }
const wchar_t* CSectionMeta::GetNameW() { return GetStaticNameW(); }
const char* CSectionMeta::GetStaticNameA() { return "META"; }
const wchar_t* CSectionMeta::GetStaticNameW() { return L"META"; }

void CSectionMeta::Clear()
{
    CSection::Clear();
    m_Major = m_Minor = 0;
    m_Day = m_Month = m_Year = 0;
    AssignWideString(nullptr, &m_pSerial);
}

// A path is refused whatever it names; META content comes in through the reader overload.
bool CSectionMeta::Load(const wchar_t*)
{
    return false;
}

// Inline content succeeds just at the end tag of the section's own depth. An empty element or
// input that stops earlier gives false, and fields read up to then keep their new values.
bool CSectionMeta::Load(xmlTextReader* reader)
{
    if (!CSection::Load(reader))
        return false;
    if (m_pExternal)
        return true;
    if (IsEmpty(reader))
        return false;
    const int depth = Depth(reader);
    while (ReadNext(reader)) {
        if (IsElementNamed(reader, "library_version")) {
            ReadUnsignedAttribute(reader, "major", m_Major);
            ReadUnsignedAttribute(reader, "minor", m_Minor);
        } else if (IsElementNamed(reader, "date")) {
            // Kept in 16 bits.
            uint32_t value = 0;
            // The three reads share value, so it is stored just when its own read succeeds;
            // otherwise a missing month would take over the day.
            if (ReadUnsignedAttribute(reader, "day", value))
                m_Day = uint16_t(value);
            if (ReadUnsignedAttribute(reader, "month", value))
                m_Month = uint16_t(value);
            if (ReadUnsignedAttribute(reader, "year", value))
                m_Year = uint16_t(value);
        } else if (IsElementNamed(reader, "device")) {
            ReadTextAttribute(reader, "serial", &m_pSerial);
        } else if (IsEndOf(reader, "META", depth)) {
            return true;
        }
    }
    return false;
}

// Writes its element itself and not through StartSection, so m_pExternal plays no role here. A
// version or date element that cannot be started turns the result false, but the rest is still
// written.
bool CSectionMeta::Save(xmlTextWriter* writer)
{
    if (!writer || !StartElement(writer, "META"))
        return false;
    WriteUnsigned(writer, "revision", m_Revision);
    bool ok = true;
    if (StartElement(writer, "library_version")) {
        WriteUnsigned(writer, "major", m_Major);
        WriteUnsigned(writer, "minor", m_Minor);
        EndElement(writer);
    } else {
        ok = false;
    }
    if (StartElement(writer, "date")) {
        WriteUnsigned(writer, "day", m_Day, 2);
        WriteUnsigned(writer, "month", m_Month, 2);
        WriteUnsigned(writer, "year", m_Year, 4);
        EndElement(writer);
    } else {
        ok = false;
    }
    if (!StartElement(writer, "device")) {
        // META is still open here and is closed before giving up.
        EndElement(writer);
        return false;
    }
    if (m_pSerial)
        WriteText(writer, "serial", m_pSerial);
    EndElement(writer);
    EndElement(writer);
    return ok;
}

bool CSectionMeta::IsValid()
{
    // One nonzero version part is enough: 0.3 passes, 0.0 does not. Day 0 and month 0 pass too,
    // which lets a section with no date be valid, and the serial is checked for presence alone.
    return (m_Major != 0 || m_Minor != 0) && m_Day < 32 && m_Month <= 12 && m_pSerial;
}

void CSectionMeta::Print()
{
    CSection::Print();
    Out("Library version: %u.%u\n", m_Major, m_Minor);
    Out("Date: %.2u.%.2u.%.4u\n", unsigned(m_Day), unsigned(m_Month), unsigned(m_Year));
    Out("Device:\n");
    Out("\tSerial: %s\n", Printable(m_pSerial).c_str());
}

wchar_t* CSectionMeta::GetDeviceSerial()
{
    // Hands out the section's own string, not a copy: callers must not free it or keep it past
    // SetDeviceSerial, Clear or the section's end.
    return m_pSerial;
}

void CSectionMeta::SetDeviceSerial(const wchar_t* serial)
{
    AssignWideString(serial, &m_pSerial);
}

// ---- ASSEMBLY and CONFIGURATION: content only in an external file --------------------------

namespace {

// The qualified CSection::Load bypasses virtual dispatch. The sections' own Load(reader) calls
// this function, so a plain section.Load(reader) would come back here without end. Without an
// external name the result is false, even when the base load succeeded.
bool LoadExternalOnly(CSection& section, xmlTextReader* reader)
{
    return section.CSection::Load(reader) && section.m_pExternal;
}

bool SaveExternalOnly(CSection& section, xmlTextWriter* writer)
{
    bool external = false;
    if (!StartSection(section, writer, external))
        return false;
    // Just the case without an external file leaves the element open; it is closed here with no
    // content.
    if (!external)
        EndElement(writer);
    return true;
}

} // namespace

CSectionAssembly::CSectionAssembly() : CSection(1) {}
CSectionAssembly::~CSectionAssembly() = default;
CChainDll* CSectionAssembly::pNew() { return new (std::nothrow) CSectionAssembly(); }
void CSectionAssembly::Clear() { CSection::Clear(); }
const char* CSectionAssembly::GetNameA() { return GetStaticNameA(); }
const wchar_t* CSectionAssembly::GetNameW() { return GetStaticNameW(); }
const char* CSectionAssembly::GetStaticNameA() { return "ASSEMBLY"; }
const wchar_t* CSectionAssembly::GetStaticNameW() { return L"ASSEMBLY"; }
bool CSectionAssembly::Load(const wchar_t* path) { return path && CSection::Load(path); }
bool CSectionAssembly::Load(xmlTextReader* reader) { return LoadExternalOnly(*this, reader); }
bool CSectionAssembly::Save(xmlTextWriter* writer) { return SaveExternalOnly(*this, writer); }
// The external name alone decides; the file behind it is not opened for this check.
bool CSectionAssembly::IsValid() { return Contains(m_pExternal, L".asm"); }
void CSectionAssembly::Print() { CSection::Print(); }

CSectionConfiguration::CSectionConfiguration() : CSection(1) {}
CSectionConfiguration::~CSectionConfiguration() = default;
CChainDll* CSectionConfiguration::pNew() { return new (std::nothrow) CSectionConfiguration(); }
void CSectionConfiguration::Clear() { CSection::Clear(); }
const char* CSectionConfiguration::GetNameA() { return GetStaticNameA(); }
const wchar_t* CSectionConfiguration::GetNameW() { return GetStaticNameW(); }
const char* CSectionConfiguration::GetStaticNameA() { return "CONFIGURATION"; }
const wchar_t* CSectionConfiguration::GetStaticNameW() { return L"CONFIGURATION"; }
bool CSectionConfiguration::Load(const wchar_t* path) { return path && CSection::Load(path); }
bool CSectionConfiguration::Load(xmlTextReader* reader) { return LoadExternalOnly(*this, reader); }
bool CSectionConfiguration::Save(xmlTextWriter* writer) { return SaveExternalOnly(*this, writer); }
bool CSectionConfiguration::IsValid() { return Contains(m_pExternal, L".cfg"); }
void CSectionConfiguration::Print() { CSection::Print(); }

// ---- Unknown ---------------------------------------------------------------------------------

namespace {

// Strings handed out by libxml2 go back through xmlFree. Resetting the pointer lets the destructor
// or another Load follow Clear without a second free.
void ReleaseXmlText(char*& text)
{
    if (text) {
        xmlFree(text);
        text = nullptr;
    }
}

} // namespace

CSectionUnknown::CSectionUnknown() : CSection(1), m_pElementName(nullptr), m_pOuterXml(nullptr) {}

CSectionUnknown::~CSectionUnknown()
{
    ReleaseXmlText(m_pElementName);
    ReleaseXmlText(m_pOuterXml);
}

CChainDll* CSectionUnknown::pNew() { return new (std::nothrow) CSectionUnknown(); }
// The narrow name is the element's real one, empty before Load, while the wide name stays Unknown.
// Lookups by wide name therefore find unknown sections whatever their element is called.
const char* CSectionUnknown::GetNameA() { return m_pElementName ? m_pElementName : ""; }
const wchar_t* CSectionUnknown::GetNameW() { return GetStaticNameW(); }
const char* CSectionUnknown::GetStaticNameA() { return "Unknown"; }
const wchar_t* CSectionUnknown::GetStaticNameW() { return L"Unknown"; }
bool CSectionUnknown::Load(const wchar_t*) { return false; }
// The content is not judged, so an unknown section does not make the document invalid.
bool CSectionUnknown::IsValid() { return true; }

void CSectionUnknown::Clear()
{
    CSection::Clear();
    ReleaseXmlText(m_pElementName);
    ReleaseXmlText(m_pOuterXml);
}

// Keeps the element as raw text. Name and outer XML are taken while the reader still stands on the
// start tag; the loop then steps over the content, so the caller goes on with the next sibling.
bool CSectionUnknown::Load(xmlTextReader* reader)
{
    if (!reader)
        return false;
    ReleaseXmlText(m_pElementName);
    ReleaseXmlText(m_pOuterXml);
    m_pElementName = reinterpret_cast<char*>(xmlTextReaderName(reader));
    m_pOuterXml = reinterpret_cast<char*>(xmlTextReaderReadOuterXml(reader));
    // An empty element has no end tag, and looking for one would swallow the siblings after it.
    if (IsEmpty(reader) || !m_pElementName)
        return true;
    // The element ends at the end tag of its own depth, so nested elements of the same name
    // stay inside it.
    const int depth = Depth(reader);
    while (ReadNext(reader))
        if (IsEndOf(reader, m_pElementName, depth))
            break;
    return true;
}

// The stored text is already markup, so it is written raw; escaping would turn its tags into plain
// text. A section that was not loaded has no text and makes the save fail.
bool CSectionUnknown::Save(xmlTextWriter* writer)
{
    if (!writer || !m_pOuterXml)
        return false;
    return xmlTextWriterWriteRaw(writer, reinterpret_cast<const xmlChar*>(m_pOuterXml)) >= 0;
}

void CSectionUnknown::Print()
{
    Out("Section <%s>:\n", m_pElementName ? m_pElementName : "(null)");
    Out("Unknown section\n");
}
