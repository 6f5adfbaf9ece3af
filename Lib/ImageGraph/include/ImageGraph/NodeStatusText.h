#pragma once
// NodeStatusText: status texts that a node composes while it runs ("12 files found", a path
// being written). A node's m_Status may be read by another thread at any moment, so the text
// it points at must stay valid for the node's life: the node owns a NodeStatusText member and
// points m_Status at what Set returns. Each Set writes into the next of a few fixed buffers,
// so a reader that has just loaded the previous pointer still reads that whole text.
// Texts are cut to 255 characters.
#include <atomic>
#include <cstddef>
#include <cwchar>
#include <string_view>

class NodeStatusText {
 public:
  static constexpr size_t kChars = 256;
  static constexpr size_t kBuffers = 4;

  NodeStatusText() = default;
  NodeStatusText(const NodeStatusText&) = delete;
  NodeStatusText& operator=(const NodeStatusText&) = delete;

  // Copies text (at most kChars - 1 characters) into the next buffer; returns that buffer.
  const wchar_t* Set(std::wstring_view text) {
    const unsigned slot = (m_Next.fetch_add(1, std::memory_order_relaxed) + 1) % kBuffers;
    wchar_t* buffer = m_Buffers[slot];
    const size_t n = text.size() < kChars ? text.size() : kChars - 1;
    if (n) std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
    return buffer;
  }

 private:
  wchar_t m_Buffers[kBuffers][kChars] = {};
  std::atomic<unsigned> m_Next{0};
};
