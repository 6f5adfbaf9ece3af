// Memory mappings: anonymous memory and shared file mappings, each followed by a guard page
// wherever it moves, grows or shrinks; the sanitizer's marks on mapped bytes.
#include "Platform/Mapping.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef PLATFORM_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr size_t MiB = size_t{1} << 20;

// The permissions of the region that holds `at` and of the one that starts where it ends
// ("" when none does), from the process's map.
struct Around {
  std::string here, next;
  uintptr_t end = 0;
};

Around RegionsAround(const void* at) {
  struct Region {
    uintptr_t start, end;
    std::string permissions;
  };
  std::vector<Region> regions;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    Region r{};
    char dash = 0;
    std::istringstream fields(line);
    fields >> std::hex >> r.start >> dash >> r.end >> r.permissions;
    regions.push_back(r);
  }
  Around out;
  const uintptr_t a = reinterpret_cast<uintptr_t>(at);
  for (size_t k = 0; k < regions.size(); ++k) {
    if (a < regions[k].start || a >= regions[k].end) continue;
    out.here = regions[k].permissions;
    out.end = regions[k].end;
    if (k + 1 < regions.size() && regions[k + 1].start == out.end) out.next = regions[k + 1].permissions;
  }
  return out;
}

// The mapping of `length` bytes at `data` is readable and writable to its last page and
// followed by a page nothing may touch.
void ExpectGuarded(const uint8_t* data, size_t length) {
  const uint8_t* end = data + platform::MappedLength(length);
  const Around last = RegionsAround(end - 1);
  EXPECT_EQ(last.here.substr(0, 2), "rw");
  EXPECT_EQ(last.end, reinterpret_cast<uintptr_t>(end));
  EXPECT_EQ(last.next, "---p");
}

struct MemoryCase {
  size_t length, alignment, grown, shrunk;
};

class MemoryMappingTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryMappingTest, ZeroFilledGuardedAndAlignedAsAsked) {
  const MemoryCase c = GetParam();
  uint8_t* data = platform::MapMemory(c.length, c.alignment);
  ASSERT_NE(data, nullptr);
  if (c.alignment) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % c.alignment, 0u);
  }
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[c.length - 1], 0);
  ExpectGuarded(data, c.length);
  std::memset(data, 0x5B, c.length);
  platform::Unmap(data, c.length);
  EXPECT_EQ(RegionsAround(data).here, "");
}

// Growth moves the pages (the bytes stay, new ones are zero) onto an aligned range with its own
// guard; shrinking stays in place, the guard right after the new end.
TEST_P(MemoryMappingTest, GrowingAndShrinkingKeepBytesAndGuard) {
  const MemoryCase c = GetParam();
  uint8_t* data = platform::MapMemory(c.length, c.alignment);
  ASSERT_NE(data, nullptr);
  for (size_t i = 0; i < c.length; ++i) data[i] = uint8_t(i * 7);
  uint8_t* grown = platform::Remap(data, c.length, c.grown, c.alignment);
  ASSERT_NE(grown, nullptr);
  if (c.alignment) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % c.alignment, 0u);
  }
  for (size_t i = 0; i < c.length; i += 997) ASSERT_EQ(grown[i], uint8_t(i * 7)) << i;
  EXPECT_EQ(grown[c.length], 0);
  EXPECT_EQ(grown[c.grown - 1], 0);
  ExpectGuarded(grown, c.grown);
  if (grown != data) {
    EXPECT_EQ(RegionsAround(data + platform::MappedLength(c.length)).here, "") << "the old guard page is left behind";
  }
  uint8_t* shrunk = platform::Remap(grown, c.grown, c.shrunk, c.alignment);
  ASSERT_EQ(shrunk, grown);
  ExpectGuarded(shrunk, c.shrunk);
  for (size_t i = 0; i < c.shrunk && i < c.length; i += 991) ASSERT_EQ(shrunk[i], uint8_t(i * 7)) << i;
  EXPECT_EQ(RegionsAround(shrunk + platform::MappedLength(c.shrunk) + platform::PageSize()).here, "");
  platform::Unmap(shrunk, c.shrunk);
}

INSTANTIATE_TEST_SUITE_P(Mappings, MemoryMappingTest,
                         ::testing::Values(MemoryCase{1, 0, 5000, 2}, MemoryCase{4096, 0, 4097, 4096},
                                           MemoryCase{MiB + 3, 0, 3 * MiB, MiB / 2},
                                           MemoryCase{4 * MiB, 2 * MiB, 10 * MiB, 6 * MiB + 1}));

