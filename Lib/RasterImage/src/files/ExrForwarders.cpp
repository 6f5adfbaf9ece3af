// The OpenEXR reader and writer as the image library has them: the codec and the OpenEXR
// libraries behind it are a module of their own (RasterImageExr.so, Exr.cpp), loaded the first
// time a file needs it, so that programs that never meet an OpenEXR file do not load them. A
// file without the OpenEXR signature is turned down here, before anything is loaded. Without
// the module an OpenEXR file neither reads nor writes.
#include <atomic>
#include <new>

#include "FileSupport.h"
#include "ImageInternals.h"
#include "Platform/Module.h"

namespace {

// The module's table, loaded at the first call that needs it; null when the module is missing
// or of another build, or memory ran out on the way (a later call tries again).
const rasterimage::ExrTable* Exr() {
  static std::atomic<const rasterimage::ExrTable*> loaded{nullptr};
  if (const rasterimage::ExrTable* table = loaded.load(std::memory_order_acquire)) return table;
  try {
    // Any address inside this library leads to its folder.
    void* entry = platform::CompanionEntry(reinterpret_cast<const void*>(&Exr), "RasterImageExr.so",
                                           "RasterImageExr_Table");
    const auto* table = entry ? reinterpret_cast<const rasterimage::ExrTable* (*)()>(entry)() : nullptr;
    if (!table || table->size != sizeof(rasterimage::ExrTable)) return nullptr;
    loaded.store(table, std::memory_order_release);
    return table;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

bool RasterImage::ReadEXR(FILE* file) {
  if (!rasterimage::HasExrSignature(file)) return false;
  const rasterimage::ExrTable* exr = Exr();
  return exr && exr->read(*this, file);
}

bool RasterImage::PreReadEXR(FILE* file) {
  m_Progress = 0;
  if (!rasterimage::HasExrSignature(file)) return false;
  const rasterimage::ExrTable* exr = Exr();
  return exr && exr->preRead(*this, file);
}

bool RasterImage::WriteEXR(FILE* file) {
  const rasterimage::ExrTable* exr = Exr();
  return exr && exr->write(*this, file);
}
