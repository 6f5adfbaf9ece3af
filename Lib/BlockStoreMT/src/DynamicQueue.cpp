/*
 * Keeps a first-in, first-out run of bytes in one heap buffer used as a ring: the content starts
 * at m_Head, runs for m_Length bytes and may wrap past the buffer's end. Push appends at the tail
 * and is where a full ring is enlarged; Pop takes bytes from the head, reading them through GetAt,
 * which also serves copying. Popping keeps the buffer for reuse, and Delete returns the queue to
 * its unallocated state.
 */
#include "BlockStoreMT/DynamicQueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// A queue never grows beyond this: far more than any caller queues, and small enough that a
// runaway producer fails cleanly instead of exhausting memory.
constexpr int64_t kMaxQueueBytes = int64_t{1} << 40;

}  // namespace

DynamicQueue::DynamicQueue() : m_pBuffer(nullptr), m_Capacity(0), m_Head(0), m_Length(0) {}

DynamicQueue::DynamicQueue(const DynamicQueue& other) : DynamicQueue() { *this = other; }

DynamicQueue& DynamicQueue::operator=(const DynamicQueue& other) {
  if (&other == this) return *this;
  // The old content goes first, so a failed allocation leaves this queue empty, not unchanged.
  Delete();
  if (other.m_Length == 0) return *this;
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(other.m_Length)));
  if (!buffer) return *this;
  m_pBuffer = buffer;
  m_Capacity = other.m_Length;
  // Copy in at most two runs of at most 2^31 bytes each through GetAt's logic.
  int64_t done = 0;
  while (done < other.m_Length) {
    const int64_t piece = std::min<int64_t>(other.m_Length - done, 0x40000000);
    other.GetAt(buffer + done, done, static_cast<uint32_t>(piece));
    done += piece;
  }
  m_Length = other.m_Length;
  return *this;
}

DynamicQueue::~DynamicQueue() { std::free(m_pBuffer); }

bool DynamicQueue::Push(const void* data, uint32_t n) {
  // Returning here also keeps the modulo below from dividing by a zero capacity on a fresh queue.
  if (n == 0) return true;
  const int64_t needed = m_Length + n;
  if (needed > kMaxQueueBytes) return false;
  if (needed > m_Capacity) {
    // Doubling keeps repeated small pushes cheap: a full 256-byte ring that needs 300 bytes gets
    // 512.
    int64_t capacity = std::max<int64_t>({needed, m_Capacity * 2, 256});
    capacity = std::min(capacity, kMaxQueueBytes);
    auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
    if (!buffer) return false;
    // Unwrap the ring into the new buffer.
    const int64_t firstRun = std::min(m_Length, m_Capacity - m_Head);
    // With capacity 256, head 200 and length 100, 56 bytes come from the end of the old buffer and
    // 44 from its start.
    if (firstRun > 0) std::memcpy(buffer, m_pBuffer + m_Head, static_cast<size_t>(firstRun));
    if (m_Length > firstRun)
      std::memcpy(buffer + firstRun, m_pBuffer, static_cast<size_t>(m_Length - firstRun));
    std::free(m_pBuffer);
    m_pBuffer = buffer;
    m_Capacity = capacity;
    m_Head = 0;
  }
  int64_t tail = (m_Head + m_Length) % m_Capacity;
  const int64_t firstRun = std::min<int64_t>(n, m_Capacity - tail);
  const auto* src = static_cast<const uint8_t*>(data);
  // Null data appends n zero bytes.
  if (src) {
    std::memcpy(m_pBuffer + tail, src, static_cast<size_t>(firstRun));
    std::memcpy(m_pBuffer, src + firstRun, static_cast<size_t>(n - firstRun));
  } else {
    std::memset(m_pBuffer + tail, 0, static_cast<size_t>(firstRun));
    std::memset(m_pBuffer, 0, static_cast<size_t>(n - firstRun));
  }
  m_Length = needed;
  return true;
}

bool DynamicQueue::GetAt(void* data, int64_t offset, uint32_t n) const {
  // Subtracting, rather than adding offset and n, cannot overflow once offset is known to be
  // within the length.
  if (offset < 0 || offset > m_Length || n > m_Length - offset) return false;
  if (n == 0) return true;
  if (!data) return false;
  const int64_t start = (m_Head + offset) % m_Capacity;
  const int64_t firstRun = std::min<int64_t>(n, m_Capacity - start);
  auto* dst = static_cast<uint8_t*>(data);
  std::memcpy(dst, m_pBuffer + start, static_cast<size_t>(firstRun));
  std::memcpy(dst + firstRun, m_pBuffer, static_cast<size_t>(n - firstRun));
  return true;
}

bool DynamicQueue::Pop(void* data, uint32_t n) {
  // A zero-byte pop succeeds only while the queue holds something.
  if (n > m_Length || (m_Length == 0 && n == 0)) return false;
  // Null data discards the bytes unread.
  if (data && !GetAt(data, 0, n)) return false;
  m_Length -= n;
  m_Head = m_Length == 0 ? 0 : (m_Head + n) % m_Capacity;
  return true;
}

int64_t DynamicQueue::GetLength() const { return m_Length; }

void DynamicQueue::Delete() {
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
  m_Capacity = 0;
  m_Head = 0;
  m_Length = 0;
}
