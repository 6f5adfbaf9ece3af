// CSection: the abstract base of every section kind of a calibration document.
//
// A section is a list node, so a document's sections form one list. It carries a revision,
// the name of an external file that may hold its content instead of the calibration file
// (looked up in "TARVENmodular" inside the user's documents folder), and the raw bytes of
// that file once LoadExternal read them.
//
// Ownership: a section owns its external name, its external data and its content. Names
// returned by GetNameA/GetNameW are static strings; GetExternal returns the section's own
// string. Sections are deleted through the virtual destructor by the document holding them.
//
// XML: Load and Save take libxml2's streaming reader and writer. Loading from a named file
// initialises libxml2 once per process and never cleans it up, so other libraries can use
// libxml2 at the same time; the readers load no DTD, substitute no entity and use no
// network.
//
// The order of the virtual operations is part of the interface.
#pragma once

#include <cstdint>

#include "TARVENcalib/ChainDll.h"
#include "TARVENcalib/TARVENcalibExport.h"

struct _xmlTextReader;
typedef struct _xmlTextReader xmlTextReader;
struct _xmlTextWriter;
typedef struct _xmlTextWriter xmlTextWriter;

class MemBlockDesc;

class TARVENCALIB_EXPORT CSection : public CChainDll
{
public:
    explicit CSection(uint32_t revision);
    // Frees the external name and the external data.
    ~CSection() override;

    // Revision 0, no external name, no external data. Every kind also empties its content.
    virtual void Clear();
    virtual uint32_t GetRevision();
    // The narrow element name and the wide name of the kind (static strings).
    virtual const char* GetNameA() = 0;
    virtual const wchar_t* GetNameW() = 0;
    // From a calibration file (the path must contain ".tmc"): the first element of the
    // section's name anywhere in the file. False when the file does not open or holds no
    // such element.
    virtual bool Load(const wchar_t* path);
    // The part of loading all kinds share: the reader must stand on an element named
    // GetNameA() (ignoring case); then Clear(), "revision" (0 when absent) and "external".
    virtual bool Load(xmlTextReader* reader);
    virtual bool Save(xmlTextWriter* writer) = 0;
    virtual bool IsValid() = 0;
    // Prints the section's header lines on standard output.
    virtual void Print();

    // The external file's name, null when the content is in the calibration file.
    wchar_t* GetExternal();
    // Replaces the external name by a copy; null makes the section inline again.
    void SetExternal(const wchar_t* name);
    // Reads the external file from "TARVENmodular" in the documents folder into a block the
    // section owns (valid until the next LoadExternal, Clear or destruction). Null when no
    // name is set, the name is not a plain file name (path separators or ".." are refused),
    // the documents folder is unknown or the file does not open (the previous block then
    // stays).
    MemBlockDesc* LoadExternal();

    uint32_t m_Revision;
    wchar_t* m_pExternal;
    MemBlockDesc* m_pExternalData;
};
