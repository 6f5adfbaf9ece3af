// Points, shapes, colours, images, features, histograms, image lists and look-up tables.
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Bytes.h"
#include "Convert.h"
#include "ImageGraph/IFData.h"

using imagegraph::Out;

namespace {

// Reads the members in order from position 0; a member whose bytes are missing keeps its value.
class FieldReader {
 public:
  // A null block is accepted; every >> then leaves its member alone, which is why the Read methods
  // built on this class have no null check of their own.
  explicit FieldReader(MemBlockDesc* block) : m_Block(block) {}
  template <class T>
  FieldReader& operator>>(T& member) {
    // The present value goes in as the fallback. Since nothing in the block names the members, the
    // chain of >> has to follow the order of the Add calls in the matching Save.
    if (m_Block) member = m_Block->Read(m_Position, member);
    return *this;
  }

 private:
  MemBlockDesc* m_Block;
  int64_t m_Position = 0;
};

// NaN and values outside the range are settled before the cast, which would be undefined for them.
// The rest is rounded to the nearest step: 0.5 gives 127.5 + 0.5 = 128.
uint8_t DoubleToColor8(double v) {
  if (std::isnan(v) || v < 0.5 / 255.0) return 0;
  if (v >= 254.5 / 255.0) return 255;
  return static_cast<uint8_t>(v * 255.0 + 0.5);
}

// As in the 8-bit helper, NaN and both ends are handled first so that the cast stays within range.
uint16_t DoubleToColor16(double v) {
  if (std::isnan(v) || v < 0.5) return 0;
  if (v >= 65534.5) return 65535;
  return static_cast<uint16_t>(v + 0.5);
}

// The counters start at zero and have to be released with std::free; the result is null without
// memory.
uint64_t* NewCounters(uint32_t bins) {
  return static_cast<uint64_t*>(std::calloc(bins, sizeof(uint64_t)));
}

// The four channel pointers of a histogram, in the order A, R, G, B.
template <class H>
uint64_t** Channels(H& h, int c) {
  // Gives the address of the pointer so that callers can replace the array. The number is also
  // written to the block as the channel byte, so changing this order would mix up the channels of
  // data already saved.
  switch (c) {
    case 0: return &h.binsA;
    case 1: return &h.binsR;
    case 2: return &h.binsG;
    default: return &h.binsB;
  }
}

template <class H>
void FreeChannels(H& h) {
  // Setting each pointer to null allows repeated calls, as the destructor after Delete, since
  // freeing null does nothing.
  for (int c = 0; c < 4; ++c) {
    std::free(*Channels(h, c));
    *Channels(h, c) = nullptr;
  }
}

template <class H>
bool CreateChannels(H& h) {
  // Drops any old counters first, then creates all four channels or none: one failed allocation
  // releases those already made.
  FreeChannels(h);
  for (int c = 0; c < 4; ++c) {
    *Channels(h, c) = NewCounters(H::kBins);
    if (!*Channels(h, c)) {
      FreeChannels(h);
      return false;
    }
  }
  return true;
}

template <class H>
void SaveChannels(H& h, MemBlockDesc* block) {
  if (!block) return;
  for (int c = 0; c < 4; ++c) {
    uint64_t* bins = *Channels(h, c);
    // An absent channel gets no record at all, which is why each record carries its channel
    // number.
    if (!bins) continue;
    block->Add(static_cast<uint8_t>(c));
    block->Add(bins, H::kBins * sizeof(uint64_t));
  }
}

// Records one behind the other: u8 channel (0..3), then the counters; a channel number out of
// range or a record the block cannot hold in full ends the reading (that channel null).
template <class H>
void ReadChannels(H& h, MemBlockDesc* block) {
  if (!block) return;
  constexpr int64_t bytes = int64_t{H::kBins} * sizeof(uint64_t);
  int64_t position = 0;
  while (position < block->m_Size) {
    uint8_t c = 0;
    if (!imagegraph::ReadValue(*block, position, c) || c > 3) return;
    uint64_t** channel = Channels(h, c);
    // A second record for the same channel also passes here and replaces the first one.
    std::free(*channel);
    *channel = nullptr;
    // Tested before allocating, so a cut-off record costs no memory and leaves the channel null.
    if (imagegraph::Remaining(*block, position) < bytes) return;
    uint64_t* bins = NewCounters(H::kBins);
    if (bins && block->Read(bins, position, static_cast<uint32_t>(bytes))) {
      *channel = bins;
    } else {
      std::free(bins);
    }
    // Moves on even when the counters could not be stored, so that the next turn finds the channel
    // byte of the following record.
    position += bytes;
  }
}

template <class H>
void PrintChannels(H& h, const char* title, const char* levelFormat) {
  Out("%s", title);
  static const char* const kFormats[4] = {" A%" PRId64, " R%" PRId64, " G%" PRId64, " B%" PRId64};
  for (uint32_t level = 0; level < H::kBins; ++level) {
    // The format comes from the caller and must take exactly one int. Channels without counters
    // are left out of the line.
    Out(levelFormat, static_cast<int>(level));
    for (int c = 0; c < 4; ++c)
      if (uint64_t* bins = *Channels(h, c)) Out(kFormats[c], static_cast<int64_t>(bins[level]));
    Out("\n");
  }
}

}  // namespace

