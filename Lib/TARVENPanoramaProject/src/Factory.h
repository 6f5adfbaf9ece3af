#pragma once
// The factory rule of the library's classes: count 0 gives null, 1 one object, more an array
// made by new[] (its element count heads the block; destroyed with delete[]). A block above
// 4 GiB - 1 bytes, exhausted memory or a failing constructor give null.
#include <cstddef>
#include <cstdint>
#include <new>

namespace tarven_panorama {

template <class T>
T* MakeObjects(uint32_t count) {
  if (count == 0) return nullptr;
  try {
    if (count == 1) return new (std::nothrow) T();
    constexpr uint64_t kHead = alignof(T) > sizeof(size_t) ? alignof(T) : sizeof(size_t);
    if (uint64_t(count) * sizeof(T) + kHead > UINT32_MAX) return nullptr;
    return new (std::nothrow) T[count];
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tarven_panorama
