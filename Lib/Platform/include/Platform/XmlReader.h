#pragma once
// The one way the system opens its XML files for reading (calibration files and their
// section files, panorama projects, and the lens models inside both): libxml2's streaming
// reader over the document in memory, without network access, DTD loading or entity
// substitution, silent (faults of a file are the caller's results, not console lines).
//
// A document that declares an entity in its DTD (a general or a parameter entity, parsed or
// not) is refused before anything of it is read: no file of the system uses entities, and
// libxml2 expands entity references in attribute values whatever the options say, without
// its amplification guard (one 100 KB entity referenced a thousand times in an attribute
// made a 100 MB value). A DOCTYPE without entity declarations is harmless and reads as before.
#include "Platform/PlatformExport.h"

#include <cstddef>

namespace platform {

// Whether the document declares an entity in its DTD. Only the prolog is parsed (up to the
// first element or the first entity declaration); a document whose prolog does not parse
// declares none (its reader fails on its own).
PLATFORM_EXPORT bool XmlDeclaresEntities(const void* data, size_t size);

// A reader (libxml2's xmlTextReaderPtr, untyped so that this header needs no libxml2; free it
// with xmlFreeTextReader) over `size` bytes at `data`, which must outlive it. Null when the
// document declares entities (then *declaresEntities, when given, is set true), when it is
// larger than libxml2 takes (INT_MAX bytes) or when the reader cannot be made. libxml2 is
// initialised once per process here; its global clean-up is never called.
PLATFORM_EXPORT void* NewXmlMemoryReader(const void* data, size_t size, bool* declaresEntities = nullptr);

}  // namespace platform
