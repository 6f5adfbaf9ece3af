// Fuzz target for the XML reader: the entity check of the prolog, and the reader over what it
// lets through, read to the end with every attribute of every element fetched.
#include "Platform/XmlReader.h"

#include <libxml/xmlreader.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  for (const char* s : {
           "<?xml version=\"1.0\"?><!DOCTYPE R [<!ENTITY a \"xxxx\">]><R n=\"&a;&a;\"/>",
           "<!DOCTYPE R [<!ENTITY % p \"<!ENTITY a 'b'>\"> %p;]><R n=\"&a;\"/>",
           "<!DOCTYPE R [<!ELEMENT R ANY><!ATTLIST R n CDATA #IMPLIED>]><R n=\"v\"><S/>t</R>",
           "<!DOCTYPE R SYSTEM \"x.dtd\"><R n=\"&b;\"/>",
           "<R n=\"&lt;&#65;\"><!-- <!ENTITY --><![CDATA[x]]></R>",
       })
    seeds.emplace_back(s, s + std::char_traits<char>::length(s));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool entities = false;
  auto* reader = static_cast<xmlTextReaderPtr>(platform::NewXmlMemoryReader(data, size, &entities));
  if (entities != platform::XmlDeclaresEntities(data, size)) abort();
  if (entities && reader) abort();
  if (!reader) return 0;
  while (xmlTextReaderRead(reader) == 1) {
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
      if (xmlChar* value = xmlTextReaderValue(reader)) xmlFree(value);
    }
  }
  xmlFreeTextReader(reader);
  return 0;
}
