// Reads and writes past the end of a block: AddressSanitizer reports one byte too far in every
// kind of storage (heap, a mapping of its own, a swap file's mapping, a shared one), also after
// the block grew, moved or shrank; in every build a run past the end of a mapping stops at the
// guard page right behind it.
#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Mapping.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>


namespace {

constexpr int64_t MiB = int64_t{1} << 20;

// A block in one of the states whose storage the marks and the guard must follow. The block
// is reached through `bytes` (EnterAccess held for swapped ones).
struct Made {
  std::unique_ptr<MemBlockDesc> block = std::make_unique<MemBlockDesc>();
  std::unique_ptr<MemBlockDesc> source;  // what a duplicate shares
  bool accessed = false;
  uint8_t* Bytes() const { return block->m_pData; }
  ~Made() {
    if (accessed) block->LeaveAccess();
  }
};

struct Case {
  const char* name;
  bool mapping;  // the bytes are a mapping (else heap memory)
  std::function<void(Made&)> make;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void Enter(Made& m) {
  ASSERT_TRUE(m.block->EnterAccess());
  m.accessed = true;
}

void AppendChunks(MemBlockDesc& block, int64_t chunk, int count) {
  const std::vector<uint8_t> bytes(static_cast<size_t>(chunk), 0x3C);
  for (int i = 0; i < count; ++i) ASSERT_TRUE(block.Add(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

const Case kCases[] = {
    {"HeapGrownByAppends", false, [](Made& m) { AppendChunks(*m.block, 100, 7); }},
    {"Mapping", true, [](Made& m) { ASSERT_TRUE(m.block->Create(MiB + 1, true)); }},
    {"HugePageMapping", true, [](Made& m) { ASSERT_TRUE(m.block->Create(5 * MiB + 3, true)); }},
    {"MappingGrownAndMoved", true, [](Made& m) {
       ASSERT_TRUE(m.block->Create(MiB, true));
       AppendChunks(*m.block, 300 * 1024 + 5, 14);
     }},
    {"MappingShrunk", true, [](Made& m) {
       ASSERT_TRUE(m.block->Create(9 * MiB, true));
       std::memset(m.block->m_pData, 0x77, static_cast<size_t>(m.block->m_Size));
       ASSERT_TRUE(m.block->ReSize(2 * MiB + 5));
     }},
    {"HeapFromShrunkMapping", false, [](Made& m) {
       ASSERT_TRUE(m.block->Create(3 * MiB, true));
       ASSERT_TRUE(m.block->ReSize(4000));
       ASSERT_TRUE(m.block->ReSize(3001));
     }},
    {"SwapFile", true, [](Made& m) {
       ASSERT_TRUE(m.block->Swap(0));
       ASSERT_TRUE(m.block->Create(3 * MiB + 7, true));
       Enter(m);
     }},
    {"SwapFileGrown", true, [](Made& m) {
       ASSERT_TRUE(m.block->Swap(0));
       AppendChunks(*m.block, 200 * 1024 + 1, 9);
       Enter(m);
     }},
    {"SwapFileShrunk", true, [](Made& m) {
       ASSERT_TRUE(m.block->Swap(0));
       ASSERT_TRUE(m.block->Create(8 * MiB, true));
       ASSERT_TRUE(m.block->ReSize(MiB + 9));
       Enter(m);
     }},
    {"SharedSwapFile", true, [](Made& m) {
       m.source = std::make_unique<MemBlockDesc>();
       ASSERT_TRUE(m.source->Swap(0));
       ASSERT_TRUE(m.source->Create(2 * MiB + 11, true));
       ASSERT_TRUE(m.source->PointerDuplicate(m.block.get()));
       Enter(m);
     }},
};

class OverrunTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GetParam().make(m_Made));
    ASSERT_NE(m_Made.Bytes(), nullptr);
    ASSERT_GT(m_Made.block->m_Size, 0);
  }
  Made m_Made;
};

// The block's bytes are all usable, up to the last one.
TEST_P(OverrunTest, EveryByteOfTheBlockIsUsable) {
  uint8_t* bytes = m_Made.Bytes();
  const size_t size = static_cast<size_t>(m_Made.block->m_Size);
  std::memset(bytes, 0xA5, size);
  EXPECT_EQ(bytes[0], 0xA5);
  EXPECT_EQ(bytes[size - 1], 0xA5);
}

// One byte past the end, read or written, is the sanitizer's report.
TEST_P(OverrunTest, OneBytePastTheEndIsReported) {
#ifndef PLATFORM_ADDRESS_SANITIZER
  GTEST_SKIP() << "needs AddressSanitizer";
#else
  volatile uint8_t* bytes = m_Made.Bytes();
  const int64_t size = m_Made.block->m_Size;
  EXPECT_DEATH(bytes[size] = 1, "AddressSanitizer: use-after-poison.*WRITE of size 1");
  EXPECT_DEATH((void)bytes[size], "AddressSanitizer: use-after-poison.*READ of size 1");
#endif
}

// The regions of the process's address space: start, end, permissions.
struct Region {
  uintptr_t start = 0, end = 0;
  std::string permissions;
};

std::vector<Region> Regions() {
  std::vector<Region> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    Region r;
    char dash = 0;
    std::istringstream fields(line);
    fields >> std::hex >> r.start >> dash >> r.end >> r.permissions;
    out.push_back(r);
  }
  return out;
}

// Where the mapping that holds `at` ends, and the permissions of what follows it ("" when
// nothing does).
void MappingEnd(const void* at, uintptr_t& end, std::string& next) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(at);
  end = 0;
  next.clear();
  const std::vector<Region> regions = Regions();
  for (size_t k = 0; k < regions.size(); ++k) {
    if (a < regions[k].start || a >= regions[k].end) continue;
    end = regions[k].end;
    if (k + 1 < regions.size() && regions[k + 1].start == end) next = regions[k + 1].permissions;
  }
}

