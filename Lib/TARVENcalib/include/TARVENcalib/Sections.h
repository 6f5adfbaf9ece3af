// The section kinds of a calibration document.
//
//   0 CSectionUnknown              any unrecognised element, kept verbatim
//   1 CSectionMeta                 "META": library version, date, device serial
//   2 CSectionAssembly             "ASSEMBLY": content in an external ".asm" file
//   3 CSectionOpticModel           "OPTIC_MODEL": the camera's lens model (or ".lns")
//   4 CSectionLaserScanner         "LASER_SCANNER": scanner geometry and Ethernet settings
//   5 CSectionSentivo              "SENTIVO": line sensor description (or ".xml")
//   6 CSectionConfiguration        "CONFIGURATION": content in an external ".cfg" file
//   7 CSectionCameraResponseCurve  "CAMERA_RESPONSE_CURVE": response curves and samples
//
// A section whose element carries "external" is an external section: its content is not
// read from the calibration file, and (except META and unknown sections) only "revision"
// and "external" are written back.
//
// Strings returned by Get operations stay owned by the section. Data members that other
// programs read directly are public; their order is part of the interface.
#pragma once

#include <cstdint>
#include <string>

#include "Duduvur/Vector.h"
#include "TARVENcalib/ChainDll.h"
#include "TARVENcalib/Section.h"
#include "TARVENcalib/TARVENcalibExport.h"

class OpticModel;

// "META": version of the writing library, calibration date and device serial.
class TARVENCALIB_EXPORT CSectionMeta : public CSection
{
public:
    CSectionMeta();
    ~CSectionMeta() override;

    CChainDll* pNew() override;
    void Clear() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    // Always false: a META section is never loaded alone from a file.
    bool Load(const wchar_t* path) override;
    bool Load(xmlTextReader* reader) override;
    // Writes revision and the children library_version, date and device ("external" is
    // never written by this kind).
    bool Save(xmlTextWriter* writer) override;
    // A version other than 0.0, day below 32, month at most 12 and a serial.
    bool IsValid() override;
    void Print() override;

    static const char* GetStaticNameA();
    static const wchar_t* GetStaticNameW();

    // The serial (owned by the section); null when unset.
    wchar_t* GetDeviceSerial();
    // Replaces the serial by a copy; null clears it.
    void SetDeviceSerial(const wchar_t* serial);

    uint32_t m_Major;
    uint32_t m_Minor;
    uint16_t m_Day;
    uint16_t m_Month;
    uint16_t m_Year;
    wchar_t* m_pSerial;
};

// "ASSEMBLY": valid only as an external ".asm" file.
class TARVENCALIB_EXPORT CSectionAssembly : public CSection
{
public:
    CSectionAssembly();
    ~CSectionAssembly() override;

    CChainDll* pNew() override;
    void Clear() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    bool Load(const wchar_t* path) override;
    // True only when the element carries "external".
    bool Load(xmlTextReader* reader) override;
    bool Save(xmlTextWriter* writer) override;
    // The external name contains ".asm".
    bool IsValid() override;
    void Print() override;

    static const char* GetStaticNameA();
    static const wchar_t* GetStaticNameW();
};

// "CONFIGURATION": valid only as an external ".cfg" file.
class TARVENCALIB_EXPORT CSectionConfiguration : public CSection
{
public:
    CSectionConfiguration();
    ~CSectionConfiguration() override;

    CChainDll* pNew() override;
    void Clear() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    bool Load(const wchar_t* path) override;
    // True only when the element carries "external".
    bool Load(xmlTextReader* reader) override;
    bool Save(xmlTextWriter* writer) override;
    // The external name contains ".cfg".
    bool IsValid() override;
    void Print() override;

    static const char* GetStaticNameA();
    static const wchar_t* GetStaticNameW();
};

// An element of any other name, kept as the XML reader serialises it and written back
// unchanged.
class TARVENCALIB_EXPORT CSectionUnknown : public CSection
{
public:
    CSectionUnknown();
    ~CSectionUnknown() override;

    CChainDll* pNew() override;
    void Clear() override;
    // The element name it was loaded from, as the file wrote it ("" before loading).
    const char* GetNameA() override;
    // "Unknown".
    const wchar_t* GetNameW() override;
    // Always false.
    bool Load(const wchar_t* path) override;
    // Keeps the current element whole and leaves the reader on its end tag.
    bool Load(xmlTextReader* reader) override;
    // Writes the kept element raw; false when none is held.
    bool Save(xmlTextWriter* writer) override;
    bool IsValid() override;
    void Print() override;

