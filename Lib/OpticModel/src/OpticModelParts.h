// Attribute objects, XML child elements and the XML helpers shared by the lens model kinds.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "OpticModel/OpticModel.h"

// One numeric attribute with its set flag.
class OpticModel::NamedValue
{
public:
    explicit NamedValue(const char* name);

    void Clear() { m_Value = 0.0; m_Set = false; }
    void Set(double value) { m_Value = value; m_Set = true; }
    // The value when set, else the fallback.
    double Get(double fallback = 0.0) const { return m_Set ? m_Value : fallback; }
    // Takes the source's value where set, else 0, and marks this one set.
    void CopyAsSet(const NamedValue& source) { Set(source.Get()); }
    // A positive value that was given (sizes and lengths of 0 or less count as not given).
    bool IsPositive() const { return m_Set && m_Value > 0.0; }

    char m_Name[16];
    double m_Value;
    bool m_Set;
};

// The description: UTF-8 and wide copies of one text.
class OpticModel::NamedText
{
public:
    void Clear();
    void SetUtf8(const char* text);
    void SetWide(const wchar_t* text);

    const char* m_Name = "DESCRIPTION";
    std::string m_Narrow;
    std::wstring m_Wide;
    bool m_Set = false;
};

// A child element with N values named "v0", "v1", ...
class OpticModel::ValueElement
{
public:
    ValueElement(const char* elementName, int count);

    void Clear();
    // Both of the first two values set (used for mesh points and the centre).
    bool PairSet() const { return m_Values[0].m_Set && m_Values[1].m_Set; }

    char m_Name[32];
    std::vector<NamedValue> m_Values;
};

// A child element with the two values "width" and "height".
class OpticModel::SizeElement
{
public:
    explicit SizeElement(const char* elementName);

    bool BothSet() const { return m_Width.m_Set && m_Height.m_Set; }
    bool BothPositive() const { return m_Width.IsPositive() && m_Height.IsPositive(); }

    const char* m_Name;
    NamedValue m_Width;
    NamedValue m_Height;
};

// XML helpers over libxml2's text writer and text reader (passed as untyped pointers).
namespace opticxml {

// Writes name="<value in %.09E>" independent of the locale; false on a writer error.
bool WriteNumber(void* writer, const char* name, double value);
// UTF-8 of text for an attribute value: characters that XML 1.0 cannot hold at all (control
// characters other than tab, line feed and carriage return, U+FFFE, U+FFFF) become U+FFFD,
// so a saved element always reads back.
std::string XmlText(const std::wstring& text);
// Writes the value when set; true when nothing had to be written.
bool WriteValue(void* writer, const OpticModel::NamedValue& value);
// Start tag, the set values, end tag. False on a writer error.
bool WriteElement(void* writer, const char* name, const OpticModel::NamedValue* const* values,
                  int count);

// Parses an attribute's number text ("1.5", "1.5E+001", "1.5e-01", ...) independent of the
// locale; text that is no number reads as 0.
double ParseNumber(const char* text);
// Clears the value, then sets it from the start tag's attribute of exactly its name.
void ReadValue(void* reader, OpticModel::NamedValue& value);
// True when the reader stands on an element start tag.
bool OnStartTag(void* reader);
bool OnEmptyElement(void* reader);

// Walks the content of the element whose start tag is under the reader, at any depth. For
// each start tag the handler gets the reader and the tag's name; when it returns true (it read
// the child where it stands), the walk skips to that child's end tag. Stops at the first end
// tag named like the element (ignoring case) or at the end of the document. Nothing happens
// for an empty element.
template <typename Handler>
void WalkContent(void* reader, Handler&& handler);

// Non-template core of WalkContent.
using ChildHandler = bool (*)(void* context, void* reader, const char* name);
void WalkContentCore(void* reader, ChildHandler handler, void* context);

template <typename Handler>
void WalkContent(void* reader, Handler&& handler)
{
    WalkContentCore(
        reader,
        [](void* context, void* r, const char* name) {
            return (*static_cast<std::remove_reference_t<Handler>*>(context))(r, name);
        },
        &handler);
}

// The children of the rectilinear and equidistant kinds: "sensor_size", "fov", "center",
// written in this order, each even when none of its values is set.
void SaveLensChildren(void* writer, const OpticModel::SizeElement& sensor,
                      const OpticModel::SizeElement& fov, const OpticModel::ValueElement& centre);
// Walks the element's content and reads those children where they stand (names ignoring
// case, attribute names exact). Values of a missing child stay as they were.
void LoadLensChildren(void* reader, OpticModel::SizeElement& sensor,
                      OpticModel::SizeElement& fov, OpticModel::ValueElement& centre);

} // namespace opticxml

namespace optic {

// True when source is another model whose type name equals the target's exactly.
bool SameKind(OpticModel* target, OpticModel* source);

// The lens values of the rectilinear and equidistant kinds, copied as operator= copies: the
// source's value where set, else 0, set in either case.
void CopyLensValues(OpticModel::NamedValue& focal, OpticModel::SizeElement& sensor,
                    OpticModel::SizeElement& fov, OpticModel::ValueElement& centre,
                    const OpticModel::NamedValue& sourceFocal,
                    const OpticModel::SizeElement& sourceSensor,
                    const OpticModel::SizeElement& sourceFov,
                    const OpticModel::ValueElement& sourceCentre);

} // namespace optic
