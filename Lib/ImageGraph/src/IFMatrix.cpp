// The matrix of doubles that keeps the bounding block of its nonzero values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Bytes.h"
#include "Convert.h"
#include "ImageGraph/IFList.h"

namespace {

// Stores a matrix of doubles as one row-major block placed at (xmin, ymin), with coordinates
// outside it reading as zero. Set grows the block to reach a new nonzero value and trims it when a
// zero is stored inside; Read trims what it loads in the same way. The block pointer may be null
// while the bounds are still set, and Get and Save treat that state as a single 1.0 at the block's
// first position. Coordinates are 32-bit, so bounds are computed in 64 bits and narrowed only once
// they are known to fit.
constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();

double* NewValues(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0 || w > kMaxExtent || h > kMaxExtent) return nullptr;
  // Two extents below 2^31 multiply to less than 2^62, so the product fits; the byte count may
  // not, hence the division in the next test.
  const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  if (n > SIZE_MAX / sizeof(double)) return nullptr;
  // Zeroed memory matters: Set copies only the old rows into a grown block and relies on the gaps
  // reading as 0.0.
  return static_cast<double*>(std::calloc(static_cast<size_t>(n), sizeof(double)));
}

// Negative zero counts as zero and is trimmed; NaN does not, so it keeps its place in the block.
bool IsZero(double v) { return v == 0.0; }

}  // namespace

IFMatrix::IFMatrix() : IFData(DataType::Matrix, L"Matrix"), xmin(0), width(0), ymin(0), height(0), values(nullptr) {}

IFMatrix::~IFMatrix() { Reset(); }

bool IFMatrix::Reset() {
  std::free(values);
  values = nullptr;
  xmin = width = ymin = height = 0;
  return true;
}

double IFMatrix::Get(int32_t x, int32_t y) {
  if (!values) return x == xmin && y == ymin ? 1.0 : 0.0;
  // The difference of two 32-bit coordinates can exceed 32 bits, so it is taken in 64.
  const int64_t dx = int64_t{x} - xmin, dy = int64_t{y} - ymin;
  if (dx < 0 || dy < 0 || dx >= width || dy >= height) return 0.0;
  return values[dy * width + dx];
}

double IFMatrix::GetSum() {
  if (!values) return 0.0;
  double sum = 0.0;
  const int64_t n = int64_t{width} * height;
  for (int64_t i = 0; i < n; ++i) sum += values[i];
  return sum;
}

int32_t IFMatrix::GetXMin() { return xmin; }
// The maximum is inclusive: xmin 2 and width 3 give 4. With width 0 it lies one below xmin, so a
// reset matrix gives -1.
int32_t IFMatrix::GetXMax() { return static_cast<int32_t>(int64_t{xmin} + width - 1); }
int32_t IFMatrix::GetYMin() { return ymin; }
int32_t IFMatrix::GetYMax() { return static_cast<int32_t>(int64_t{ymin} + height - 1); }