    static const char* GetStaticNameA();
    static const wchar_t* GetStaticNameW();

    // Both allocated by libxml2 and released with its own release function.
    char* m_pElementName;
    char* m_pOuterXml;
};

// "CAMERA_RESPONSE_CURVE": one response curve and a list of sample sets per colour channel.
// Channel codes: 4 red, 2 green, 1 blue; every other code is invalid.
class TARVENCALIB_EXPORT CSectionCameraResponseCurve : public CSection
{
public:
    CSectionCameraResponseCurve();
    ~CSectionCameraResponseCurve() override;

    CChainDll* pNew() override;
    void Clear() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    bool Load(const wchar_t* path) override;
    bool Load(xmlTextReader* reader) override;
    bool Save(xmlTextWriter* writer) override;
    bool IsValid() override;
    void Print() override;

    static const char* GetStaticNameA();
    static const wchar_t* GetStaticNameW();

    // Replaces the channel's curve by a single point (0, 0) and returns it.
    CChainLUTDll* CreateLUTChain(uint8_t channel);
    // Replaces the channel's sample sets by one empty set and returns it.
    CChainHDRSamplesDll* CreateSAMPLEChain(uint8_t channel);
    // Appends a point (0, 0) to the channel's curve for the caller to fill.
    CChainLUTDll* AddLUTPoint(uint8_t channel);
    // Appends an empty sample set to the channel.
    CChainHDRSamplesDll* AddSAMPLEPoint(uint8_t channel);
    uint32_t CountLUTPoints(uint8_t channel);
    uint32_t CountSAMPLEPoints(uint8_t channel);
    // The point or set at index (from 0); null for an invalid channel or index.
    CChainLUTDll* GetLUTPoint(uint8_t channel, uint32_t index);
    CChainHDRSamplesDll* GetSAMPLEPoint(uint8_t channel, uint32_t index);

    CChainLUTDll* m_pLutRed;
    CChainLUTDll* m_pLutGreen;
    CChainLUTDll* m_pLutBlue;
    CChainHDRSamplesDll* m_pSamplesRed;
    CChainHDRSamplesDll* m_pSamplesGreen;
    CChainHDRSamplesDll* m_pSamplesBlue;

private:
    bool LoadLUTPoints(uint8_t channel, xmlTextReader* reader);
    bool LoadSAMPLEPoints(uint8_t channel, xmlTextReader* reader);
    bool SaveLUTPoints(uint8_t channel, xmlTextWriter* writer);
    bool SaveSAMPLEPoints(uint8_t channel, xmlTextWriter* writer);
    CChainLUTDll** LutOf(uint8_t channel);
    CChainHDRSamplesDll** SamplesOf(uint8_t channel);
};

// "SENTIVO": the line sensor, with a table of focus offsets kept in ascending order of x.
// The content may also come from an external ".xml" file.
class TARVENCALIB_EXPORT CSectionSentivo : public CSection
{
public:
    class TARVENCALIB_EXPORT TableEntry
    {
    public:
        TableEntry();
        TableEntry(double x, double y);
        double x;
        double y;
    };

    // Largest "nr" a file may give for the focus offset table; larger counts fail the load.
    static constexpr uint32_t MaxFocusOffsets = 65536;

    CSectionSentivo();
    ~CSectionSentivo() override;

    CChainDll* pNew() override;
    void Clear() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    // From a calibration file, else (path containing ".xml") from an external line sensor
    // file.
    bool Load(const wchar_t* path) override;
    bool Load(xmlTextReader* reader) override;
    bool Save(xmlTextWriter* writer) override;
    bool IsValid() override;
    void Print() override;

    static const char* GetStaticNameA();
    static const wchar_t* GetStaticNameW();

    // Frees the table; a nonzero count makes a new table of (0, 0) entries. False (table
    // unchanged) when the table cannot be allocated.
    bool CreateFocusOffsets(uint32_t count);
    uint32_t CountFocusOffsets();
    // A copy of the entry; (0, 0) when index is out of range.
    TableEntry GetFocusOffset(uint32_t index);
    // Overwrites the entry (the table is not sorted again); false when out of range.
    bool SetFocusOffset(uint32_t index, const TableEntry& entry);

