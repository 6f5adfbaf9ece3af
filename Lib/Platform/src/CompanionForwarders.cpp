// The functions of ImageCodec.h and XmlReader.h as libPlatform.so has them: each loads its
// companion module at the first call (see Companions.h) and calls the module's function. A
// module that is missing or does not load makes every call fail as a damaged input would,
// with the loader's reason as the error.
#include "Companions.h"
#include "Platform/Module.h"

#include <atomic>
#include <new>
#include <string>

namespace platform {
namespace {

// The table of a companion module, loaded at the first call that needs it. Null, with the
// reason in *error, when the module is missing or of another build, or memory ran out on the
// way; a later call tries again.
// Whether the calling thread's last load of a module failed because memory ran out.
thread_local bool t_LoadRanOutOfMemory = false;

template <class Table>
const Table* Load(std::atomic<const Table*>& loaded, const char* file, const char* entry, std::string* error) {
  if (const Table* table = loaded.load(std::memory_order_acquire)) return table;
  t_LoadRanOutOfMemory = false;
  try {
    std::string why;
    // Any address inside this library leads to its folder.
    void* address = CompanionEntry(reinterpret_cast<const void*>(&Load<Table>), file, entry, &why);
    const auto* table = address ? reinterpret_cast<const Table* (*)()>(address)() : nullptr;
    if (!table || table->size != sizeof(Table)) {
      if (error) *error = address ? std::string(file) + " is of another build" : why;
      return nullptr;
    }
    loaded.store(table, std::memory_order_release);
    return table;
  } catch (const std::bad_alloc&) {
    t_LoadRanOutOfMemory = true;
    if (error) error->clear();
    return nullptr;
  }
}

std::atomic<const companions::CodecTable*> g_Codecs{nullptr};
std::atomic<const companions::XmlTable*> g_Xml{nullptr};

const companions::CodecTable* Codecs(std::string* error) {
  return Load(g_Codecs, companions::kCodecModule, companions::kCodecEntry, error);
}

const companions::XmlTable* Xml() { return Load(g_Xml, companions::kXmlModule, companions::kXmlEntry, nullptr); }

}  // namespace

bool DecodeImage(const void* data, size_t size, Bitmap& out, ImagePart part, std::string* error, uint64_t maxPixels) {
  const auto* codecs = Codecs(error);
  if (!codecs) {
    out.Clear();
    return false;
  }
  return codecs->decodeImage(data, size, out, part, error, maxPixels);
}

bool DecodeImageFile(std::wstring_view path, Bitmap& out, ImagePart part, std::string* error, uint64_t maxPixels) {
  const auto* codecs = Codecs(error);
  if (!codecs) {
    out.Clear();
    return false;
  }
  return codecs->decodeImageFile(path, out, part, error, maxPixels);
}

bool ReadImageSize(const void* data, size_t size, uint32_t& width, uint32_t& height) {
  const auto* codecs = Codecs(nullptr);
  return codecs && codecs->readImageSize(data, size, width, height);
}

bool ReadImageFileSize(std::wstring_view path, uint32_t& width, uint32_t& height) {
  const auto* codecs = Codecs(nullptr);
  return codecs && codecs->readImageFileSize(path, width, height);
}

// Asks the module only when it is loaded: without it no decode ran (or its load ran out of
// memory).
bool LastDecodeRanOutOfMemory() {
  const auto* codecs = g_Codecs.load(std::memory_order_acquire);
  return codecs ? codecs->lastDecodeRanOutOfMemory() : t_LoadRanOutOfMemory;
}

bool DecodeTiffSamples(const void* data, size_t size, SampleSink& sink, std::string* error, uint64_t maxPixels) {
  const auto* codecs = Codecs(error);
  return codecs && codecs->decodeTiffSamples(data, size, sink, error, maxPixels);
}

bool DecodeTiffSamples(std::FILE* file, SampleSink& sink, std::string* error, uint64_t maxPixels) {
  const auto* codecs = Codecs(error);
  return codecs && codecs->decodeTiffSamplesFile(file, sink, error, maxPixels);
}

bool ReadTiffSampleLayout(std::FILE* file, SampleLayout& layout, std::string* error) {
  const auto* codecs = Codecs(error);
  return codecs && codecs->readTiffSampleLayout(file, layout, error);
}

bool EncodeImage(const Bitmap& bitmap, std::string_view mimeType, std::vector<uint8_t>& out) {
  const auto* codecs = Codecs(nullptr);
  if (!codecs) {
    out.clear();
    return false;
  }
  return codecs->encodeImage(bitmap, mimeType, out);
}

// Without its module no document can be vouched for: it counts as declaring entities, so that
// it is refused.
bool XmlDeclaresEntities(const void* data, size_t size) {
  const auto* xml = Xml();
  return !xml || xml->declaresEntities(data, size);
}

void* NewXmlMemoryReader(const void* data, size_t size, bool* declaresEntities) {
  if (declaresEntities) *declaresEntities = false;
  const auto* xml = Xml();
  return xml ? xml->newMemoryReader(data, size, declaresEntities) : nullptr;
}

}  // namespace platform