// --- Points and shapes ---------------------------------------------------------------------

IFPointInt::IFPointInt() : IFData(DataType::PointInt, L"Point (int)"), x(0), y(0) {}
IFPointInt::~IFPointInt() = default;
// A null source makes both casts fail, so it yields false and changes nothing; the other points,
// the shapes and the colours behave the same way.
bool IFPointInt::Copy(IFData* source) {
  if (auto* p = dynamic_cast<IFPointInt*>(source)) {
    x = p->x;
    y = p->y;
    return true;
  }
  if (auto* p = dynamic_cast<IFPointDbl*>(source)) {
    const double px = p->x, py = p->y;
    x = imagegraph::TruncToUInt64Bits(px);
    y = imagegraph::TruncToUInt64Bits(py);
    return true;
  }
  return false;
}
// Writes the bare members with no kind or count in front, so the reader must already know what the
// block holds.
void IFPointInt::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(x);
  block->Add(y);
}
void IFPointInt::Read(MemBlockDesc* block) { FieldReader(block) >> x >> y; }
void IFPointInt::PrintOut() {
  // The cast shows the stored bits as signed: a coordinate with all 64 bits set prints as -1.
  Out("IFPointInt Dump: %" PRId64 "/%" PRId64 "\n", static_cast<int64_t>(x), static_cast<int64_t>(y));
}
bool IFPointInt::Reset() {
  x = y = 0;
  return true;
}
void IFPointInt::Set(uint64_t px, uint64_t py) {
  x = px;
  y = py;
}

IFPointDbl::IFPointDbl() : IFData(DataType::PointDbl, L"Point (dbl)"), x(0), y(0) {}
IFPointDbl::~IFPointDbl() = default;
bool IFPointDbl::Copy(IFData* source) {
  if (auto* p = dynamic_cast<IFPointDbl*>(source)) {
    x = p->x;
    y = p->y;
    return true;
  }
  if (auto* p = dynamic_cast<IFPointInt*>(source)) {
    // Doubles represent whole numbers exactly only up to 2^53; larger coordinates are rounded
    // here.
    x = static_cast<double>(p->x);
    y = static_cast<double>(p->y);
    return true;
  }
  return false;
}
void IFPointDbl::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(x);
  block->Add(y);
}
void IFPointDbl::Read(MemBlockDesc* block) { FieldReader(block) >> x >> y; }
void IFPointDbl::PrintOut() { Out("IFPointDbl Dump: %f/%f\n", x, y); }

IFLine::IFLine() : IFData(DataType::Line, L"Line"), x1(0), x2(0), y1(0), y2(0) {}
IFLine::~IFLine() = default;
bool IFLine::Copy(IFData* source) {
  auto* p = dynamic_cast<IFLine*>(source);
  if (!p) return false;
  x1 = p->x1;
  x2 = p->x2;
  y1 = p->y1;
  y2 = p->y2;
  return true;
}
// The order is point by point, x1, y1, x2, y2, unlike the constructor's x1, x2, y1, y2. Read has
// to keep to the order used here.
void IFLine::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(x1);
  block->Add(y1);
  block->Add(x2);
  block->Add(y2);
}
void IFLine::Read(MemBlockDesc* block) { FieldReader(block) >> x1 >> y1 >> x2 >> y2; }
void IFLine::PrintOut() { Out("IFLine Dump: (%f,%f)-(%f,%f)\n", x1, y1, x2, y2); }

