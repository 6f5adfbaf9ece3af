// Tone curve: quadratic through black, mid and white, tabulated for 8 or 16 bits.
#include "RasterImage/LookUpTable.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "BlockStoreMT/MemBlockDesc.h"

namespace {

size_t Entries(uint8_t type) { return type == 1 ? 256 : type == 2 ? 65536 : 0; }
size_t EntryBytes(uint8_t type) { return type == 1 ? 1 : 2; }

}  // namespace

LookUpTable::LookUpTable(const LookUpTable& other)
    : m_Black(other.m_Black),
      m_Mid(other.m_Mid),
      m_White(other.m_White),
      m_Strength(other.m_Strength),
      m_Type(other.m_Type),
      m_Active(other.m_Active) {
  const size_t bytes = Entries(m_Type) * EntryBytes(m_Type);
  for (int i = 0; i < 4 && bytes; ++i) {
    m_Table[i] = std::malloc(bytes);
    if (!m_Table[i] || !other.m_Table[i]) {
      FreeTables();
      m_Type = 0;
      m_Active = false;
      return;
    }
    std::memcpy(m_Table[i], other.m_Table[i], bytes);
  }
}

LookUpTable::~LookUpTable() { FreeTables(); }

void LookUpTable::FreeTables() {
  for (void*& t : m_Table) {
    std::free(t);
    t = nullptr;
  }
}

void LookUpTable::LookUp(pixel_argb16& p) {
  if (!m_Active || !m_Table[0]) return;
  uint16_t* ch[4] = {&p.b, &p.g, &p.r, &p.a};
  if (m_Type == 2) {
    const uint16_t* t = static_cast<const uint16_t*>(m_Table[0]);
    for (uint16_t* c : ch) *c = t[*c];
  } else if (m_Type == 1) {
    const uint8_t* t = static_cast<const uint8_t*>(m_Table[0]);
    for (uint16_t* c : ch) *c = static_cast<uint16_t>(t[*c >> 8] * 257);
  }
}

void LookUpTable::LookUp(pixel_argb8& p) {
  if (!m_Active || !m_Table[0]) return;
  uint8_t* ch[4] = {&p.b, &p.g, &p.r, &p.a};
  if (m_Type == 1) {
    const uint8_t* t = static_cast<const uint8_t*>(m_Table[0]);
    for (uint8_t* c : ch) *c = t[*c];
  } else if (m_Type == 2) {
    const uint16_t* t = static_cast<const uint16_t*>(m_Table[0]);
    for (uint8_t* c : ch) *c = static_cast<uint8_t>(t[*c * 257] >> 8);
  }
}

const LookUpTable& LookUpTable::operator=(const LookUpTable& other) {
  if (&other == this) return *this;
  Init(other.m_Type);
  m_Black = other.m_Black;
  m_Mid = other.m_Mid;
  m_White = other.m_White;
  m_Strength = other.m_Strength;
  Refresh();
  return *this;
}

bool LookUpTable::Init(uint8_t type) {
  FreeTables();
  m_Active = false;
  m_Black = 0.0;
  m_Mid = 0.5;
  m_White = 1.0;
  m_Strength = 0.0;
  m_Type = 0;
  const size_t bytes = Entries(type) * EntryBytes(type);
  if (!bytes) return false;
  for (void*& t : m_Table) {
    t = std::malloc(bytes);
    if (!t) {
      FreeTables();
      return false;
    }
  }
  m_Type = type;
  return Refresh();
}

bool LookUpTable::Refresh() {
  if ((m_Type != 1 && m_Type != 2) || !m_Table[0] || !m_Table[1] || !m_Table[2] || !m_Table[3])
    return false;
  const double s = m_Strength;
  const double c = (m_Mid - 0.5) * s + 0.5, d = m_Black * s, a = (m_White - 1.0) * s + 1.0;
  const uint32_t n = m_Type == 1 ? 255 : 65535;
  // Two of the three points on one x: no quadratic passes through them. Every entry is 0
  // then (stated for black on mid, and taken for the other two coincidences as well).
  const bool degenerate = c == d || c == a || d == a;
  double f = 0.0, e = 0.0, g = 0.0;
  if (!degenerate) {
    f = (0.5 / (c - d) * (d - a) + 1.0) / (a * a - d * d + (c * c - d * d) * (d - a) / (c - d));
    e = (0.5 - (c * c - d * d) * f) / (c - d);
    g = -(f * d * d) - e * d;
  }
  // The first table is computed, the other three are copies of it.
  for (uint32_t i = 0; i <= n; ++i) {
    uint32_t v = 0;
    if (!degenerate) {
      const double x = static_cast<double>(i) / n;
      double y = (f * x + e) * x + g;
      if (!(y == y)) y = 0.0;  // a fit that overflowed gives 0, never a NaN cast
      y = y < 0.0 ? 0.0 : y > 1.0 ? 1.0 : y;
      v = static_cast<uint32_t>(n * y);
    }
    if (m_Type == 1) static_cast<uint8_t*>(m_Table[0])[i] = static_cast<uint8_t>(v);
    else static_cast<uint16_t*>(m_Table[0])[i] = static_cast<uint16_t>(v);
  }
  const size_t bytes = (n + 1) * EntryBytes(m_Type);
  for (int k = 1; k < 4; ++k) std::memcpy(m_Table[k], m_Table[0], bytes);
  m_Active = !(d == 0.0 && c == 0.5 && a == 1.0);
  return true;
}

bool LookUpTable::Save(MemBlockDesc& out) {
  return out.Add(uint32_t(33)) && out.Add(uint8_t(m_Type)) && out.Add(m_Black) && out.Add(m_Mid) &&
         out.Add(m_White) && out.Add(m_Strength);
}

bool LookUpTable::Restore(MemBlockDesc& in, int64_t& position) {
  int64_t before = position;
  uint32_t left = in.Read(position, uint32_t(0));
  if (position == before) return false;
  before = position;
  const uint8_t type = in.Read(position, uint8_t(0));
  if (position == before) return false;
  left = left ? left - 1 : 0;
  Init(type);
  double* values[4] = {&m_Black, &m_Mid, &m_White, &m_Strength};
  for (double* v : values) {
    if (left == 0) break;
    before = position;
    *v = in.Read(position, double(0));
    if (position == before) return false;
    left = left >= 8 ? left - 8 : 0;
  }
  // Skip what a longer record holds beyond the strength, but never past the block's end.
  position = left > in.m_Size - position ? in.m_Size : position + left;
  // A table that never had a type (every new image's) comes back as it was saved.
  if (type == 0) return true;
  return Refresh();
}
