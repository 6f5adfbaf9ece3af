#pragma once
// XML helpers of the project file: attribute writing in printf formats ("C" numeric rules),
// attribute reading with the C atol/atof rules, case-insensitive element names and a walk
// over an element's direct children. Writers and readers are libxml2's, passed untyped as in
// the public interfaces.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarven_panorama::xml {

// --- Writing -----------------------------------------------------------------------------
bool StartElement(void* writer, const char* name);
bool EndElement(void* writer);
bool WriteAttribute(void* writer, const char* name, const std::string& value);
bool WriteAttributeF(void* writer, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Wide text as UTF-8 for an attribute: characters that XML 1.0 cannot hold (controls other
// than tab, line feed and carriage return, surrogates, U+FFFE, U+FFFF) become U+FFFD, so a
// written document always reads back.
std::string TextForXml(std::wstring_view text);
// The bytes as Base64 (libxml2's writer, which may break the text into lines).
bool WriteBase64Attribute(void* writer, const char* name, const uint8_t* data, size_t size);

// --- Reading -----------------------------------------------------------------------------
bool OnElement(void* reader);             // the reader stands on a start tag
bool IsEmptyElement(void* reader);
// The current node's name equals `name` ignoring ASCII case.
bool NameIs(void* reader, const char* name);
std::optional<std::string> Attribute(void* reader, const char* name);
// C atol with a 32-bit long: leading blanks, a sign and digits; no digits give 0; values
// beyond the range saturate. True (value set) when the attribute is present.
bool AttributeLong(void* reader, const char* name, int32_t& value);
// C atof in the "C" locale. True (value set) when the attribute is present.
bool AttributeDouble(void* reader, const char* name, double& value);
int32_t Atol(const char* text);

// Calls `child` for each direct child element of the element the reader stands on, with the
// reader on the child's start tag; a handler may read into the child (and stop on its end
// tag). What the handler left of the child is skipped. Returns on the element's end tag (at
// once for an empty element); false when the document ended or could not be parsed first.
bool WalkChildren(void* reader, const std::function<void(const char* name)>& child);

// The first error that ended a parse: its line, the parser's text on one line and the byte
// of the input the parser stood at (SIZE_MAX when unknown).
struct ParseError {
  int line = 0;
  std::string text;
  size_t offset = SIZE_MAX;
};
// Keeps the reader's first fatal error in `first` (which must outlive the reader); errors
// stay silent as before.
void KeepFirstError(void* reader, ParseError& first);
// Whether the bytes are the beginning of a well-formed document: parsing them finds nothing
// wrong before their end (a complete document is one too). Entities must have been refused.
bool IsWellFormedBeginning(const char* data, size_t size);

}  // namespace tarven_panorama::xml
