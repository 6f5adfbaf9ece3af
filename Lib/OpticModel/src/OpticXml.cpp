// XML helpers over libxml2's text writer and text reader.
#include <cstring>
#include <string>

#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

#include "OpticModelParts.h"
#include "Platform/Numbers.h"
#include "Platform/Text.h"

namespace opticxml {

// libxml2 returns the number of bytes written, or -1 on an error, so any result of 0 or more is
// success.
bool WriteNumber(void* writer, const char* name, double value)
{
    // Ten significant digits: 6.4 is written as 6.400000000E+00. A value read back is therefore
    // close to the saved double, not always bit for bit the same.
    const std::string text = platform::Format("%.09E", value);
    return xmlTextWriterWriteAttribute(static_cast<xmlTextWriterPtr>(writer), BAD_CAST name,
                                       BAD_CAST text.c_str()) >= 0;
}

std::string XmlText(const std::wstring& text)
{
    // The replacement works on a copy and swaps one character for one, so the length stays the
    // same. Markup characters such as & are left alone, because the libxml2 attribute writer
    // escapes them.
    std::wstring safe = text;
    for (wchar_t& c : safe) {
        const bool control = c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r';
        if (control || c == 0xFFFE || c == 0xFFFF)
            c = 0xFFFD;
    }
    return platform::WideToUtf8(safe);
}

bool WriteValue(void* writer, const OpticModel::NamedValue& value)
{
    // An unset value leaves its attribute out, and ReadValue later turns the absent attribute back
    // into an unset value.
    if (!value.m_Set)
        return true;
    return WriteNumber(writer, value.m_Name, value.m_Value);
}

bool WriteElement(void* writer, const char* name, const OpticModel::NamedValue* const* values,
                  int count)
{
    auto* w = static_cast<xmlTextWriterPtr>(writer);
    // If the start tag fails, the end tag must not be written, since it would close the parent
    // element instead.
    if (xmlTextWriterStartElement(w, BAD_CAST name) < 0)
        return false;
    bool ok = true;
    // WriteValue stands left of && so that the remaining values are still tried after one has
    // failed; ok keeps the failure for the result.
    for (int i = 0; i < count; ++i)
        ok = WriteValue(writer, *values[i]) && ok;
    return xmlTextWriterEndElement(w) >= 0 && ok;
}

double ParseNumber(const char* text)
{
    // Like atof: leading blanks are skipped, trailing text is ignored, no number gives 0.
    if (!text)
        return 0.0;
    return platform::StrToDouble(text);
}

void ReadValue(void* reader, OpticModel::NamedValue& value)
{
    // Cleared first, so a model that is loaded again does not keep the old value when the
    // attribute is absent.
    value.Clear();
    xmlChar* text =
        xmlTextReaderGetAttribute(static_cast<xmlTextReaderPtr>(reader), BAD_CAST value.m_Name);
    if (!text)
        return;
    // An attribute that is present but holds no number, such as width="abc", ends up set with the
    // value 0, unlike an absent one, which stays unset.
    value.Set(ParseNumber(reinterpret_cast<const char*>(text)));
    // libxml2 hands out its own allocated copy of the attribute text, which the caller has to
    // release with xmlFree.
    xmlFree(text);
}

bool OnStartTag(void* reader)
{
    return xmlTextReaderNodeType(static_cast<xmlTextReaderPtr>(reader)) ==
           XML_READER_TYPE_ELEMENT;
}

bool OnEmptyElement(void* reader)
{
    // The call gives -1 on an error, so comparing with 1 counts an error as not empty.
    return xmlTextReaderIsEmptyElement(static_cast<xmlTextReaderPtr>(reader)) == 1;
}

void WalkContentCore(void* reader, ChildHandler handler, void* context)
{
    auto* r = static_cast<xmlTextReaderPtr>(reader);
    // The reader reports no end tag for an element like <a/>, so a walk started there would run on
    // into the siblings and the parent's end tag.
    if (!OnStartTag(reader) || OnEmptyElement(reader))
        return;
    const xmlChar* ownName = xmlTextReaderConstName(r);
    const std::string own = ownName ? reinterpret_cast<const char*>(ownName) : "";

    while (xmlTextReaderRead(r) == 1) {
        const int type = xmlTextReaderNodeType(r);
        const xmlChar* nodeName = xmlTextReaderConstName(r);
        const char* name = nodeName ? reinterpret_cast<const char*>(nodeName) : "";
        if (type == XML_READER_TYPE_END_ELEMENT && platform::CompareNoCase(name, own) == 0)
            return;
        if (type != XML_READER_TYPE_ELEMENT)
            continue;
        // The handler has to leave the reader on the child's start tag, because the empty test and
        // the depth are taken from there afterwards. A false result makes the walk descend into
        // the child, so a wanted element inside an unknown wrapper is still found. An empty child
        // has no end tag to skip to.
        if (!handler(context, reader, name) || OnEmptyElement(reader))
            continue;
        // Skip the child's content up to its own end tag.
        const int depth = xmlTextReaderDepth(r);
        int result;
        // An end tag has the same depth as its start tag. For a child at depth 1, the end tags of
        // its own children come at depth 2 and are passed over, even if they share its name.
        while ((result = xmlTextReaderRead(r)) == 1) {
            if (xmlTextReaderNodeType(r) == XML_READER_TYPE_END_ELEMENT &&
                xmlTextReaderDepth(r) == depth)
                break;
        }
        // 0 is the end of the document and -1 a parse error; in both cases nothing is left to
        // walk.
        if (result != 1)
            return;
    }
}

} // namespace opticxml

