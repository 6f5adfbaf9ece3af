// The operation list and its text file: what Save writes, that Load reads it back bit for
// bit, and what Load refuses (with the line at fault).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ScriptFiles.h"

using namespace scripttest;

namespace {

CTarvenScript::op* Add(CTarvenScript& s, uint32_t kind) {
  CTarvenScript::op* o = s.AddOp();
  EXPECT_NE(o, nullptr);
  o->kind = kind;
  return o;
}

TEST(TarvenScript, OperationList) {
  CTarvenScript s;
  EXPECT_EQ(s.GetOpCnt(), 0u);
  EXPECT_EQ(s.GetOp(0), nullptr);
  CTarvenScript::op* first = s.AddOp();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->kind, 0u);
  EXPECT_EQ(first->value1.bits | first->value2.bits | first->value3.bits | first->value4.bits, 0u);
  // The word in a slot is its first four bytes (the low half of the 64-bit slot).
  first->value1.i = -1;
  EXPECT_EQ(first->value1.bits, 0xFFFFFFFFu);
  // Records keep their addresses while the list grows.
  for (int i = 0; i < 5000; ++i) s.AddOp();
  EXPECT_EQ(s.GetOp(0), first);
  EXPECT_EQ(s.GetOpCnt(), 5001u);
  EXPECT_EQ(s.GetOp(5001), nullptr);
  s.ClearOps();
  EXPECT_EQ(s.GetOpCnt(), 0u);
}

TEST(TarvenScript, SavesNamedFormsAndRawRecords) {
  TempDir dir;
  CTarvenScript s;
  Add(s, CTarvenScript::kind_pan)->value1.d = 10.5;
  Add(s, CTarvenScript::kind_tilt)->value1.d = -0.0;
  Add(s, 4)->value1.i = -1;
  Add(s, CTarvenScript::kind_shoot);
  CTarvenScript::op* pt = Add(s, CTarvenScript::kind_pan_tilt);
  pt->value1.d = 1e-300;
  pt->value2.d = 0.1;
  CTarvenScript::op* row = Add(s, CTarvenScript::kind_row);
  row->value2.u = 4;
  row->value3.d = 80;
  CTarvenScript::op* helix = Add(s, CTarvenScript::kind_helix);
  helix->value2.u = 2;
  helix->value3.u = 4294967295u;
  helix->value4.d = -30;
  CTarvenScript::op* seq = Add(s, CTarvenScript::kind_sequence_start);
  seq->value2.u = 0;
  seq->value3.d = 80;
  Add(s, CTarvenScript::kind_sequence_shot);
  // Records the named forms cannot hold: a value that is no number, a slot the kind does not
  // name, a count with a high half, an unknown kind.
  Add(s, CTarvenScript::kind_pan)->value1.d = std::numeric_limits<double>::quiet_NaN();
  Add(s, CTarvenScript::kind_shoot)->value4.bits = 7;
  Add(s, CTarvenScript::kind_row)->value2.bits = 0x100000004ull;
  Add(s, 0xDEADBEEF)->value3.d = 1.0;

  const std::string text = SaveText(s, dir);
  EXPECT_EQ(text,
            "TARVENSCRIPT 1\n"
            "PAN 10.5\n"
            "TILT -0\n"
            "OP 0x00000004 0x00000000FFFFFFFF\n"
            "SHOOT\n"
            "PANTILT 1e-300 0.1\n"
            "ROW 4 80\n"
            "HELIX 2 4294967295 -30\n"
            "SEQUENCE_START 0 80\n"
            "SEQUENCE_SHOT\n"
            "OP 0x00000001 0x7FF8000000000000\n"
            "OP 0x00000020 0x0000000000000000 0x0000000000000000 0x0000000000000000 0x0000000000000007\n"
            "OP 0x13000001 0x0000000000000000 0x0000000100000004\n"
            "OP 0xDEADBEEF 0x0000000000000000 0x0000000000000000 0x3FF0000000000000\n");

  CTarvenScript back;
  ASSERT_TRUE(LoadText(back, dir, text));
  ASSERT_EQ(back.GetOpCnt(), s.GetOpCnt());
  for (uint32_t i = 0; i < s.GetOpCnt(); ++i) EXPECT_TRUE(SameOp(*back.GetOp(i), *s.GetOp(i))) << i;
  EXPECT_TRUE(std::signbit(back.GetOp(1)->value1.d));
}

