// CTarvenCalib: the calibration document of one device and its ".tmc" file.
//
// A document holds the name of its edition (the device type), a checksum carried from file
// to file, and a list of sections (TARVENcalib/Sections.h). It loads, saves and prints the
// calibration file (XML, root element "TARVEN_CALIB"), and finds, counts and adds sections
// under the limits of its edition (TARVENcalib/Edition.h).
//
// Ownership: the document owns its sections and its edition name. Documents made by
// LoadCalibration or CreateCalibration are deleted by the caller through the virtual
// destructor. Callers may also construct documents themselves; the data members and their
// order are part of the interface. Documents are not copyable.
//
// Failure: bool results, null pointers and the Error code; nothing throws.
//
// Threads: no locks inside; one thread uses a document at a time. libxml2 is initialised
// once per process and never cleaned up here, so other threads may use libxml2 meanwhile.
#pragma once

#include <cstdint>

#include "TARVENcalib/ChainDll.h"
#include "TARVENcalib/Edition.h"
#include "TARVENcalib/Section.h"
#include "TARVENcalib/Sections.h"
#include "TARVENcalib/TARVENcalibExport.h"

class TARVENCALIB_EXPORT CTarvenCalib
{
public:
    // Result of saving to a file.
    enum Error
    {
        ErrorNone = 0,       // the file was written
        ErrorFailed = 1,     // saving failed
        ErrorFileExists = 2, // the file exists and overwriting was not allowed
    };

    CTarvenCalib();
    CTarvenCalib(const CTarvenCalib&) = delete;
    CTarvenCalib& operator=(const CTarvenCalib&) = delete;
    virtual ~CTarvenCalib();

    // Deletes all sections, frees the edition name, checksum 0.
    void Clear();
    // Empties every section; the sections stay in the list.
    void Reset();

    // Reads a calibration file (the path must contain ".tmc"). False, with the document
    // unchanged, when the file does not open; false after any later failure, keeping the
    // sections read so far.
    bool Load(const wchar_t* path);
    // Writes the document as UTF-8 XML. The file is written to a temporary file in the same
    // folder and renamed over the target, so a failure never loses the old file.
    Error Save(const wchar_t* path, bool overwrite);
    // Writes the root element and all sections into an open writer.
    bool Save(xmlTextWriter* writer);

    // A new document loaded from path; null when the load fails.
    static CTarvenCalib* LoadCalibration(const wchar_t* path);
    // A new document of that edition with one section of every kind the edition requires;
    // null for an unknown edition name (also "GENERIC"). A null edition gives an empty
    // document without edition.
    static CTarvenCalib* CreateCalibration(const wchar_t* edition);

    // Prints the document and every section on standard output.
    void Print();
    // Every section is valid (also true without sections).
    bool IsValid();
    // The edition name (owned by the document); null when none.
    wchar_t* GetEditionName();
    // Library version 1.0.
    static void GetVersion(uint32_t& major, uint32_t& minor);

    uint16_t CountSections();
    // Sections whose wide name equals name exactly.
    uint16_t CountSectionsSameName(const wchar_t* name);
    // The section at index (from 0); null when out of range.
    CSection* GetSectionByIndex(uint16_t index);
    // The n-th section (from 1) whose wide name equals name exactly; null for n 0 or when
    // fewer than n match.
    CSection* GetSectionByName(const wchar_t* name, uint16_t n);

    // Appends a new section of that kind name, unless the document already holds as many as
    // its edition allows (a document without edition counts as GENERIC): then the first
    // section of that name (null when none may exist). Null for an unknown kind name, a null
    // name or an edition name the library does not know.
    CSection* AddSection(const wchar_t* name);

protected:
    CSection* m_pSections;
    wchar_t* m_pEdition;
    uint32_t m_Checksum;

private:
    // 0 unknown, 1 META, 2 ASSEMBLY, 3 OPTIC_MODEL, 4 LASER_SCANNER, 5 SENTIVO,
    // 6 CONFIGURATION, 7 CAMERA_RESPONSE_CURVE; null for other numbers.
    static CSection* CreateSectionByNumber(uint32_t number);
    static CSection* CreateSectionByName(const wchar_t* name);
    void AppendSection(CSection* section);
};