// The blocks whose bytes are a mapping.
class GuardTest : public OverrunTest {};

std::vector<Case> MappingCases() {
  std::vector<Case> out;
  for (const Case& c : kCases)
    if (c.mapping) out.push_back(c);
  return out;
}

TEST_P(GuardTest, AGuardPageFollowsTheMapping) {
  uintptr_t end = 0;
  std::string next;
  MappingEnd(m_Made.Bytes(), end, next);
  ASSERT_NE(end, 0u);
  // The mapping holds the block (and room to grow: up to as much again, rounded to a huge
  // page), and nothing may touch the page after it.
  const uintptr_t size = uintptr_t(m_Made.block->m_Size);
  const uintptr_t last = reinterpret_cast<uintptr_t>(m_Made.Bytes()) + size;
  EXPECT_GE(end, last);
  EXPECT_LE(end - last, size + uintptr_t(2 * MiB));
  EXPECT_EQ(next, "---p");
}

// A run of writes past the end that no sanitizer checks (the sanitizer's report comes first
// otherwise) faults on the page right after the mapping.
uintptr_t g_MappingEnd = 0;

void OnFault(int, siginfo_t* info, void*) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const char* text = at >= g_MappingEnd && at < g_MappingEnd + 4096 ? "stopped by the guard page\n"
                                                                     : "stopped elsewhere\n";
  if (write(2, text, std::strlen(text)) < 0) _exit(8);
  _exit(7);
}

__attribute__((no_sanitize("address"))) void RunPastTheEnd(uint8_t* from) {
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
  for (volatile uint8_t* p = from;; p += 512) *p = 0xEE;
}

TEST_P(GuardTest, ARunPastTheEndStopsAtTheGuardPage) {
  std::string next;
  MappingEnd(m_Made.Bytes(), g_MappingEnd, next);
  ASSERT_NE(g_MappingEnd, 0u);
  EXPECT_EXIT(RunPastTheEnd(m_Made.Bytes() + m_Made.block->m_Size), ::testing::ExitedWithCode(7),
              "stopped by the guard page");
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Storage, OverrunTest, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Storage, GuardTest, ::testing::ValuesIn(MappingCases()), CaseName);

}  // namespace
