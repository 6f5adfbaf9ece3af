// The system's XML reader: documents that declare entities are refused before they are read
// (one 100 KB entity referenced a thousand times in an attribute made a 100 MB value); others,
// with or without a DOCTYPE, read as libxml2 reads them.
#include "Platform/XmlReader.h"

#include <gtest/gtest.h>
#include <libxml/xmlreader.h>

#include <chrono>
#include <string>

using namespace platform;

namespace {

// One 100 KB entity referenced a thousand times in an attribute of the root element.
std::string Amplifying() {
  std::string refs;
  for (int i = 0; i < 1000; ++i) refs += "&a;";
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE ROOT [<!ENTITY a \"" + std::string(100 * 1024, 'x') +
         "\">]>\n<ROOT name=\"" + refs + "\"/>\n";
}

// The root's "name" attribute as the reader gives it; "(refused)" or "(none)" otherwise.
std::string NameOfRoot(const std::string& document) {
  bool entities = false;
  auto* reader = static_cast<xmlTextReaderPtr>(NewXmlMemoryReader(document.data(), document.size(), &entities));
  if (!reader) return entities ? "(refused)" : "(no reader)";
  std::string out = "(none)";
  while (xmlTextReaderRead(reader) == 1) {
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
    if (xmlChar* value = xmlTextReaderGetAttribute(reader, BAD_CAST "name")) {
      out = reinterpret_cast<const char*>(value);
      xmlFree(value);
    }
    break;
  }
  xmlFreeTextReader(reader);
  return out;
}

}  // namespace

TEST(XmlReader, DocumentsThatDeclareEntitiesAreRefused) {
  struct Case {
    const char* what;
    std::string document;
    bool entities;
    std::string name;  // of the root, as read
  } cases[] = {
      {"no DOCTYPE", "<ROOT name=\"v\"/>", false, "v"},
      {"DOCTYPE without subset", "<?xml version=\"1.0\"?><!DOCTYPE ROOT><ROOT name=\"v\"/>", false, "v"},
      {"external subset (not loaded)", "<!DOCTYPE ROOT SYSTEM \"/etc/passwd\"><ROOT name=\"v\"/>", false, "v"},
      {"element declarations only",
       "<!DOCTYPE ROOT [<!ELEMENT ROOT EMPTY><!ATTLIST ROOT name CDATA #IMPLIED>]><ROOT name=\"v\"/>", false, "v"},
      {"entity-like text in a comment and the body",
       "<!-- <!ENTITY a \"b\"> --><ROOT name=\"&lt;!ENTITY\"><![CDATA[<!DOCTYPE X [<!ENTITY a \"b\">]>]]></ROOT>", false,
       "<!ENTITY"},
      {"general entity", "<!DOCTYPE ROOT [<!ENTITY a \"b\">]><ROOT name=\"&a;\"/>", true, "(refused)"},
      {"general entity, not used", "<!DOCTYPE ROOT [<!ELEMENT ROOT EMPTY><!ENTITY a \"b\">]><ROOT name=\"v\"/>", true,
       "(refused)"},
      {"parameter entity", "<!DOCTYPE ROOT [<!ENTITY % p \"<!ENTITY a 'b'>\"> %p;]><ROOT name=\"&a;\"/>", true,
       "(refused)"},
      {"external entity", "<!DOCTYPE ROOT [<!ENTITY a SYSTEM \"/etc/passwd\">]><ROOT name=\"v\">&a;</ROOT>", true,
       "(refused)"},
      {"unparsed entity", "<!DOCTYPE ROOT [<!NOTATION n SYSTEM \"x\"><!ENTITY a SYSTEM \"y\" NDATA n>]><ROOT name=\"v\"/>",
       true, "(refused)"},
      {"amplifying", Amplifying(), true, "(refused)"},
      {"not XML", "this is no document <<<", false, "(none)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XmlDeclaresEntities(c.document.data(), c.document.size()), c.entities) << c.what;
    EXPECT_EQ(NameOfRoot(c.document), c.name) << c.what;
  }
  EXPECT_FALSE(XmlDeclaresEntities("", 0));
  // A document in UTF-16 is read by its encoding too.
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE R [<!ENTITY a \"b\">]><R/>";
  std::string utf16 = "\xFF\xFE";
  for (char ch : utf8) utf16 += std::string{ch, '\0'};
  EXPECT_TRUE(XmlDeclaresEntities(utf16.data(), utf16.size()));
}

// The amplifying document is refused after its prolog, at once; expanding its attribute took
// 100 MB and seconds per read.
TEST(XmlReader, TheAmplifyingDocumentCostsNothing) {
  const std::string document = Amplifying();
  const auto start = std::chrono::steady_clock::now();
  bool entities = false;
  EXPECT_EQ(NewXmlMemoryReader(document.data(), document.size(), &entities), nullptr);
  EXPECT_TRUE(entities);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A harmless document of the same size reads whole.
  const std::string plain = "<ROOT name=\"" + std::string(200 * 1024, 'y') + "\"/>";
  EXPECT_EQ(NameOfRoot(plain).size(), 200u * 1024u);
}
