#pragma once
// The picture codecs (ImageCodec.cpp: libpng, libjpeg, libtiff and the compression libraries
// behind it) and the XML reader (XmlReader.cpp: libxml2) are companion modules of this
// library, PlatformCodecs.so and PlatformXml.so beside libPlatform.so, loaded the first time a
// program decodes or encodes a picture or opens an XML document (CompanionEntry). A program
// that does neither never loads those libraries. The functions of ImageCodec.h and
// XmlReader.h in libPlatform.so forward to the tables below; each module hands out its table
// through one C entry. Internal to the platform library.
#include "Platform/ImageCodec.h"
#include "Platform/XmlReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform::companions {

struct CodecTable {
  uint32_t size;  // sizeof(CodecTable) as the module was built
  decltype(&DecodeImage) decodeImage;
  decltype(&DecodeImageFile) decodeImageFile;
  decltype(&ReadImageSize) readImageSize;
  decltype(&ReadImageFileSize) readImageFileSize;
  decltype(&LastDecodeRanOutOfMemory) lastDecodeRanOutOfMemory;
  bool (*decodeTiffSamples)(const void* data, size_t size, SampleSink& sink, std::string* error, uint64_t maxPixels);
  bool (*decodeTiffSamplesFile)(std::FILE* file, SampleSink& sink, std::string* error, uint64_t maxPixels);
  decltype(&ReadTiffSampleLayout) readTiffSampleLayout;
  decltype(&EncodeImage) encodeImage;
};

struct XmlTable {
  uint32_t size;  // sizeof(XmlTable) as the module was built
  decltype(&XmlDeclaresEntities) declaresEntities;
  decltype(&NewXmlMemoryReader) newMemoryReader;
};

inline constexpr const char kCodecModule[] = "PlatformCodecs.so";
inline constexpr const char kCodecEntry[] = "PlatformCodecs_Table";
inline constexpr const char kXmlModule[] = "PlatformXml.so";
inline constexpr const char kXmlEntry[] = "PlatformXml_Table";

}  // namespace platform::companions