IFCircle::IFCircle() : IFData(DataType::Circle, L"Circle"), cx(0), cy(0), r(0) {}
IFCircle::~IFCircle() = default;
bool IFCircle::Copy(IFData* source) {
  auto* p = dynamic_cast<IFCircle*>(source);
  if (!p) return false;
  cx = p->cx;
  cy = p->cy;
  r = p->r;
  return true;
}
void IFCircle::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(cx);
  block->Add(cy);
  block->Add(r);
}
void IFCircle::Read(MemBlockDesc* block) { FieldReader(block) >> cx >> cy >> r; }
void IFCircle::PrintOut() { Out("IFCircle Dump: M=(%f,%f) r=%f\n", cx, cy, r); }

IFEllipse::IFEllipse() : IFData(DataType::Ellipse, L"Ellipse"), m1x(0), m2x(0), m1y(0), m2y(0), r(0) {}
IFEllipse::~IFEllipse() = default;
bool IFEllipse::Copy(IFData* source) {
  if (auto* p = dynamic_cast<IFEllipse*>(source)) {
    m1x = p->m1x;
    m2x = p->m2x;
    m1y = p->m1y;
    m2y = p->m2y;
    r = p->r;
    return true;
  }
  // A circle is an ellipse whose two points coincide in the centre. The distances from the rim to
  // both points add up to twice the radius, so a radius of 3 becomes r = 6.
  if (auto* p = dynamic_cast<IFCircle*>(source)) {
    m1x = m2x = p->cx;
    m1y = m2y = p->cy;
    r = 2.0 * p->r;
    return true;
  }
  return false;
}
// As with the line, the coordinates are stored point by point with r last, and Read mirrors that.
void IFEllipse::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(m1x);
  block->Add(m1y);
  block->Add(m2x);
  block->Add(m2y);
  block->Add(r);
}
void IFEllipse::Read(MemBlockDesc* block) { FieldReader(block) >> m1x >> m1y >> m2x >> m2y >> r; }
void IFEllipse::PrintOut() {
  Out("IFEllipse Dump: M1=(%f,%f) M2=(%f,%f) r=%f\n", m1x, m1y, m2x, m2y, r);
}

// --- Colours -------------------------------------------------------------------------------

IFColor8::IFColor8() : IFData(DataType::Color8, L"ARGB 8"), b(0), g(0), r(0), a(0) {}
IFColor8::~IFColor8() = default;
bool IFColor8::Copy(IFData* source) {
  if (auto* p = dynamic_cast<IFColor8*>(source)) {
    b = p->b, g = p->g, r = p->r, a = p->a;
    return true;
  }
  if (auto* p = dynamic_cast<IFColor16*>(source)) {
    // Keeping the high byte undoes the widening by 257 in IFColor16: 200 becomes 51400 there, and
    // 51400 >> 8 is 200 again.
    b = static_cast<uint8_t>(p->b >> 8), g = static_cast<uint8_t>(p->g >> 8);
    r = static_cast<uint8_t>(p->r >> 8), a = static_cast<uint8_t>(p->a >> 8);
    return true;
  }
  if (auto* p = dynamic_cast<IFColorLD*>(source)) {
    b = DoubleToColor8(p->b), g = DoubleToColor8(p->g);
    r = DoubleToColor8(p->r), a = DoubleToColor8(p->a);
    return true;
  }
  return false;
}
// The block holds the channels as A, R, G, B, the reverse of the b, g, r, a order in the
// constructor.
void IFColor8::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(a);
  block->Add(r);
  block->Add(g);
  block->Add(b);
}
void IFColor8::Read(MemBlockDesc* block) { FieldReader(block) >> a >> r >> g >> b; }
void IFColor8::PrintOut() { Out("IFColor8 Dump: A%03d/R%03d/G%03d/B%03d\n", a, r, g, b); }

IFColor16::IFColor16() : IFData(DataType::Color16, L"ARGB 16"), b(0), g(0), r(0), a(0) {}
IFColor16::~IFColor16() = default;
bool IFColor16::Copy(IFData* source) {
  if (auto* p = dynamic_cast<IFColor16*>(source)) {
    b = p->b, g = p->g, r = p->r, a = p->a;
    return true;
  }
  if (auto* p = dynamic_cast<IFColor8*>(source)) {
    // The factor 257 repeats the byte in both halves, so 0 stays 0 and 255 becomes exactly 65535.
    // No product exceeds 16 bits.
    b = static_cast<uint16_t>(p->b * 257), g = static_cast<uint16_t>(p->g * 257);
    r = static_cast<uint16_t>(p->r * 257), a = static_cast<uint16_t>(p->a * 257);
    return true;
  }
  if (auto* p = dynamic_cast<IFColorLD*>(source)) {
    b = DoubleToColor16(p->b), g = DoubleToColor16(p->g);
    r = DoubleToColor16(p->r), a = DoubleToColor16(p->a);
    return true;
  }
  return false;
}
void IFColor16::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(a);
  block->Add(r);
  block->Add(g);
  block->Add(b);
}
void IFColor16::Read(MemBlockDesc* block) { FieldReader(block) >> a >> r >> g >> b; }
void IFColor16::PrintOut() { Out("IFColor16 Dump: A%d/R%d/G%d/B%d\n", a, r, g, b); }

