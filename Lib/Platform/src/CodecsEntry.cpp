// The entry of the companion module PlatformCodecs.so: the table of its codec functions. The
// module is linked with -Bsymbolic, so these are its own definitions, not the forwarders of
// the same names in libPlatform.so.
#include "Companions.h"
#include "Platform/PlatformExport.h"

using namespace platform;

extern "C" PLATFORM_EXPORT const companions::CodecTable* PlatformCodecs_Table() {
  static const companions::CodecTable table{sizeof(companions::CodecTable),
                                            &DecodeImage,
                                            &DecodeImageFile,
                                            &ReadImageSize,
                                            &ReadImageFileSize,
                                            &LastDecodeRanOutOfMemory,
                                            &DecodeTiffSamples,
                                            &DecodeTiffSamples,
                                            &ReadTiffSampleLayout,
                                            &EncodeImage};
  return &table;
}
