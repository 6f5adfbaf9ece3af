// The tone curve: its states, the stated entries, the numpy fit, and its record.
#include <cmath>
#include <cstring>
#include <sstream>

#include "TestSupport.h"

namespace {

// Type 1 tables hold 8-bit entries, and any other type is read as 16-bit. The table must have been
// set up by Init, and i must stay below 256 or 65536 to match. Only the first of the four channel
// tables is read.
uint32_t Entry(const LookUpTable& t, uint32_t i) {
  return t.m_Type == 1 ? static_cast<const uint8_t*>(t.m_Table[0])[i]
                       : static_cast<const uint16_t*>(t.m_Table[0])[i];
}

TEST(LookUpTable, StatesAndStatedEntries) {
  LookUpTable t;
  EXPECT_EQ(t.m_Type, 0);
  EXPECT_FALSE(t.m_Active);
  EXPECT_FALSE(t.Refresh());
  ASSERT_TRUE(t.Init(1));
  // A mid point of 0.5 between 0 and 1 is the identity. Refresh returns true because the table was
  // built, while m_Active stays false because applying it would change nothing.
  t.m_Black = 0, t.m_Mid = 0.5, t.m_White = 1, t.m_Strength = 1;
  EXPECT_TRUE(t.Refresh());
  EXPECT_FALSE(t.m_Active);
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(Entry(t, i), i);
  t.m_Mid = 0.25;
  t.Refresh();
  EXPECT_TRUE(t.m_Active);
  // The parabola through (0, 0), (0.25, 0.5) and (1, 1) is 7/3 x - 4/3 x^2. At 64/255 it gives
  // 127.9 and at 128/255 it gives 212.998, so the expected 127 and 212 show that entries are cut
  // down, not rounded.
  EXPECT_EQ(Entry(t, 64), 127u);
  EXPECT_EQ(Entry(t, 128), 212u);
  EXPECT_EQ(Entry(t, 255), 255u);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(0, std::memcmp(t.m_Table[0], t.m_Table[k], 256));
  // Half the strength: the scaled points are (0, 0.375, 1).
  LookUpTable h;
  h.Init(1);
  // Strength pulls the points towards the neutral 0, 0.5, 1: 0.5 + 0.5 * (0.25 - 0.5) = 0.375.
  // Black and white are left at their defaults here, which must be 0 and 1 for the tables to
  // agree.
  h.m_Mid = 0.375, h.m_Strength = 1;
  h.Refresh();
  t.m_Strength = 0.5;
  t.Refresh();
  EXPECT_EQ(0, std::memcmp(t.m_Table[0], h.m_Table[0], 256));
  // A refused type also discards the table that was there, so a failed Init leaves the object in
  // state 0.
  EXPECT_FALSE(t.Init(3));
  EXPECT_EQ(t.m_Table[0], nullptr);
  EXPECT_EQ(t.m_Type, 0);
}

TEST(LookUpTable, DegeneratePointsGiveZeroTable) {
  struct P { double black, mid, white; };
  // In each case two of the three points share an x position, so no curve passes through them.
  // Refresh still returns true and the all-zero table is active, which means lookups turn every
  // channel to 0.
  for (P p : {P{0.3, 0.3, 1.0}, P{0.0, 0.8, 0.8}, P{0.4, 0.2, 0.4}}) {
    for (uint8_t type : {uint8_t(1), uint8_t(2)}) {
      LookUpTable t;
      t.Init(type);
      t.m_Black = p.black, t.m_Mid = p.mid, t.m_White = p.white, t.m_Strength = 1;
      EXPECT_TRUE(t.Refresh());
      EXPECT_TRUE(t.m_Active);
      const uint32_t n = type == 1 ? 255 : 65535;
      for (uint32_t i = 0; i <= n; i += 97) ASSERT_EQ(Entry(t, i), 0u) << p.black << " " << p.mid;
    }
  }
}

TEST(LookUpTable, LookUpOfBothRecords) {
  LookUpTable t;
  t.Init(1);
  t.m_Mid = 0.25, t.m_Strength = 1;
  t.Refresh();
  pixel_argb8 p{64, 128, 255, 64};
  t.LookUp(p);
  EXPECT_EQ(p.b, 127);
  EXPECT_EQ(p.a, 127) << "alpha is mapped as well";
  // An 8-bit table is indexed by the high byte of a 16-bit channel: (64 * 256 + 5) >> 8 is 64. The
  // entry 127 is then multiplied by 257, which would take 255 to exactly 65535.
  pixel_argb16 q{64 * 256 + 5, 0, 0, 0};
  t.LookUp(q);
  EXPECT_EQ(q.b, 127 * 257);
  LookUpTable w;
  w.Init(2);
  w.m_Mid = 0.25, w.m_Strength = 1;
  w.Refresh();
  pixel_argb8 r{64, 0, 0, 0};
  w.LookUp(r);
  // The opposite case widens first: the 8-bit value times 257 is the index, and the high byte of
  // the 16-bit entry is the result.
  EXPECT_EQ(r.b, Entry(w, 64 * 257) >> 8);
  pixel_argb16 q2{1000, 30000, 65535, 0};
  w.LookUp(q2);
  EXPECT_EQ(q2.b, Entry(w, 1000));
  EXPECT_EQ(q2.g, Entry(w, 30000));
  EXPECT_EQ(q2.r, Entry(w, 65535));
  EXPECT_EQ(q2.a, Entry(w, 0));
  LookUpTable inactive;
  pixel_argb8 s{1, 2, 3, 4};
  inactive.LookUp(s);
  EXPECT_EQ(s.b, 1);
}

TEST(LookUpTable, CurveMatchesNumpyPolyfit) {
  struct P { double black, mid, white, strength; uint8_t type; };
  const P points[] = {{0.1, 0.4, 0.9, 0.5, 1}, {0.05, 0.3, 0.8, 1.0, 1}, {0.2, 0.6, 0.95, 1.0, 2},
                      {0.0, 0.7, 1.0, 0.8, 2}};
  std::vector<std::string> args;
  for (const P& p : points) {
    for (double v : {p.black, p.mid, p.white, p.strength}) {
      std::ostringstream o;
      // 17 significant digits carry a double through text unchanged, so both sides fit the same
      // points.
      o.precision(17);
      o << v;
      args.push_back(o.str());
    }
    args.push_back(std::to_string(p.type));
  }
  std::string out;
  RASTER_ORACLE("lut_oracle.py", args, &out);
  std::istringstream lines(out);
  for (const P& p : points) {
    std::string line;
    std::getline(lines, line);
    std::istringstream in(line);
    LookUpTable t;
    t.Init(p.type);
    t.m_Black = p.black, t.m_Mid = p.mid, t.m_White = p.white, t.m_Strength = p.strength;
    t.Refresh();
    uint32_t i = 0, off = 0;
    for (long v; in >> v; ++i) {
      // A difference of one is allowed because cutting down can fall on either side of a whole
      // number when the fits differ in the last bits.
      ASSERT_LE(std::labs(long(Entry(t, i)) - v), 1) << "entry " << i;
      off += Entry(t, i) != uint32_t(v);
    }
    // The loop above would also pass on an empty line, so the number of values read is checked
    // too. The limit below then allows one deviating entry in 256 and 654 in 65536.
    EXPECT_EQ(i, p.type == 1 ? 256u : 65536u);
    EXPECT_LT(off, i / 100) << "entries off by one";
  }
}

TEST(LookUpTable, RecordRoundTripAndCopies) {
  LookUpTable t;
  t.Init(1);
  t.m_Black = 0.1, t.m_Mid = 0.4, t.m_White = 0.9, t.m_Strength = 0.5;
  t.Refresh();
  MemBlockDesc block;
  // A leading byte moves the record to offset 1, so code that ignored the position would fail
  // here.
  block.Add(uint8_t(7));
  ASSERT_TRUE(t.Save(block));
  // The record is a 4-byte count, the type byte and four doubles: 4 + 1 + 32 = 37. The count
  // covers what follows it, hence 33.
  ASSERT_EQ(block.m_Size, 1 + 37);
  uint8_t head[5];
  block.Read(head, 1, 5);
  EXPECT_EQ(head[0], 33);
  EXPECT_EQ(head[4], 1);
  LookUpTable r;
  int64_t pos = 1;
  ASSERT_TRUE(r.Restore(block, pos));
  EXPECT_EQ(pos, 38);
  EXPECT_EQ(r.m_Mid, 0.4);
  EXPECT_EQ(r.m_Strength, 0.5);
  EXPECT_EQ(r.m_Active, t.m_Active);
  // The record has no room for table entries, so Restore has to rebuild all four tables from the
  // stored points.
  EXPECT_EQ(0, std::memcmp(r.m_Table[3], t.m_Table[0], 256));
  LookUpTable copy(t), assigned;
  assigned = t;
  for (LookUpTable* c : {&copy, &assigned}) {
    EXPECT_NE(c->m_Table[0], t.m_Table[0]);
    EXPECT_EQ(0, std::memcmp(c->m_Table[0], t.m_Table[0], 256));
  }
  // Truncated records fail with the position at the failing field.
  MemBlockDesc cut;
  block.Read(cut, 1, 20);
  pos = 0;
  EXPECT_FALSE(r.Restore(cut, pos));
  // The count, the type and the first double end at 4 + 1 + 8 = 13. Only 7 of the 20 bytes are
  // left, too few for the second double.
  EXPECT_EQ(pos, 13);
  // A count that claims more than the block holds skips only to the block's end.
  MemBlockDesc longer;
  longer.Add(uint32_t(0xFFFFFFF0));
  longer.Add(uint8_t(1));
  for (double v : {0.0, 0.5, 1.0, 1.0}) longer.Add(v);
  pos = 0;
  EXPECT_TRUE(r.Restore(longer, pos));
  EXPECT_EQ(pos, longer.m_Size);
}

}  // namespace