namespace opticxml {

void SaveLensChildren(void* writer, const OpticModel::SizeElement& sensor,
                      const OpticModel::SizeElement& fov, const OpticModel::ValueElement& centre)
{
    // The pointer arrays let WriteElement serve size elements and value elements alike. An element
    // with no set value becomes an empty tag, which LoadLensChildren reads back as unset values.
    const OpticModel::NamedValue* const sensorValues[] = {&sensor.m_Width, &sensor.m_Height};
    WriteElement(writer, sensor.m_Name, sensorValues, 2);
    const OpticModel::NamedValue* const fovValues[] = {&fov.m_Width, &fov.m_Height};
    WriteElement(writer, fov.m_Name, fovValues, 2);
    const OpticModel::NamedValue* const centreValues[] = {&centre.m_Values[0],
                                                          &centre.m_Values[1]};
    WriteElement(writer, centre.m_Name, centreValues, 2);
}

void LoadLensChildren(void* reader, OpticModel::SizeElement& sensor,
                      OpticModel::SizeElement& fov, OpticModel::ValueElement& centre)
{
    // Returning true marks a child as read, so its content is skipped; any other name returns
    // false and is searched for lens children inside it.
    WalkContent(reader, [&](void* r, const char* name) {
        for (OpticModel::SizeElement* size : {&sensor, &fov}) {
            if (platform::CompareNoCase(name, size->m_Name) == 0) {
                // Each ReadValue clears first, so when an element occurs twice the last one counts
                // as a whole: a second fov with only a width leaves the height unset.
                ReadValue(r, size->m_Width);
                ReadValue(r, size->m_Height);
                return true;
            }
        }
        if (platform::CompareNoCase(name, centre.m_Name) == 0) {
            for (OpticModel::NamedValue& v : centre.m_Values)
                ReadValue(r, v);
            return true;
        }
        return false;
    });
}

} // namespace opticxml

bool optic::SameKind(OpticModel* target, OpticModel* source)
{
    // A model is not its own source, so assigning a model to itself changes nothing.
    if (!target || !source || target == source)
        return false;
    const char* a = target->GetTypeName();
    const char* b = source->GetTypeName();
    return a && b && std::strcmp(a, b) == 0;
}

void optic::CopyLensValues(OpticModel::NamedValue& focal, OpticModel::SizeElement& sensor,
                           OpticModel::SizeElement& fov, OpticModel::ValueElement& centre,
                           const OpticModel::NamedValue& sourceFocal,
                           const OpticModel::SizeElement& sourceSensor,
                           const OpticModel::SizeElement& sourceFov,
                           const OpticModel::ValueElement& sourceCentre)
{
    // Unset values arrive as set zeros. A source with only a fov of 90 by 60 gives a copy with
    // focal length 0 and sensor 0 by 0, all marked set; the IsPositive tests in PrepareProjection
    // still pass over them and choose the fov.
    focal.CopyAsSet(sourceFocal);
    sensor.m_Width.CopyAsSet(sourceSensor.m_Width);
    sensor.m_Height.CopyAsSet(sourceSensor.m_Height);
    fov.m_Width.CopyAsSet(sourceFov.m_Width);
    fov.m_Height.CopyAsSet(sourceFov.m_Height);
    // Both centre elements must have been built with at least two values, as these are indexed
    // without a check.
    centre.m_Values[0].CopyAsSet(sourceCentre.m_Values[0]);
    centre.m_Values[1].CopyAsSet(sourceCentre.m_Values[1]);
}