IFColorLD::IFColorLD() : IFData(DataType::ColorLD, L"ARGB double"), b(0), g(0), r(0), a(0) {}
IFColorLD::~IFColorLD() = default;
bool IFColorLD::Copy(IFData* source) {
  if (auto* p = dynamic_cast<IFColorLD*>(source)) {
    b = p->b, g = p->g, r = p->r, a = p->a;
    return true;
  }
  if (auto* p = dynamic_cast<IFColor8*>(source)) {
    b = p->b, g = p->g, r = p->r, a = p->a;
    return true;
  }
  if (auto* p = dynamic_cast<IFColor16*>(source)) {
    // Brings 65535 down to 255.0, the same range as the 8-bit case above, but keeps the fraction:
    // 32768 becomes about 127.5.
    b = p->b / 257.0, g = p->g / 257.0, r = p->r / 257.0, a = p->a / 257.0;
    return true;
  }
  return false;
}
void IFColorLD::Save(MemBlockDesc* block) {
  if (!block) return;
  block->Add(a);
  block->Add(r);
  block->Add(g);
  block->Add(b);
}
void IFColorLD::Read(MemBlockDesc* block) { FieldReader(block) >> a >> r >> g >> b; }
void IFColorLD::PrintOut() { Out("IFColorLD Dump: A%f/R%f/G%f/B%f\n", a, r, g, b); }

// --- Image, feature, image list ------------------------------------------------------------

IFImage::IFImage() : IFData(DataType::Image, L"Image"), image(nullptr) {}
// The raster image is not freed here: this object merely refers to it, and its owner has to keep
// it alive meanwhile.
IFImage::~IFImage() { image = nullptr; }
// Shares the pointer and duplicates no pixels. Unlike the points and colours, a null source is
// valid here and clears the reference.
bool IFImage::Copy(IFData* source) {
  if (!source) {
    image = nullptr;
    return true;
  }
  auto* p = dynamic_cast<IFImage*>(source);
  if (!p) return false;
  image = p->image;
  return true;
}
void IFImage::PrintOut() { Out("IFImage Dump: not yet implemented\n"); }

IFFeature::IFFeature() : IFData(DataType::Feature, L"Feature"), x(0), y(0), keySize(0), key(nullptr) {}
IFFeature::~IFFeature() {
  std::free(key);
  key = nullptr;
}
bool IFFeature::Copy(IFData* source) {
  if (auto* p = dynamic_cast<IFFeature*>(source)) {
    x = p->x;
    y = p->y;
    // Copying onto itself must skip SetKey, and a feature without a key passes size 0 so that the
    // old key here is dropped.
    if (p != this) SetKey(p->key, p->key ? p->keySize : 0);
    return true;
  }
  // A point supplies just the position; the key stays as it is.
  if (auto* p = dynamic_cast<IFPointDbl*>(source)) {
    x = p->x;
    y = p->y;
    return true;
  }
  return false;
}
void IFFeature::PrintOut() {
  Out("Feature x:%f, y:%f", x, y);
  if (key && keySize > 0) {
    Out("Key (%02d bytes):", keySize);
    for (int32_t i = 0; i < keySize; ++i) Out(" %02X", key[i]);
  }
}
// The bytes are copied into a buffer this feature owns. It is reused when the size is unchanged
// and otherwise freed and allocated anew. If memory runs out, no key is left and GetKeySize gives
// 0.
bool IFFeature::SetKey(void* source, int32_t count) {
  if (count != keySize) {
    std::free(key);
    key = nullptr;
    keySize = 0;
  }
  if (count <= 0 || !source) return true;
  if (!key) key = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(count)));
  if (!key) {
    keySize = 0;
    return true;
  }
  // With an unchanged size the source may be this very buffer, which memmove permits and memcpy
  // does not.
  std::memmove(key, source, static_cast<size_t>(count));
  keySize = count;
  return true;
}
int32_t IFFeature::GetKeySize() { return key ? keySize : 0; }
void* IFFeature::GetKey() { return keySize ? key : nullptr; }
bool IFFeature::Reset() {
  x = y = 0;
  std::free(key);
  key = nullptr;
  keySize = 0;
  return true;
}