void IFMatrix::Set(int32_t x, int32_t y, double v) {
  if (!values) {
    if (IsZero(v)) return;
    double* one = NewValues(1, 1);
    if (!one) return;
    one[0] = v;
    values = one;
    xmin = x, ymin = y, width = 1, height = 1;
    return;
  }
  const int64_t dx = int64_t{x} - xmin, dy = int64_t{y} - ymin;
  if (dx < 0 || dy < 0 || dx >= width || dy >= height) {
    // Outside the block everything already reads as zero, so storing a zero there needs no growth.
    if (IsZero(v)) return;
    // The new bounds are the union of the old block and the point: columns 2 to 4 with x = 7 give
    // x0 = 2, x1 = 7 and w = 6.
    const int64_t x0 = std::min<int64_t>(xmin, x), y0 = std::min<int64_t>(ymin, y);
    const int64_t x1 = std::max<int64_t>(int64_t{xmin} + width - 1, x);
    const int64_t y1 = std::max<int64_t>(int64_t{ymin} + height - 1, y);
    const int64_t w = x1 - x0 + 1, h = y1 - y0 + 1;
    double* grown = NewValues(w, h);  // refuses extents beyond 2^31 - 1 and missing memory
    // Without memory the value is dropped and the old block stays as it was.
    if (!grown) return;
    // Old rows are shifted by the distance between the old and new origin; a point added at the
    // left or top makes that shift positive.
    for (int64_t row = 0; row < height; ++row)
      std::memcpy(grown + (ymin - y0 + row) * w + (xmin - x0), values + row * width,
                  static_cast<size_t>(width) * sizeof(double));
    grown[(y - y0) * w + (x - x0)] = v;
    std::free(values);
    values = grown;
    xmin = static_cast<int32_t>(x0), ymin = static_cast<int32_t>(y0);
    width = static_cast<int32_t>(w), height = static_cast<int32_t>(h);
    return;
  }
  values[dy * width + dx] = v;
  // Only a stored zero can empty a border row or column, so nonzero writes skip the full scan
  // below.
  if (!IsZero(v)) return;
  // Trim to the smallest block that holds every nonzero value.
  int64_t c0 = width, c1 = -1, r0 = height, r1 = -1;
  for (int64_t row = 0; row < height; ++row)
    for (int64_t col = 0; col < width; ++col)
      if (!IsZero(values[row * width + col])) {
        c0 = std::min(c0, col), c1 = std::max(c1, col);
        r0 = std::min(r0, row), r1 = std::max(r1, row);
      }
  // No nonzero value was found, so the block is dropped and the bounds return to 0.
  if (c1 < 0) {
    Reset();
    return;
  }
  // The borders are still occupied, as after zeroing an inner value, so nothing is reallocated.
  if (c0 == 0 && r0 == 0 && c1 == width - 1 && r1 == height - 1) return;
  const int64_t w = c1 - c0 + 1, h = r1 - r0 + 1;
  double* trimmed = NewValues(w, h);
  if (!trimmed) return;  // the larger block stays; its values are still right
  for (int64_t row = 0; row < h; ++row)
    std::memcpy(trimmed + row * w, values + (r0 + row) * width + c0, static_cast<size_t>(w) * sizeof(double));
  std::free(values);
  values = trimmed;
  // The origin moves by the number of columns and rows cut off: if columns 5 to 7 lose their only
  // nonzero value in column 5, c0 is 1, xmin becomes 6 and width 2.
  xmin = static_cast<int32_t>(xmin + c0), ymin = static_cast<int32_t>(ymin + r0);
  width = static_cast<int32_t>(w), height = static_cast<int32_t>(h);
}

bool IFMatrix::Copy(IFData* source) {
  if (!source) return false;
  if (auto* p = dynamic_cast<IFMatrix*>(source)) {
    // Must precede the free, which would otherwise release the source's own values.
    if (p == this) return true;
    std::free(values);
    values = nullptr;
    xmin = p->xmin, width = p->width, ymin = p->ymin, height = p->height;
    if (p->values) {
      values = NewValues(width, height);
      if (values) std::memcpy(values, p->values, static_cast<size_t>(int64_t{width} * height) * sizeof(double));
    }
    return true;
  }
  double v;
  if (!imagegraph::ToDouble(source, v)) return false;
  // A number becomes a 1 by 1 block at (0, 0), allocated before the old one is freed so that a
  // failure changes nothing. Zero gets a block too, so Get(0, 0) then returns 0.0 and not the 1.0
  // of a matrix without values.
  double* one = NewValues(1, 1);
  if (!one) return false;
  one[0] = v;
  std::free(values);
  values = one;
  xmin = ymin = 0;
  width = height = 1;
  return true;
}

