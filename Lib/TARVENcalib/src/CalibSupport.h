// Internal helpers of the calibration library: owned wide strings, text conversion,
// locale-free numbers, libxml2 reading and writing, and the XML file procedure by which
// every object of the library loads itself from a named file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

class CSection;
class MemBlockDesc;

namespace tarvencalib {

// ---- Text --------------------------------------------------------------------------------

// Frees *field and stores a copy of source (nothing for a null source). A null field
// address does nothing.
void AssignWideString(const wchar_t* source, wchar_t** field);
// UTF-8 of text; "" for null.
std::string WideToUtf8(const wchar_t* text);
// Wide text of UTF-8 (bad sequences become U+FFFD); L"" for null.
std::wstring Utf8ToWide(const char* text);
// Text for the dumps: UTF-8, or "(null)" for a null string.
std::string Printable(const wchar_t* text);
// printf on standard output with the "C" numeric rules, whatever the process locale.
void Out(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True when part occurs in text (case-sensitive); false for a null text.
bool Contains(const wchar_t* text, const wchar_t* part);
// Path of a wide file name for the system calls.
std::string PathOf(const wchar_t* path);

// ---- Numbers -----------------------------------------------------------------------------

// Unsigned 32-bit number as the C library's strtoul reads it with 32-bit longs: leading
// white space, a sign, digits of the base (base 16 accepts a 0x prefix); no digits give 0,
// overflow gives 4294967295, a minus sign negates modulo 2^32.
uint32_t ParseUnsigned(const char* text, int base = 10);
// Decimal floating-point prefix of text, locale-free; 0 when there is none.
double ParseDouble(const char* text);
// "%.<decimals>f", locale-free.
std::string FormatFixed(double value, int decimals);
// "%.<minDigits>u": decimal with at least minDigits digits.
std::string FormatUnsigned(uint32_t value, int minDigits = 1);

// ---- Reading -----------------------------------------------------------------------------

// Initialises libxml2 once per process; never cleaned up here.
void InitXml();

// Reads a whole regular file (the platform's opening rule: no pipe, device or folder); false
// when it does not open or read.
bool ReadWholeFile(const wchar_t* path, std::vector<uint8_t>& bytes);

// A streaming reader over a memory buffer (platform::NewXmlMemoryReader): no network, no
// entities substituted, no DTD. Null when the document declares entities, when the buffer is
// too large for libxml2 or when the reader cannot be made.
xmlTextReaderPtr NewMemoryReader(const uint8_t* data, size_t size);

// Read the next node; false at the end of the input or on a parse error, and after a parse
// error for good.
bool ReadNext(xmlTextReader* reader);
// Reads the rest of the input; true when it ends without a parse error (only white space,
// comments and processing instructions may follow the root element).
bool ReadToEnd(xmlTextReader* reader);
// The current node is an element (start tag).
bool IsElement(xmlTextReader* reader);
// The current node's name equals name, ASCII letters compared ignoring case.
bool NameIs(xmlTextReader* reader, const char* name);
// The current node is an element named name (ignoring case).
bool IsElementNamed(xmlTextReader* reader, const char* name);
// The current node is the end tag of an element named name (ignoring case) at depth.
bool IsEndOf(xmlTextReader* reader, const char* name, int depth);
// The current element is written in the short form without end tag.
bool IsEmpty(xmlTextReader* reader);
int Depth(xmlTextReader* reader);
// Attribute of the current element, matched exactly; false when absent.
bool GetAttribute(xmlTextReader* reader, const char* name, std::string& value);
// Attribute read as ParseUnsigned / ParseDouble; value unchanged when absent.
bool ReadUnsignedAttribute(xmlTextReader* reader, const char* name, uint32_t& value, int base = 10);
bool ReadDoubleAttribute(xmlTextReader* reader, const char* name, double& value);
// Attribute converted from UTF-8 into an owned wide string; unchanged when absent.
bool ReadTextAttribute(xmlTextReader* reader, const char* name, wchar_t** field);

// The XML file procedure: reads the whole file, calls clear, then hands the reader on the
// first element named element (ignoring case) to load and returns its result. False when
// the file does not open (nothing cleared) or holds no such element (cleared).
bool LoadXmlFile(const wchar_t* path, const char* element, const std::function<void()>& clear,
                 const std::function<bool(xmlTextReader*)>& load);

// ---- Writing -----------------------------------------------------------------------------

bool StartElement(xmlTextWriter* writer, const char* name);
bool EndElement(xmlTextWriter* writer);
bool WriteAttribute(xmlTextWriter* writer, const char* name, const std::string& value);
bool WriteUnsigned(xmlTextWriter* writer, const char* name, uint32_t value, int minDigits = 1);
bool WriteFixed(xmlTextWriter* writer, const char* name, double value, int decimals);
// Text in UTF-8; characters XML 1.0 cannot hold (control characters other than tab, line
// feed and carriage return, U+FFFE, U+FFFF) are written as U+FFFD.
bool WriteText(xmlTextWriter* writer, const char* name, const wchar_t* text);

// ---- Sections ----------------------------------------------------------------------------

// Starts the section's element and writes "revision" and, for an external section,
// "external"; an external section's element is then ended and *external set. False when
// the element cannot be started.
bool StartSection(CSection& section, xmlTextWriter* writer, bool& external);

// External section files: a block holding the bytes of the file of that name in
// "TARVENmodular" inside the documents folder; null when the name is not a plain file name,
// the folder is unknown or the file does not open.
MemBlockDesc* ReadExternalFile(const wchar_t* name);
// Deletes an external data block and nulls the pointer.
void DeleteExternalData(MemBlockDesc*& block);

// Deletes a whole list and nulls the owner's pointer.
template <class Node>
void DeleteChain(Node*& first)
{
    if (first) {
        first->DeleteAllNext();
        delete first;
        first = nullptr;
    }
}

// The node at index of a list; null when out of range.
template <class Node>
Node* NodeAt(Node* first, uint32_t index)
{
    Node* node = first;
    for (uint32_t i = 0; node && i < index; ++i)
        node = static_cast<Node*>(node->m_pNext);
    return node;
}

} // namespace tarvencalib
