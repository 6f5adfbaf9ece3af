#pragma once
// Memory mappings: anonymous memory and shared mappings of files, for storage that grows and
// shrinks without copying its bytes.
//
// Every mapping made here is followed by a guard page: one page that nothing may touch
// (PROT_NONE). A run of reads or writes past the end of the mapping faults at once instead of
// reaching whatever lies beyond, in every build. The guard follows the mapping when it moves,
// grows or shrinks. A mapping covers whole pages: `length` is what its user asked for,
// `MappedLength(length)` the bytes before the guard page.
//
// Under AddressSanitizer the bytes of a mapping are all usable to the sanitizer when it is
// made; its user marks the bytes it does not hold (PoisonBytes) so that a touch there is
// reported as one past the end of heap memory would be, and clears the marks before the
// mapping is remapped or given back (the sanitizer does not follow mappings that move).
//
// Not thread-safe for one mapping: its user serialises the calls.
#include "Platform/PlatformExport.h"

#include <cstddef>
#include <cstdint>

// Defined in translation units built with AddressSanitizer (gcc and clang spell it apart).
#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_ADDRESS_SANITIZER 1
#endif
#endif

namespace platform {

// The size of a memory page.
PLATFORM_EXPORT size_t PageSize();

// `length` rounded up to whole pages: the bytes of a mapping of `length` bytes.
PLATFORM_EXPORT size_t MappedLength(size_t length);

// Anonymous private memory of `length` bytes (more than 0), zero when new, starting on a
// multiple of `alignment` (a power of two; 0 or anything up to a page means a page). Null when
// the address space or the memory cannot be had.
PLATFORM_EXPORT uint8_t* MapMemory(size_t length, size_t alignment = 0);

// Bytes [0, length) of the file `fd` (open for reading and writing) mapped shared: writes
// reach the file. The file must hold them (pages past its end fault). Aligned as MapMemory.
// Null on failure.
PLATFORM_EXPORT uint8_t* MapFileShared(int fd, size_t length, size_t alignment = 0);

// Changes the length of a mapping of either kind from `length` to `newLength` (more than 0),
// keeping the bytes both lengths hold; grown bytes of memory are zero, those of a file are the
// file's. A mapping that grows moves onto a new range (a multiple of `alignment`): the kernel
// moves its pages, it never copies the bytes. One that shrinks stays where it is. The new
// address, or null on failure with the mapping unchanged.
PLATFORM_EXPORT uint8_t* Remap(uint8_t* data, size_t length, size_t newLength, size_t alignment = 0);

// Gives back a mapping of `length` bytes and its guard page.
PLATFORM_EXPORT void Unmap(uint8_t* data, size_t length);

// Asks for huge pages in a stretch of anonymous memory (a hint; advising only a part of a
// mapping splits it into regions that Remap cannot move as one).
PLATFORM_EXPORT void AdviseHugePages(uint8_t* at, size_t length);

// Lets go of the pages of a stretch of a mapping: memory reads as zero afterwards, a file
// mapping reads the file again. False when the system refused (nothing changed then).
PLATFORM_EXPORT bool DiscardPages(uint8_t* at, size_t length);

// Makes the pages of a stretch present and writable ahead of use (a hint: pages fault in
// later as usual where the system does not do it).
PLATFORM_EXPORT void PrepareForWriting(uint8_t* at, size_t length);

// Writes the changed pages of a stretch of a file mapping to the file and waits for it.
PLATFORM_EXPORT bool SyncToFile(uint8_t* at, size_t length);

// AddressSanitizer's marks on bytes the caller owns: poisoned bytes must not be touched (the
// sanitizer reports a touch); unpoisoned ones are usable. Nothing in builds without the
// sanitizer.
PLATFORM_EXPORT void PoisonBytes(const void* at, size_t length);
PLATFORM_EXPORT void UnpoisonBytes(const void* at, size_t length);

}  // namespace platform
