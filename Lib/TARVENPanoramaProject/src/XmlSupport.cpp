/*
 * Wraps libxml2's text writer and text reader behind untyped handles. The writing functions return
 * false for a null writer or when libxml2 reports an error. The reading functions look at the node
 * on which the reader stands; WalkChildren moves it from child to child and calls back on each, so
 * a child's attributes are read inside that callback, before the reader moves on.
 * IsWellFormedBeginning needs no reader and runs a parser of its own.
 */
#include "XmlSupport.h"

#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <climits>
#include <cstdarg>

#include "Platform/Numbers.h"
#include "Platform/Text.h"

namespace tarven_panorama::xml {

namespace {

xmlTextWriterPtr W(void* writer) { return static_cast<xmlTextWriterPtr>(writer); }
xmlTextReaderPtr R(void* reader) { return static_cast<xmlTextReaderPtr>(reader); }

const char* NameOf(void* reader) {
  const xmlChar* name = xmlTextReaderConstName(R(reader));
  return name ? reinterpret_cast<const char*>(name) : "";
}

// The parser's text of an error on one line.
std::string OneLine(const char* message) {
  std::string text = message ? message : "";
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Never empty, because KeepFirstFatal takes a non-empty text as the sign that an error is
  // already kept.
  return text.empty() ? "not well-formed" : text;
}

void KeepFirstFatal(void* data, xmlErrorPtr error) {
  auto* first = static_cast<ParseError*>(data);
  if (!first || !error || error->level != XML_ERR_FATAL || !first->text.empty()) return;
  first->line = error->line;
  first->text = OneLine(error->message);
  // consumed counts the bytes already dropped from the parser's buffer, cur - base those passed
  // within it: 4000 and 120 give offset 4120. Without a context, offset keeps its value.
  const auto* context = static_cast<xmlParserCtxtPtr>(error->ctxt);
  if (context && context->input && context->input->cur && context->input->base)
    first->offset = size_t(context->input->consumed) + size_t(context->input->cur - context->input->base);
}

void NoteFatal(void* data, xmlErrorPtr error) {
  if (error && error->level == XML_ERR_FATAL) *static_cast<bool*>(data) = true;
}

}  // namespace

bool StartElement(void* writer, const char* name) {
  return writer && xmlTextWriterStartElement(W(writer), BAD_CAST name) >= 0;
}

bool EndElement(void* writer) { return writer && xmlTextWriterEndElement(W(writer)) >= 0; }

bool WriteAttribute(void* writer, const char* name, const std::string& value) {
  return writer && name &&
         xmlTextWriterWriteAttribute(W(writer), BAD_CAST name, BAD_CAST value.c_str()) >= 0;
}

bool WriteAttributeF(void* writer, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string value = platform::FormatV(format, args);
  va_end(args);
  return WriteAttribute(writer, name, value);
}

std::string TextForXml(std::wstring_view text) {
  std::wstring clean(text);
  for (wchar_t& c : clean) {
    const uint32_t v = uint32_t(c);
    const bool allowed = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                         (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
    // Replaced rather than escaped, since XML 1.0 does not allow these characters even as
    // references.
    if (!allowed) c = wchar_t(0xFFFD);
  }
  return platform::WideToUtf8(clean);
}

bool WriteBase64Attribute(void* writer, const char* name, const uint8_t* data, size_t size) {
  if (!writer || size > size_t(INT_MAX)) return false;
  if (xmlTextWriterStartAttribute(W(writer), BAD_CAST name) < 0) return false;
  // Empty data make an empty attribute, and data may then be null.
  if (size > 0 &&
      xmlTextWriterWriteBase64(W(writer), reinterpret_cast<const char*>(data), 0, int(size)) < 0)
    return false;
  return xmlTextWriterEndAttribute(W(writer)) >= 0;
}

bool OnElement(void* reader) {
  return reader && xmlTextReaderNodeType(R(reader)) == XML_READER_TYPE_ELEMENT;
}

bool IsEmptyElement(void* reader) {
  return reader && xmlTextReaderIsEmptyElement(R(reader)) == 1;
}

bool NameIs(void* reader, const char* name) {
  return reader && platform::CompareNoCase(std::string_view(NameOf(reader)), std::string_view(name)) == 0;
}

std::optional<std::string> Attribute(void* reader, const char* name) {
  if (!reader || !name) return std::nullopt;
  // libxml2 hands out a copy that has to be freed with xmlFree. An empty attribute gives an empty
  // string, a missing one nullopt.
  xmlChar* value = xmlTextReaderGetAttribute(R(reader), BAD_CAST name);
  if (!value) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

int32_t Atol(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Capped at 2147483648 after each digit, so a number of any length cannot overflow int64_t.
    // With a minus sign that is exactly INT32_MIN; without one it becomes INT32_MAX below.
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;  // saturated below
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

// A missing attribute leaves value as it was, so a caller can preset a default; text without
// digits gives 0 and true.
bool AttributeLong(void* reader, const char* name, int32_t& value) {
  const std::optional<std::string> text = Attribute(reader, name);
  if (!text) return false;
  value = Atol(text->c_str());
  return true;
}

bool AttributeDouble(void* reader, const char* name, double& value) {
  const std::optional<std::string> text = Attribute(reader, name);
  if (!text) return false;
  value = platform::StrToDouble(text->c_str());
  return true;
}

// Returns true with the reader on the element's end tag, or unmoved when it is not on an element
// or the element is empty; false when reading ends or fails first. The callback may read on inside
// its child, for instance with a nested WalkChildren.
bool WalkChildren(void* reader, const std::function<void(const char* name)>& child) {
  xmlTextReaderPtr r = R(reader);
  if (!OnElement(reader)) return true;
  if (IsEmptyElement(reader)) return true;
  const int depth = xmlTextReaderDepth(r);
  for (;;) {
    if (xmlTextReaderRead(r) != 1) return false;
    const int type = xmlTextReaderNodeType(r);
    const int at = xmlTextReaderDepth(r);
    if (type == XML_READER_TYPE_END_ELEMENT && at == depth) return true;
    if (type != XML_READER_TYPE_ELEMENT || at != depth + 1) continue;

    child(NameOf(reader));

    // Skip what the handler left of the child: nothing when it stands on the child's end
    // tag or on an empty child, else up to that end tag.
    for (;;) {
      const int t = xmlTextReaderNodeType(r);
      const int d = xmlTextReaderDepth(r);
      // The callback read past its child: done if it reached this element's end tag, else the
      // outer loop reads on.
      if (d < depth + 1) {
        if (t == XML_READER_TYPE_END_ELEMENT && d == depth) return true;
        break;
      }
      if (d == depth + 1 && t == XML_READER_TYPE_END_ELEMENT) break;
      // An empty child has no end tag. Without this test, an empty b followed by an empty c would
      // be skipped up to the parent's end tag, and c would never reach the callback.
      if (d == depth + 1 && t == XML_READER_TYPE_ELEMENT && IsEmptyElement(reader)) break;
      if (xmlTextReaderRead(r) != 1) return false;
    }
  }
}

void KeepFirstError(void* reader, ParseError& first) {
  // The address of first is kept, so it must live as long as the reader parses; its text has to
  // start empty.
  if (reader) xmlTextReaderSetStructuredErrorHandler(R(reader), KeepFirstFatal, &first);
}

bool IsWellFormedBeginning(const char* data, size_t size) {
  // A push parser without callbacks that is never told the data have ended: it waits for
  // more at an unfinished tag or text instead of failing there.
  bool failed = false;
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.serror = NoteFatal;
  xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&sax, &failed, nullptr, 0, nullptr);
  if (!context) return false;
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  constexpr size_t kPiece = 65536;
  // The length is an int, so the data go in by pieces; the last argument 0 says that more may
  // follow. An unclosed element passes, a mismatched end tag fails.
  for (size_t at = 0; at < size && !failed && !context->disableSAX; at += kPiece)
    if (xmlParseChunk(context, data + at, int(std::min(kPiece, size - at)), 0) != XML_ERR_OK) failed = true;
  // Freeing the parser context does not free its document.
  if (context->myDoc) xmlFreeDoc(context->myDoc);
  context->myDoc = nullptr;
  xmlFreeParserCtxt(context);
  return !failed;
}

}  // namespace tarven_panorama::xml
