// Editions: the kind of device a calibration document describes, and for every section
// name how many sections of that name a document of that kind must and may hold.
//
// Ownership: the factories return new objects that the caller deletes through the virtual
// destructor. Names returned by GetNameA/GetNameW are static and must not be freed.
#pragma once

#include <cstdint>

#include "TARVENcalib/TARVENcalibExport.h"

class TARVENCALIB_EXPORT CEdition
{
public:
    virtual ~CEdition();

    virtual const char* GetNameA() = 0;
    virtual const wchar_t* GetNameW() = 0;
    // Sections of that name a document must hold at least: 1 for "META", else 0.
    virtual uint16_t GetSectionMinimum(const wchar_t* name);
    // Sections of that name a document may hold at most: 1.
    virtual uint16_t GetSectionMaximum(const wchar_t* name);
};

// Line sensor device (number 0).
class TARVENCALIB_EXPORT CEditionSentivo : public CEdition
{
public:
    ~CEditionSentivo() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    uint16_t GetSectionMinimum(const wchar_t* name) override;
    uint16_t GetSectionMaximum(const wchar_t* name) override;
};

// Camera device with a lens model (number 1).
class TARVENCALIB_EXPORT CEditionTARVENmetric : public CEdition
{
public:
    ~CEditionTARVENmetric() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    uint16_t GetSectionMinimum(const wchar_t* name) override;
    uint16_t GetSectionMaximum(const wchar_t* name) override;
};

// Laser scanner device with a lens model (number 2).
class TARVENCALIB_EXPORT CEditionTARVENscan : public CEdition
{
public:
    ~CEditionTARVENscan() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    uint16_t GetSectionMinimum(const wchar_t* name) override;
    uint16_t GetSectionMaximum(const wchar_t* name) override;
};

// No device: nothing required, up to 65535 of every name (number 0xFFFFFFFF).
class TARVENCALIB_EXPORT CEditionGeneric : public CEdition
{
public:
    ~CEditionGeneric() override;
    const char* GetNameA() override;
    const wchar_t* GetNameW() override;
    uint16_t GetSectionMinimum(const wchar_t* name) override;
    uint16_t GetSectionMaximum(const wchar_t* name) override;
};

// 0 Sentivo, 1 TARVENmetric, 2 TARVENscan, 0xFFFFFFFF GENERIC; null for other numbers.
TARVENCALIB_EXPORT CEdition* CreateEditionByNumber(uint32_t number);
// The edition whose name equals name exactly, tried over the numbers 0, 1, 2, ...; a null
// name gives GENERIC; any other name (also "GENERIC") gives null.
TARVENCALIB_EXPORT CEdition* CreateEditionByName(const wchar_t* name);