IFImageList::IFImageList() : IFData(DataType::ImageList, L"ImageList"), count(0), images(nullptr) {}
// Frees the array of pointers only; the images it points to are left alone.
IFImageList::~IFImageList() {
  std::free(images);
  images = nullptr;
  count = 0;
}
// Copies the pointers, not the images, so both lists refer to the same ones afterwards. A null
// source empties the list and counts as success.
bool IFImageList::Copy(IFData* source) {
  auto* p = dynamic_cast<IFImageList*>(source);
  // The cast gives null both for a null source and for a foreign kind; testing source as well
  // separates the two, and the foreign kind leaves the list unchanged.
  if (source && !p) return false;
  if (p == this) return true;
  std::free(images);
  images = nullptr;
  count = 0;
  if (!p || !p->images || p->count == 0) return true;
  images = static_cast<RasterImage**>(std::malloc(size_t{p->count} * sizeof(RasterImage*)));
  if (!images) return false;
  std::memcpy(images, p->images, size_t{p->count} * sizeof(RasterImage*));
  // Set last, so that a failed allocation leaves a consistent empty list with count 0.
  count = p->count;
  return true;
}
void IFImageList::PrintOut() { Out("IFImageList Dump: not yet implemented\n"); }

// --- Histograms ----------------------------------------------------------------------------

IFHistogram8::IFHistogram8()
    : IFData(DataType::Histogram8, L"Hist 8"), binsA(nullptr), binsR(nullptr), binsG(nullptr), binsB(nullptr) {}
IFHistogram8::~IFHistogram8() { Delete(); }
bool IFHistogram8::Create() { return CreateChannels(*this); }
void IFHistogram8::Delete() { FreeChannels(*this); }

// Needs 65536 counters in source and 256 in destination. Level 0 stands alone and each further bin
// sums 257 levels: bin 1 takes 1 to 257, bin 255 takes 65279 to 65535. Each level is counted once,
// so the total is preserved.
bool IFHistogram8::Hist16to8(uint64_t* destination, const uint64_t* source) {
  if (!destination || !source) return false;
  destination[0] = source[0];
  for (uint32_t i = 1; i < 256; ++i) {
    uint64_t sum = 0;
    for (uint32_t j = (i - 1) * 257 + 1; j <= i * 257; ++j) sum += source[j];
    destination[i] = sum;
  }
  return true;
}

bool IFHistogram8::Copy(IFData* source) {
  // Has to come before Delete, which would free the very counters to be copied.
  if (source == this) return true;
  if (auto* p = dynamic_cast<IFHistogram8*>(source)) {
    // Runs only once the kind is known, so an unsupported source leaves the present counters
    // untouched.
    Delete();
    for (int c = 0; c < 4; ++c) {
      const uint64_t* from = *Channels(*p, c);
      // A channel missing in the source stays missing here instead of becoming a row of zeros.
      if (!from) continue;
      uint64_t* to = NewCounters(kBins);
      if (to) std::memcpy(to, from, kBins * sizeof(uint64_t));
      *Channels(*this, c) = to;
    }
    return true;
  }
  if (auto* p = dynamic_cast<IFHistogram16*>(source)) {
    Delete();
    for (int c = 0; c < 4; ++c) {
      const uint64_t* from = *Channels(*p, c);
      if (!from) continue;
      uint64_t* to = NewCounters(kBins);
      if (to && !Hist16to8(to, from)) {
        std::free(to);
        to = nullptr;
      }
      *Channels(*this, c) = to;
    }
    return true;
  }
  return false;
}
void IFHistogram8::Save(MemBlockDesc* block) { SaveChannels(*this, block); }
void IFHistogram8::Read(MemBlockDesc* block) { ReadChannels(*this, block); }
void IFHistogram8::PrintOut() { PrintChannels(*this, "IFHistogram8 Dump:\n", "[%03d]"); }

IFHistogram16::IFHistogram16()
    : IFData(DataType::Histogram16, L"Hist 16"), binsA(nullptr), binsR(nullptr), binsG(nullptr), binsB(nullptr) {}
IFHistogram16::~IFHistogram16() { Delete(); }
bool IFHistogram16::Create() { return CreateChannels(*this); }
void IFHistogram16::Delete() { FreeChannels(*this); }