    double m_SensorWidth;
    double m_CalibrationOffset;
    uint16_t m_MaxPixelRate;
    double m_Gamma;
    uint32_t m_LineColor;
    TableEntry* m_pFocusOffsets;
    uint32_t m_FocusOffsetCount;

private:
    virtual bool LoadXML(xmlTextReader* reader);
    virtual bool LoadXML(const wchar_t* path);
    bool LoadContent(xmlTextReader* reader);
    void SortFocusOffsets();
};

// "LASER_SCANNER": Ethernet settings, scanner geometry and control points. The geometry may
// also come from a scan profile (".tsp") and the Ethernet settings from an ".ini" file.
class TARVENCALIB_EXPORT CSectionLaserScanner : public CSection
{
public:
    CSectionLaserScanner();
    ~CSectionLaserScanner() override;

    CChainDll* pNew() override;
    void Clear() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    // From a calibration file, else a scan profile (path containing ".tsp"), else an INI
    // file (path containing ".ini").
    bool Load(const wchar_t* path) override;
    bool Load(xmlTextReader* reader) override;
    bool Save(xmlTextWriter* writer) override;
    bool IsValid() override;
    void Print() override;

    static const char* GetStaticNameA();
    static const wchar_t* GetStaticNameW();

    // The IP address as text (owned by the section); null when unset.
    wchar_t* GetEthernetIp();
    void SetEthernetIp(const wchar_t* ip);
    // Deletes all control points and starts a new list with one default point.
    CChainControlPointsDll* CreateControlPointChain();
    // Appends a default point for the caller to fill.
    CChainControlPointsDll* AddControlPoint();
    uint32_t CountControlPoints();
    CChainControlPointsDll* GetControlPoint(uint32_t index);

    // Whether three scanner vectors can place a scanner in its head, for everyone who turns
    // ranges into points with them: every component finite, the position within
    // ScannerPositionLimit mm of the head's origin, zero view and zero up directions of about
    // unit length (ScannerDirectionLengths; the geometry does not normalise them, so a length
    // scales every range) and at least ScannerDirectionsApart degrees from parallel (else the
    // points collapse towards a line). Empty when they can; else the element name of the
    // first vector that cannot ("position", "zeroview", "zeroup") and, in `reason`, why.
    static std::string UnusableScannerVector(const duduvur::vector3d& position, const duduvur::vector3d& zeroView,
                                             const duduvur::vector3d& zeroUp, std::string& reason);
    // The same for the vectors of this section.
    std::string UnusableScannerVector(std::string& reason) const;
    static constexpr double ScannerPositionLimit = 1.0e6;  // mm: 1 km
    static constexpr double ScannerDirectionLengths[2] = {0.5, 2.0};
    static constexpr double ScannerDirectionsApart = 30.0;  // degrees

    uint32_t m_Port;
    duduvur::vector3d m_Position;
    duduvur::vector3d m_ZeroView;
    duduvur::vector3d m_ZeroUp;
    wchar_t* m_pEthernetIp;
    CChainControlPointsDll* m_pControlPoints;

private:
    virtual bool LoadTSP(xmlTextReader* reader);
    virtual bool LoadTSP(const wchar_t* path);
    virtual bool LoadINI(const wchar_t* path);
    virtual void ClearEthernet();
    virtual void ClearLaserScanner();
    bool LoadScannerVectors(xmlTextReader* reader);
    bool SaveScannerVectors(xmlTextWriter* writer);
    bool LoadControlPoints(xmlTextReader* reader);
    bool SaveControlPoints(xmlTextWriter* writer);
    void DeleteControlPoints();
};

// "OPTIC_MODEL": the camera's lens model; the section's element is the lens element itself.
// The content may also come from an external lens file (".lns").
class TARVENCALIB_EXPORT CSectionOpticModel : public CSection
{
public:
    CSectionOpticModel();
    ~CSectionOpticModel() override;

    CChainDll* pNew() override;
    void Clear() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    // From a calibration file, else (path containing ".lns") from a lens file.
    bool Load(const wchar_t* path) override;
    bool Load(xmlTextReader* reader) override;
    bool Save(xmlTextWriter* writer) override;
    bool IsValid() override;
    void Print() override;

    // The model's description; null without model or description.
    virtual const wchar_t* GetDescription();

    static const char* GetStaticNameA();
    static const wchar_t* GetStaticNameW();

    // The section's own model (not a copy); null when none.
    OpticModel* GetOpticModel();

    OpticModel* m_pOpticModel;

private:
    virtual bool LoadLNS(xmlTextReader* reader);
    virtual bool LoadLNS(const wchar_t* path);
};