TEST(MappingTest, DiscardedMemoryReadsZero) {
  const size_t length = 64 * 4096;
  uint8_t* data = platform::MapMemory(length);
  ASSERT_NE(data, nullptr);
  std::memset(data, 0xC3, length);
  ASSERT_TRUE(platform::DiscardPages(data + 4096, 8 * 4096));
  EXPECT_EQ(data[4095], 0xC3);
  EXPECT_EQ(data[4096], 0);
  EXPECT_EQ(data[9 * 4096 - 1], 0);
  EXPECT_EQ(data[9 * 4096], 0xC3);
  platform::PrepareForWriting(data, length);
  data[length - 1] = 1;
  platform::Unmap(data, length);
}

// A file mapping shows the file's bytes, its writes reach the file, and it follows the file
// when it grows and shrinks, guarded all the while.
TEST(MappingTest, FileMappingsSeeTheFileAndStayGuarded) {
  std::string path = (std::filesystem::temp_directory_path() / "mapping-XXXXXX").string();
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  unlink(path.c_str());
  const size_t small = 10000, large = 3 * MiB + 5;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(large)), 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "tail", 4, static_cast<off_t>(large - 4)), 4);

  uint8_t* map = platform::MapFileShared(fd, small);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(std::memcmp(map, "head", 4), 0);
  ExpectGuarded(map, small);
  std::memcpy(map + 100, "mid", 3);
  ASSERT_TRUE(platform::SyncToFile(map, small));
  char back[3] = {};
  ASSERT_EQ(pread(fd, back, 3, 100), 3);
  EXPECT_EQ(std::memcmp(back, "mid", 3), 0);

  uint8_t* grown = platform::Remap(map, small, large);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown + large - 4, "tail", 4), 0);
  EXPECT_EQ(std::memcmp(grown + 100, "mid", 3), 0);
  ExpectGuarded(grown, large);
  ASSERT_TRUE(platform::DiscardPages(grown, large));
  EXPECT_EQ(std::memcmp(grown + 100, "mid", 3), 0) << "a file mapping reads the file again";

  uint8_t* shrunk = platform::Remap(grown, large, small);
  ASSERT_EQ(shrunk, grown);
  ExpectGuarded(shrunk, small);
  platform::Unmap(shrunk, small);
  close(fd);
}

TEST(MappingTest, ImpossibleRequestsFail) {
  EXPECT_EQ(platform::MapMemory(0), nullptr);
  EXPECT_EQ(platform::MapMemory(SIZE_MAX - 100), nullptr);
  EXPECT_EQ(platform::MapFileShared(-1, 4096), nullptr);
  uint8_t* data = platform::MapMemory(4096);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(platform::Remap(data, 4096, SIZE_MAX / 2), nullptr);
  data[0] = 9;  // unchanged by the failed remap
  ExpectGuarded(data, 4096);
  platform::Unmap(data, 4096);
}

// The marks as a block sets them: the bytes from an unaligned boundary to the end of the
// mapping poisoned, the boundary moved up and down again; exact to the byte, also where a large
// stretch is cleared (its shadow pages are given back rather than written).
TEST(MappingTest, PoisonMarksFollowTheBoundaryExactly) {
#ifndef PLATFORM_ADDRESS_SANITIZER
  GTEST_SKIP() << "needs AddressSanitizer";
#else
  const size_t length = 24 * MiB;
  uint8_t* data = platform::MapMemory(length);
  ASSERT_NE(data, nullptr);
  auto boundaryIs = [&](size_t at) {
    EXPECT_EQ(__asan_region_is_poisoned(data, at), nullptr) << at;
    EXPECT_TRUE(__asan_address_is_poisoned(data + at)) << at;
    EXPECT_TRUE(__asan_address_is_poisoned(data + length - 1)) << at;
  };
  platform::PoisonBytes(data + 5, length - 5);
  boundaryIs(5);
  platform::UnpoisonBytes(data + 5, 100);
  boundaryIs(105);
  platform::UnpoisonBytes(data + 105, 20 * MiB - 100);
  boundaryIs(20 * MiB + 5);
  platform::PoisonBytes(data + 3 * MiB + 1, 17 * MiB + 4);
  boundaryIs(3 * MiB + 1);
  platform::UnpoisonBytes(data + 3 * MiB + 1, length - 3 * MiB - 1);
  EXPECT_EQ(__asan_region_is_poisoned(data, length), nullptr);
  platform::Unmap(data, length);
#endif
}

}  // namespace