TEST(TarvenScript, ReadsWhatPeopleWrite) {
  TempDir dir;
  CTarvenScript s;
  uint32_t line = 99;
  ASSERT_TRUE(LoadText(s, dir,
                       "# a head script\r\n\r\ntarvenscript 1\r\n  pan\t20   # the first column\r\n"
                       "Shoot\r\nROW 0x10 1.5e2\r\nOP 32\r\nSEQUENCE_SHOT",
                       &line));
  EXPECT_EQ(line, 0u);
  ASSERT_EQ(s.GetOpCnt(), 5u);
  EXPECT_EQ(s.GetOp(0)->kind, uint32_t(CTarvenScript::kind_pan));
  EXPECT_EQ(s.GetOp(0)->value1.d, 20.0);
  EXPECT_EQ(s.GetOp(1)->kind, uint32_t(CTarvenScript::kind_shoot));
  EXPECT_EQ(s.GetOp(2)->value2.u, 16u);
  EXPECT_EQ(s.GetOp(2)->value3.d, 150.0);
  EXPECT_EQ(s.GetOp(3)->kind, 32u);
  EXPECT_EQ(s.GetOp(4)->kind, uint32_t(CTarvenScript::kind_sequence_shot));

  CTarvenScript empty;
  ASSERT_TRUE(LoadText(empty, dir, "TARVENSCRIPT 1\n"));
  EXPECT_EQ(empty.GetOpCnt(), 0u);
}

TEST(TarvenScript, RefusesWhatIsNoHeadScript) {
  TempDir dir;
  const std::string head = "TARVENSCRIPT 1\n";
  struct Case {
    std::string text;
    uint32_t line;
  } cases[] = {
      {"", 0},
      {"# only a comment\n", 0},
      {"PAN 1\n", 1},
      {"TARVENSCRIPT 2\n", 1},
      {"TARVENSCRIPT 1 x\n", 1},
      {head + "PAN\n", 2},
      {head + "PAN 1 2\n", 2},
      {head + "\nWAIT 3\n", 3},
      {head + "PAN nan\n", 2},
      {head + "PAN inf\n", 2},
      {head + "PAN 1e999\n", 2},
      {head + "PAN 10x\n", 2},
      {head + "PAN 0x10\n", 2},
      {head + "ROW -1 80\n", 2},
      {head + "ROW 4294967296 80\n", 2},
      {head + "ROW 4.5 80\n", 2},
      {head + "HELIX 1 2\n", 2},
      {head + "OP\n", 2},
      {head + "OP 0x100000000\n", 2},
      {head + "OP 1 12\n", 2},
      {head + "OP 1 0x\n", 2},
      {head + "OP 1 0x10000000000000000\n", 2},
      {head + "OP 1 0x1 0x2 0x3 0x4 0x5\n", 2},
      {head + "SHOOT\nPAN " + std::string(2000, '1') + "\n", 3},
      {head + "SH\x01OT\n", 2},
      {head + std::string("SHOOT\0\n", 7), 2},
  };
  for (const Case& c : cases) {
    CTarvenScript s;
    s.AddOp()->kind = 77;  // a failed load leaves the script as it was
    uint32_t line = 12345;
    EXPECT_FALSE(LoadText(s, dir, c.text, &line)) << c.text.substr(0, 60);
    EXPECT_EQ(line, c.line) << c.text.substr(0, 60);
    ASSERT_EQ(s.GetOpCnt(), 1u);
    EXPECT_EQ(s.GetOp(0)->kind, 77u);
  }

  CTarvenScript s;
  EXPECT_FALSE(s.Load(nullptr, nullptr));
  EXPECT_FALSE(s.Save(nullptr));
  // A read error (/proc/self/mem opens for reading, but offset 0 cannot be read) is no line's
  // fault. (A folder is refused by the open itself.)
  EXPECT_EQ(dyn_wfopen(platform::Utf8ToWide(dir.path).c_str(), L"rb"), nullptr);
  dyn_stream* unreadable = dyn_wfopen(L"/proc/self/mem", L"rb");
  ASSERT_NE(unreadable, nullptr);
  uint32_t line = 5;
  EXPECT_FALSE(s.Load(unreadable, &line));
  EXPECT_EQ(line, 0u);
  dyn_fclose(unreadable);
}

// At most kMaxOps operations: AddOp refuses more, and so does Load.
TEST(TarvenScript, OperationLimit) {
  TempDir dir;
  CTarvenScript s;
  for (uint32_t i = 0; i < CTarvenScript::kMaxOps; ++i) ASSERT_NE(s.AddOp(), nullptr);
  EXPECT_EQ(s.AddOp(), nullptr);
  EXPECT_EQ(s.GetOpCnt(), CTarvenScript::kMaxOps);

  std::string text = "TARVENSCRIPT 1\n";
  text.reserve(text.size() + 6 * (CTarvenScript::kMaxOps + 1));
  for (uint32_t i = 0; i < CTarvenScript::kMaxOps; ++i) text += "SHOOT\n";
  CTarvenScript full;
  ASSERT_TRUE(LoadText(full, dir, text));
  EXPECT_EQ(full.GetOpCnt(), CTarvenScript::kMaxOps);
  text += "SHOOT\n";
  uint32_t line = 0;
  CTarvenScript over;
  EXPECT_FALSE(LoadText(over, dir, text, &line));
  EXPECT_EQ(line, CTarvenScript::kMaxOps + 2);
}

}  // namespace
