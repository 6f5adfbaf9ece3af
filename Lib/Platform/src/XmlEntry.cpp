// The entry of the companion module PlatformXml.so: the table of its XML functions. The module
// is linked with -Bsymbolic, so these are its own definitions, not the forwarders of the same
// names in libPlatform.so.
#include "Companions.h"
#include "Platform/PlatformExport.h"

using namespace platform;

extern "C" PLATFORM_EXPORT const companions::XmlTable* PlatformXml_Table() {
  static const companions::XmlTable table{sizeof(companions::XmlTable), &XmlDeclaresEntities,
                                          &NewXmlMemoryReader};
  return &table;
}
