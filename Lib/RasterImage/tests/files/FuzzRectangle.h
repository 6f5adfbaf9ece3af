#pragma once
// The rectangle an image fuzz input asks for. Its last eight bytes (the readers see them as
// part of the file: bytes after a picture's data are never read) give the left and top edges
// and the width and height, as little-endian u16 values taken modulo the picture's size plus
// three: rectangles inside the picture, across its right and bottom edges, beyond them and
// empty all come up, over the whole of a large picture.
#include <cstddef>
#include <cstdint>

namespace fuzzrect {

struct Rectangle {
  uint32_t x0, y0, x1, y1;  // x1 and y1 exclusive, as the readers take them
};

inline Rectangle FromInput(const uint8_t* data, size_t size, uint32_t width, uint32_t height) {
  uint32_t v[4] = {1, 2, 8, 5};  // inputs shorter than eight bytes: the rectangle (1, 2, 9, 7)
  if (size >= 8) {
    const uint8_t* tail = data + size - 8;
    for (int k = 0; k < 4; ++k) v[k] = uint32_t(tail[2 * k]) | uint32_t(tail[2 * k + 1]) << 8;
  }
  auto within = [](uint32_t value, uint32_t extent) { return uint32_t(value % (uint64_t(extent) + 3)); };
  const uint32_t x0 = within(v[0], width), y0 = within(v[1], height);
  return {x0, y0, x0 + within(v[2], width), y0 + within(v[3], height)};
}

}  // namespace fuzzrect
