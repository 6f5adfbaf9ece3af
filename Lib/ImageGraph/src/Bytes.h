#pragma once
// Internal helpers of the readers: checked reads, views of a block's bytes, the nesting limit.
#include <cstdint>

#include "BlockStoreMT/MemBlockDesc.h"

namespace imagegraph {

// Bytes of the block at and behind position (0 when position lies outside).
inline int64_t Remaining(const MemBlockDesc& block, int64_t position) {
  return position >= 0 && position <= block.m_Size ? block.m_Size - position : 0;
}

// Typed reads that tell whether the block held the value.
template <class T>
bool ReadValue(const MemBlockDesc& block, int64_t& position, T& value) {
  const int64_t before = position;
  const T read = block.Read(position, T{});
  if (position == before) return false;
  value = read;
  return true;
}

// A descriptor that looks at n bytes of a block without copying them. The parent's bytes
// must be addressable (see AccessBracket) and stay in place while the view lives.
class BlockView : public MemBlockDesc {
 public:
  BlockView(const MemBlockDesc& parent, int64_t position, int64_t n) {
    m_pData = n > 0 ? parent.m_pData + position : nullptr;
    m_Size = n > 0 ? n : 0;
  }
};

// Makes a block's bytes addressable at m_pData for the bracket's life: a swapped block is
// mapped (and held for this thread); a block in memory, and a view, is left as it is, so
// nested readers do not pile up locks. Ok() is false when the bytes cannot be had.
class AccessBracket {
 public:
  explicit AccessBracket(MemBlockDesc& block)
      : m_Block(block), m_Entered(!block.m_pData && block.m_Size > 0), m_Ok(!m_Entered || block.EnterAccess()) {}
  ~AccessBracket() {
    if (m_Entered) m_Block.LeaveAccess();
  }
  AccessBracket(const AccessBracket&) = delete;
  AccessBracket& operator=(const AccessBracket&) = delete;
  bool Ok() const { return m_Ok && (m_Block.m_pData != nullptr || m_Block.m_Size == 0); }

 private:
  MemBlockDesc& m_Block;
  bool m_Entered;
  bool m_Ok;
};

// Counts how deeply graphs and lists are being read inside one another on this thread.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  // False once the nesting limit is passed: the caller reads nothing at this level.
  bool Ok() const { return m_Ok; }

 private:
  bool m_Ok;
};

}  // namespace imagegraph

namespace imagegraph {

// printf to standard output in the "C" numeric rules (listings of the values).
void Out(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace imagegraph
