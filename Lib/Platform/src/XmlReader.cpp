// XML documents in memory for the system's readers: the entity check of the prolog with a
// SAX push parser that stops at the first element, and the streaming reader.
#include "Platform/XmlReader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace platform {

namespace {

void InitXml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void IgnoreError(void*, xmlErrorPtr) {}

struct PrologScan {
  bool entities = false;
  bool done = false;
};

PrologScan& ScanOf(void* context) {
  return *static_cast<PrologScan*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void Stop(void* context) {
  ScanOf(context).done = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

void OnEntityDeclaration(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  ScanOf(context).entities = true;
  Stop(context);
}

void OnUnparsedEntityDeclaration(void* context, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  ScanOf(context).entities = true;
  Stop(context);
}

// The first element ends the prolog, and with it the place where entities are declared.
void OnElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
               const xmlChar**) {
  Stop(context);
}

}  // namespace

bool XmlDeclaresEntities(const void* data, size_t size) {
  InitXml();
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.entityDecl = OnEntityDeclaration;
  sax.unparsedEntityDecl = OnUnparsedEntityDeclaration;
  sax.startElementNs = OnElement;
  sax.serror = IgnoreError;
  // With no user data the callbacks receive the parser context.
  xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
  if (!context) return false;
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  PrologScan scan;
  context->_private = &scan;
  // In pieces, so that the parser's own copy of the input stays small: it stops at the first
  // element, whatever follows.
  constexpr size_t kPiece = 16384;
  const auto* bytes = static_cast<const char*>(data);
  size_t at = 0;
  while (!scan.done) {
    const size_t piece = std::min(kPiece, size - at);
    const bool last = at + piece >= size;
    const int result = xmlParseChunk(context, bytes + at, int(piece), last ? 1 : 0);
    at += piece;
    if (last || (result != XML_ERR_OK && !scan.done) || context->disableSAX) break;
  }
  const bool entities = scan.entities;
  // libxml2 keeps a declared entity in a document of its own even in SAX mode (for expat
  // compatibility); the context does not free it.
  if (context->myDoc) xmlFreeDoc(context->myDoc);
  context->myDoc = nullptr;
  xmlFreeParserCtxt(context);
  return entities;
}

void* NewXmlMemoryReader(const void* data, size_t size, bool* declaresEntities) {
  if (declaresEntities) *declaresEntities = false;
  if (size > size_t(INT_MAX)) return nullptr;
  static const char kEmpty[] = "";
  const char* bytes = size ? static_cast<const char*>(data) : kEmpty;
  if (XmlDeclaresEntities(bytes, size)) {
    if (declaresEntities) *declaresEntities = true;
    return nullptr;
  }
  xmlTextReaderPtr reader =
      xmlReaderForMemory(bytes, int(size), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (reader) xmlTextReaderSetStructuredErrorHandler(reader, IgnoreError, nullptr);
  return reader;
}

}  // namespace platform