void IFMatrix::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(xmin);
  block->Add(width);
  block->Add(ymin);
  block->Add(height);
  if (width <= 0 || height <= 0) return;
  for (int64_t row = 0; row < height; ++row) {
    // Add takes a 32-bit byte count, so a row is written whole up to 536870911 columns (4294967288
    // bytes); wider rows go value by value.
    if (values && int64_t{width} * 8 <= 0xFFFFFFFFll) {
      block->Add(values + row * width, static_cast<uint32_t>(int64_t{width} * 8));
      continue;
    }
    // Extents without a block still need width * height values, because Read expects that many
    // after the header.
    for (int64_t col = 0; col < width; ++col)
      block->Add(values ? values[row * width + col] : (row == 0 && col == 0 ? 1.0 : 0.0));
  }
}

void IFMatrix::Read(MemBlockDesc* block) {
  Reset();
  if (!block) return;
  int64_t position = 0;
  int32_t x0 = 0, w = 0, y0 = 0, h = 0;
  if (!imagegraph::ReadValue(*block, position, x0) || !imagegraph::ReadValue(*block, position, w) ||
      !imagegraph::ReadValue(*block, position, y0) || !imagegraph::ReadValue(*block, position, h))
    return;
  // Negative extents, extents that run past the coordinate range and more values than the
  // block holds are refused.
  if (w < 0 || h < 0) return;
  // The last coordinate must fit 32 bits: x0 = 2147483647 with w = 1 passes, with w = 2 it is
  // refused.
  if (int64_t{x0} + w - 1 > kMaxExtent || int64_t{y0} + h - 1 > kMaxExtent) return;
  const int64_t n = int64_t{w} * h;
  // Dividing the remaining bytes avoids computing n * 8, which could overflow for extents taken
  // from the block.
  if (n > imagegraph::Remaining(*block, position) / 8) return;
  // Set before the values are read, so a matrix with an empty extent keeps its stored position and
  // size.
  xmin = x0, width = w, ymin = y0, height = h;
  if (n == 0) return;
  double* read = NewValues(w, h);
  if (!read) return;
  // The byte count passed to Read is 32-bit, so larger blocks are refused rather than cut short.
  if (n * 8 > 0xFFFFFFFFll || !block->Read(read, position, static_cast<uint32_t>(n * 8))) {
    std::free(read);
    return;
  }
  // Equivalent to storing each value with Set: the result is the bounding block of the
  // nonzero values; with none, the matrix holds no values and keeps the bounds read.
  int64_t c0 = w, c1 = -1, r0 = h, r1 = -1;
  for (int64_t row = 0; row < h; ++row)
    for (int64_t col = 0; col < w; ++col)
      if (!IsZero(read[row * w + col])) {
        c0 = std::min(c0, col), c1 = std::max(c1, col);
        r0 = std::min(r0, row), r1 = std::max(r1, row);
      }
  if (c1 < 0) {
    std::free(read);
    return;
  }
  const int64_t tw = c1 - c0 + 1, th = r1 - r0 + 1;
  if (tw == w && th == h) {
    // Nothing to trim, so the buffer just read becomes the matrix's own and must not be freed.
    values = read;
  } else {
    values = NewValues(tw, th);
    if (values)
      for (int64_t row = 0; row < th; ++row)
        std::memcpy(values + row * tw, read + (r0 + row) * w + c0, static_cast<size_t>(tw) * sizeof(double));
    std::free(read);
    if (!values) {
      // The bounds read earlier describe the untrimmed block, so they are cleared along with the
      // values.
      Reset();
      return;
    }
  }
  xmin = static_cast<int32_t>(x0 + c0), ymin = static_cast<int32_t>(y0 + r0);
  width = static_cast<int32_t>(tw), height = static_cast<int32_t>(th);
}

void IFMatrix::PrintOut() {
  imagegraph::Out("IFMatrix Dump:\n");
  // 64-bit counters let the loops end even when the last coordinate is 2147483647.
  for (int64_t y = ymin; y < int64_t{ymin} + height; ++y)
    for (int64_t x = xmin; x < int64_t{xmin} + width; ++x)
      imagegraph::Out("%03d, %03d => %f", static_cast<int>(x), static_cast<int>(y),
                      Get(static_cast<int32_t>(x), static_cast<int32_t>(y)));
}
