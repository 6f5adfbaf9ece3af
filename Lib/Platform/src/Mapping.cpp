#include "Platform/Mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifdef PLATFORM_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older systems refuse it and pages fault as before
#endif

namespace platform {

namespace {

// Address space of `span` bytes that nothing may touch, starting on a multiple of
// `alignment` (at least a page; mapped longer, the ends beside the boundary given back).
// Mappings are placed over its start; what stays of it is their guard page.
uint8_t* Reserve(size_t span, size_t alignment) {
  const size_t page = PageSize();
  if (alignment < page) alignment = page;
  const size_t extra = alignment - page;
  if (span > SIZE_MAX - extra) return nullptr;
  void* map = mmap(nullptr, span + extra, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(map);
  const uintptr_t aligned = (start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
  const uintptr_t end = start + span + extra;
  if (aligned > start) munmap(map, aligned - start);
  if (end > aligned + span) munmap(reinterpret_cast<void*>(aligned + span), end - aligned - span);
  return reinterpret_cast<uint8_t*>(aligned);
}

// Maps `mapped` bytes (whole pages) at the start of a reservation of its own followed by the
// guard page: anonymous memory when fd < 0, else the file's first bytes, shared.
uint8_t* MapGuarded(size_t length, size_t alignment, int fd) {
  if (length == 0) return nullptr;
  const size_t page = PageSize();
  const size_t mapped = MappedLength(length);
  if (mapped < length || mapped > SIZE_MAX - page) return nullptr;
  uint8_t* at = Reserve(mapped + page, alignment);
  if (!at) return nullptr;
  const int kind = fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED;
  if (mmap(at, mapped, PROT_READ | PROT_WRITE, kind | MAP_FIXED, fd, 0) == MAP_FAILED) {
    munmap(at, mapped + page);
    return nullptr;
  }
  return at;
}

}  // namespace

size_t PageSize() {
  static const size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return page;
}

size_t MappedLength(size_t length) {
  const size_t page = PageSize();
  if (length > SIZE_MAX - (page - 1)) return SIZE_MAX / page * page;
  return (length + page - 1) / page * page;
}

uint8_t* MapMemory(size_t length, size_t alignment) { return MapGuarded(length, alignment, -1); }

uint8_t* MapFileShared(int fd, size_t length, size_t alignment) {
  return fd < 0 ? nullptr : MapGuarded(length, alignment, fd);
}

uint8_t* Remap(uint8_t* data, size_t length, size_t newLength, size_t alignment) {
  if (!data || newLength == 0) return nullptr;
  const size_t page = PageSize();
  const size_t oldMapped = MappedLength(length);
  const size_t newMapped = MappedLength(newLength);
  if (newMapped == oldMapped) return data;
  if (newMapped < oldMapped) {
    // The new guard goes over the first page given up before anything is unmapped, so the
    // addresses after the mapping are never free for another mapping to land on.
    if (mmap(data + newMapped, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) ==
        MAP_FAILED)
      return nullptr;
    munmap(data + newMapped + page, oldMapped - newMapped);  // the rest and the old guard
    return data;
  }
  if (newMapped > SIZE_MAX - page) return nullptr;
  // Growth moves the pages onto a reservation of their own, whose last page stays the guard.
  uint8_t* target = Reserve(newMapped + page, alignment);
  if (!target) return nullptr;
  void* moved = mremap(data, oldMapped, newMapped, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  if (moved == MAP_FAILED) {
    munmap(target, newMapped + page);
    return nullptr;
  }
  munmap(data + oldMapped, page);  // the old guard
  return static_cast<uint8_t*>(moved);
}

void Unmap(uint8_t* data, size_t length) {
  if (data) munmap(data, MappedLength(length) + PageSize());
}

void AdviseHugePages(uint8_t* at, size_t length) {
  if (at && length) madvise(at, length, MADV_HUGEPAGE);
}

bool DiscardPages(uint8_t* at, size_t length) { return length == 0 || madvise(at, length, MADV_DONTNEED) == 0; }

void PrepareForWriting(uint8_t* at, size_t length) {
  if (at && length) madvise(at, length, MADV_POPULATE_WRITE);
}

bool SyncToFile(uint8_t* at, size_t length) { return length == 0 || msync(at, length, MS_SYNC) == 0; }

void PoisonBytes(const void* at, size_t length) {
#ifdef PLATFORM_ADDRESS_SANITIZER
  if (at && length) __asan_poison_memory_region(at, length);
#else
  (void)at;
  (void)length;
#endif
}

void UnpoisonBytes(const void* at, size_t length) {
#ifdef PLATFORM_ADDRESS_SANITIZER
  if (!at || !length) return;
  // Usable bytes have zero shadow. The sanitizer writes those zeros, which keeps the shadow's
  // pages in memory: an eighth of every large stretch cleared. Whole pages of shadow are given
  // back to the system instead (they read as zero again), as the sanitizer does for memory it
  // unmaps itself; only the ends are written.
  size_t scale = 0, offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  const uintptr_t page = PageSize();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at), end = begin + length;
  const uintptr_t granule = uintptr_t{1} << scale;
  const uintptr_t shadowBegin = ((begin + granule - 1) >> scale) + offset;
  const uintptr_t shadowEnd = (end >> scale) + offset;
  const uintptr_t first = (shadowBegin + page - 1) / page * page, last = shadowEnd / page * page;
  if (last <= first + 4 * page) {
    __asan_unpoison_memory_region(at, length);
    return;
  }
  const uintptr_t middleBegin = (first - offset) << scale, middleEnd = (last - offset) << scale;
  if (middleBegin > begin) __asan_unpoison_memory_region(at, middleBegin - begin);
  if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0)
    __asan_unpoison_memory_region(reinterpret_cast<void*>(middleBegin), middleEnd - middleBegin);
  if (end > middleEnd) __asan_unpoison_memory_region(reinterpret_cast<void*>(middleEnd), end - middleEnd);
#else
  (void)at;
  (void)length;
#endif
}

}  // namespace platform