// Spreads 256 counters over the 16-bit levels at steps of 257: level 128 goes to 32896 and 255 to
// 65535, and all levels between stay 0. Hist16to8 brings every count back to its old bin, since i
// * 257 is the last level of bin i.
bool IFHistogram16::Hist8to16(uint64_t* destination, const uint64_t* source) {
  if (!destination || !source) return false;
  // The destination may hold older counts, and the loop below writes just 256 of its places.
  std::memset(destination, 0, kBins * sizeof(uint64_t));
  for (uint32_t i = 0; i < 256; ++i) destination[i * 257] = source[i];
  return true;
}

bool IFHistogram16::Copy(IFData* source) {
  if (source == this) return true;
  if (auto* p = dynamic_cast<IFHistogram16*>(source)) {
    Delete();
    for (int c = 0; c < 4; ++c) {
      const uint64_t* from = *Channels(*p, c);
      if (!from) continue;
      uint64_t* to = NewCounters(kBins);
      if (to) std::memcpy(to, from, kBins * sizeof(uint64_t));
      *Channels(*this, c) = to;
    }
    return true;
  }
  // Converting from 8 bits gives the counters the wider layout but no finer detail; each source
  // count lands whole on a single level.
  if (auto* p = dynamic_cast<IFHistogram8*>(source)) {
    Delete();
    for (int c = 0; c < 4; ++c) {
      const uint64_t* from = *Channels(*p, c);
      if (!from) continue;
      uint64_t* to = NewCounters(kBins);
      if (to && !Hist8to16(to, from)) {
        std::free(to);
        to = nullptr;
      }
      *Channels(*this, c) = to;
    }
    return true;
  }
  return false;
}
void IFHistogram16::Save(MemBlockDesc* block) { SaveChannels(*this, block); }
void IFHistogram16::Read(MemBlockDesc* block) { ReadChannels(*this, block); }
void IFHistogram16::PrintOut() { PrintChannels(*this, "IFHistogram16 Dump:\n", "[%05d]"); }

// --- Look-up table -------------------------------------------------------------------------

namespace {
// Uses the same numbers as the histogram channels, 0 to 3 for A, R, G, B, and these are written to
// the block too. Any other number would give tableB, so Read checks the range beforehand.
uint8_t* LutTable(IFLUT8& lut, int c) {
  switch (c) {
    case 0: return lut.tableA;
    case 1: return lut.tableR;
    case 2: return lut.tableG;
    default: return lut.tableB;
  }
}
}  // namespace

IFLUT8::IFLUT8() : IFData(DataType::LUT8, L"LUT 8") { Reset(); }
IFLUT8::~IFLUT8() = default;
// Makes every table the identity, mapping each value to itself; the constructor relies on this to
// fill the tables.
bool IFLUT8::Reset() {
  for (int i = 0; i < 256; ++i)
    tableA[i] = tableR[i] = tableG[i] = tableB[i] = static_cast<uint8_t>(i);
  return true;
}
bool IFLUT8::Copy(IFData* source) {
  auto* p = dynamic_cast<IFLUT8*>(source);
  if (!p) return false;
  // Needed because memcpy must not be given overlapping memory.
  if (p == this) return true;
  for (int c = 0; c < 4; ++c) std::memcpy(LutTable(*this, c), LutTable(*p, c), 256);
  return true;
}
// All four tables are written, each as a channel byte and 256 values: 4 * 257 = 1028 bytes, with
// records at 0, 257, 514 and 771.
void IFLUT8::Save(MemBlockDesc* block) {
  if (!block) return;
  for (int c = 0; c < 4; ++c) {
    block->Add(static_cast<uint8_t>(c));
    block->Add(LutTable(*this, c), 256);
  }
}
void IFLUT8::Read(MemBlockDesc* block) {
  // Starting from the identity means that a table without a record in the block does not keep its
  // earlier contents.
  Reset();
  if (!block) return;
  int64_t position = 0;
  while (position < block->m_Size) {
    uint8_t c = 0;
    // A channel number above 3 ends the reading, as the records behind it could no longer be
    // trusted to line up; tables read so far are kept.
    if (!imagegraph::ReadValue(*block, position, c) || c > 3) return;
    if (!block->Read(LutTable(*this, c), position, 256)) return;
    position += 256;
  }
}
void IFLUT8::PrintOut() {
  Out("IFLUT8 Dump:\n");
  for (int i = 0; i < 256; ++i)
    Out("%03d => A%03d R%03d G%03d B%03d\n", i, tableA[i], tableR[i], tableG[i], tableB[i]);
}
