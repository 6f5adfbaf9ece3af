// The camera head's binary script: header defaults, the generated actions (decoded by
// python3's struct module from the saved bytes), loading, and the import of its shots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PlanSupport.h"

using namespace plantest;

namespace {

void SetU16(TARVENscriptXP& s, int offset, uint16_t v) {
  s.header[offset] = uint8_t(v >> 8);
  s.header[offset + 1] = uint8_t(v);
}

// A camera head script of the given pattern over columns x rows between two tilts.
void Pattern(TARVENscriptXP& s, uint8_t mode, uint16_t columns, uint16_t rows, int16_t tiltStart, int16_t tiltEnd,
             uint16_t panRange = 360) {
  s.Default(TARVENscriptXP::orbiScope);
  SetU16(s, 1, panRange);
  SetU16(s, 3, uint16_t(tiltEnd));
  SetU16(s, 5, uint16_t(tiltStart));
  SetU16(s, 32, columns);
  SetU16(s, 34, rows);
  s.header[38] = mode;
}

// The records of the script as python3 decodes them from its saved bytes, without the header
// line.
std::vector<std::string> Records(TARVENscriptXP& s, std::string* header = nullptr) {
  panotest::TempDir dir;
  const std::string file = dir.File("script.bin");
  EXPECT_TRUE(SaveScript(s, file));
  std::vector<std::string> lines = DecodeWithPython(file);
  EXPECT_FALSE(lines.empty()) << "python3 failed";
  if (lines.empty()) return lines;
  if (header) *header = lines[0];
  lines.erase(lines.begin());
  return lines;
}

// The expected python line of a record of the camera head with the device defaults.
std::string Start(int pan, int tilt) { return "1 " + std::to_string(pan) + " " + std::to_string(tilt) + " 3000 3000 20 20 0 0 00000000000000 000000000000"; }
std::string Shot(int pan, int tilt) { return "2 " + std::to_string(pan) + " " + std::to_string(tilt) + " 3000 3000 20 20 0 0 05000a00000100 000000000000"; }
const std::string kEnd = "255 0 0 3000 3000 20 20 0 0 00000000000000 00000000ff00";

class PanoXPScriptBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!panotest::HaveTool(kPython)) GTEST_SKIP() << "python3 is not installed";
  }
};

TEST(PanoXPScript, HeaderDefaults) {
  TARVENscriptXP s;
  uint8_t want[256] = {};
  const uint8_t generic[] = {0, 0x01, 0x68, 0x00, 0x5A, 0xFF, 0xA6, 0, 0, 0x00, 0x5A, 0xFF, 0xA6};
  std::memcpy(want, generic, sizeof generic);
  std::memcpy(want + 224, "user defined", 12);
  EXPECT_EQ(std::memcmp(s.header, want, 256), 0);
  EXPECT_EQ(s.GetItemCnt(), 0u);
  EXPECT_EQ(s.current_action, nullptr);

  s.header[30] = 0xFF;
  s.header[38] = 0xFF;
  ASSERT_TRUE(s.Default(TARVENscriptXP::orbiScope));
  const uint8_t device[] = {0x0B, 0xB8, 0x0B, 0xB8, 0x0B, 0xB8, 0x0B, 0xB8, 0x1E};
  std::memcpy(want + 13, device, sizeof device);
  want[25] = 0x05;
  want[27] = 0x0A;
  want[30] = 0x01;
  const uint8_t steps[] = {0x00, 0x00, 0x5D, 0xC0, 0x00, 0x00, 0x5D, 0xC0};
  std::memcpy(want + 39, steps, sizeof steps);
  EXPECT_EQ(std::memcmp(s.header, want, 256), 0);
}

TEST_F(PanoXPScriptBytes, RowsContinueTheTurn) {
  TARVENscriptXP s;
  Pattern(s, 0x00, 4, 3, -45, 45);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  std::string header;
  const std::vector<std::string> got = Records(s, &header);
  std::vector<std::string> want = {Start(0, -3000)};
  for (int i = 0; i < 12; ++i) want.push_back(Shot(i * 6000, (i / 4 - 1) * 3000));
  want.push_back(kEnd);
  EXPECT_EQ(got, want);
  EXPECT_EQ(header, "header 360 45 -45 3000 3000 3000 3000 4 3 12 0 24000 24000 user defined");
  EXPECT_EQ(s.GetItemCnt(), 14u);
  EXPECT_EQ(s.state, 0u);
}

TEST_F(PanoXPScriptBytes, CosineShortensRowsAwayFromTheHorizon) {
  TARVENscriptXP s;
  Pattern(s, 0x80, 4, 3, -45, 45);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  // 3 shots 8000 steps apart at -45 and 45 degrees, 4 at the horizon; each row goes on from
  // the nearest turn of pan 0.
  const std::vector<std::string> want = {Start(0, -3000),  Shot(0, -3000),    Shot(8000, -3000), Shot(16000, -3000),
                                         Shot(24000, 0),   Shot(30000, 0),    Shot(36000, 0),    Shot(42000, 0),
                                         Shot(48000, 3000), Shot(56000, 3000), Shot(64000, 3000), kEnd};
  std::string header;
  EXPECT_EQ(Records(s, &header), want);
  EXPECT_NE(header.find(" 10 128 "), std::string::npos) << header;  // shot count 10, mode 0x80
}

TEST_F(PanoXPScriptBytes, PoleRowsGetOneShot) {
  TARVENscriptXP rows;
  Pattern(rows, 0x00, 4, 3, -90, 90);
  ASSERT_TRUE(rows.Generate(TARVENscriptXP::orbiScope));
  // After the single shot at the nadir the next row starts at the same pan.
  EXPECT_EQ(Records(rows), (std::vector<std::string>{Start(0, -6000), Shot(0, -6000), Shot(0, 0), Shot(6000, 0),
                                                     Shot(12000, 0), Shot(18000, 0), Shot(24000, 6000), kEnd}));

  TARVENscriptXP columns;
  Pattern(columns, 0x10, 4, 3, -90, 90);
  ASSERT_TRUE(columns.Generate(TARVENscriptXP::orbiScope));
  EXPECT_EQ(Records(columns), (std::vector<std::string>{Start(0, -6000), Shot(0, -6000), Shot(0, 0), Shot(0, 6000),
                                                        Shot(6000, 0), Shot(12000, 0), Shot(18000, 0), kEnd}));

  Pattern(columns, 0x10, 4, 3, -45, 45);
  ASSERT_TRUE(columns.Generate(TARVENscriptXP::orbiScope));
  std::vector<std::string> want = {Start(0, -3000)};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 3; ++r) want.push_back(Shot(c * 6000, (r - 1) * 3000));
  want.push_back(kEnd);
  EXPECT_EQ(Records(columns), want);
}

std::string Sweep(int pan, int tilt, int shots) {
  return "3 " + std::to_string(pan) + " " + std::to_string(tilt) + " 3000 3000 20 20 0 " + std::to_string(shots) +
         " 00000000000000 000000000000";
}

// Continuous rows start and end a quarter column step outside the first and the last shot:
// the start is the negated column step shifted right by two (rounding down), the end mirrors
// it after the row.
TEST_F(PanoXPScriptBytes, ContinuousRowsSweep) {
  TARVENscriptXP s;
  Pattern(s, 0x40, 4, 2, -30, 30);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  EXPECT_EQ(Records(s), (std::vector<std::string>{Start(-1500, -2000), Sweep(19500, -2000, 4), Start(22500, 2000),
                                                  Sweep(43500, 2000, 4), kEnd}));

  // 9 columns: the step 24000 / 9 = 2666 gives -(2666) >> 2 = -667 (not -666).
  Pattern(s, 0xC0, 9, 1, 0, 0);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  EXPECT_EQ(Records(s), (std::vector<std::string>{Start(-667, 0), Sweep(22011, 0, 9), kEnd}));

  // A pan range below a full turn spreads the columns over it including both ends.
  Pattern(s, 0x40, 4, 1, 10, 10, 180);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  EXPECT_EQ(Records(s), (std::vector<std::string>{Start(-1000, 666), Sweep(13000, 666, 4), kEnd}));
}

TEST_F(PanoXPScriptBytes, Helix) {
  TARVENscriptXP s;
  Pattern(s, 0x20, 4, 2, -30, 30);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  std::string header;
  // Two turns plus half a column step, tilt word 3000 / (2 x 360 / 60), 4 x 2 + 1 shots.
  EXPECT_EQ(Records(s, &header),
            (std::vector<std::string>{Start(0, -2000), "4 51000 2000 3000 250 20 20 0 9 00000000000000 000000000000",
                                      kEnd}));
  EXPECT_NE(header.find(" 9 32 "), std::string::npos) << header;

  // Without tilt travel the tilt word is 0; without columns or rows there is no helix.
  Pattern(s, 0x20, 4, 2, 10, 10);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  EXPECT_EQ(Records(s), (std::vector<std::string>{Start(0, 666), "4 51000 666 3000 0 20 20 0 9 00000000000000 000000000000",
                                                  kEnd}));
  for (auto [columns, rows] : {std::pair<int, int>{0, 2}, {4, 0}}) {
    Pattern(s, 0x20, uint16_t(columns), uint16_t(rows), -30, 30);
    ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
    const std::vector<std::string> got = Records(s, &header);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], kEnd);
    EXPECT_NE(header.find(" 0 32 "), std::string::npos) << header;
  }
}

TEST(PanoXPScript, GenerateLimitsAndDevices) {
  TARVENscriptXP s;
  Pattern(s, 0x00, 100, 100, -80, 80);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  EXPECT_EQ(s.GetItemCnt(), TARVENscriptXP::kMaxActions + 1);
  EXPECT_EQ(s.GetOp(s.GetItemCnt() - 1)->record[0], 255);
  EXPECT_EQ(s.header[36] << 8 | s.header[37], int(TARVENscriptXP::kMaxActions) - 1);

  const uint32_t before = s.GetItemCnt();
  EXPECT_FALSE(s.Generate(TARVENscriptXP::_DEVICE(2)));
  EXPECT_EQ(s.GetItemCnt(), before);

  // Columns whose rows all lie at a pole get no shot after the first column; 19999 of them
  // with 3000 rows each are passed at once.
  Pattern(s, 0x10, 20000, 3000, 90, 90);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  EXPECT_EQ(s.GetItemCnt(), 3002u);
  EXPECT_EQ(s.header[36] << 8 | s.header[37], 3000);

  // Headers of any content end in a script of at most kMaxActions + 1 actions, quickly.
  const int16_t tilts[][2] = {{-32768, 32767}, {32767, -32768}, {-90, 90}, {0, 0}, {90, 90}, {-200, 300}};
  for (uint8_t mode : {0x00, 0x10, 0x20, 0x40, 0x80, 0xC0})
    for (uint16_t n : {0, 1, 2, 65535})
      for (const auto& t : tilts)
        for (uint16_t range : {0, 1, 360, 720, 65535}) {
          Pattern(s, mode, n, n, t[0], t[1], range);
          ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
          EXPECT_LE(s.GetItemCnt(), TARVENscriptXP::kMaxActions + 1);
          EXPECT_EQ(s.GetOp(s.GetItemCnt() - 1)->record[0], 255);
        }
}

TEST(PanoXPScript, SaveLoadAndCopy) {
  TARVENscriptXP s;
  Pattern(s, 0x00, 2, 1, 0, 0);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  MemBlockDesc block;
  ASSERT_TRUE(s.Save(&block));
  ASSERT_EQ(block.m_Size, 256 + 32 * 4);

  TARVENscriptXP back;
  ASSERT_TRUE(back.Load(&block));
  EXPECT_EQ(std::memcmp(back.header, s.header, 256), 0);
  ASSERT_EQ(back.GetItemCnt(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(back.GetOp(i)->record, s.GetOp(i)->record, 32), 0);
  // Load appends.
  ASSERT_TRUE(back.Load(&block));
  EXPECT_EQ(back.GetItemCnt(), 8u);

  // A header and three records, the second the end: two actions.
  MemBlockDesc three;
  three.Create(256 + 96);
  three.m_pData[256] = 2;
  three.m_pData[256 + 32] = 255;
  three.m_pData[256 + 64] = 2;
  TARVENscriptXP loaded;
  ASSERT_TRUE(loaded.Load(&three));
  EXPECT_EQ(loaded.GetItemCnt(), 2u);
  // A record cut short is dropped; fewer than 256 bytes are no script.
  MemBlockDesc cut;
  cut.Create(256 + 40);
  cut.m_pData[256] = 2;
  TARVENscriptXP partial;
  ASSERT_TRUE(partial.Load(&cut));
  EXPECT_EQ(partial.GetItemCnt(), 1u);
  MemBlockDesc tiny;
  tiny.Create(255);
  EXPECT_FALSE(partial.Load(&tiny));
  EXPECT_FALSE(partial.Load(nullptr));
  EXPECT_FALSE(partial.Save(nullptr));

  TARVENscriptXP copy(s);
  EXPECT_EQ(std::memcmp(copy.header, s.header, 256), 0);
  ASSERT_EQ(copy.GetItemCnt(), s.GetItemCnt());
  EXPECT_NE(copy.GetOp(1), s.GetOp(1));
  EXPECT_EQ(std::memcmp(copy.GetOp(1)->record, s.GetOp(1)->record, 32), 0);
  copy = loaded;
  EXPECT_EQ(copy.GetItemCnt(), 2u);

  TARVENscriptXP* many = new_TARVENscriptXP(3);
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(std::memcmp(many[2].header + 224, "user defined", 13), 0);
  delete[] many;
  EXPECT_EQ(new_TARVENscriptXP(0), nullptr);
  TARVENscriptXP::Action* action = new_TARVENscriptXP_Action(1);
  ASSERT_NE(action, nullptr);
  action->record[5] = 7;
  action->Clear();
  EXPECT_EQ(action->record[5], 0);
  delete action;
}

// --- Import ----------------------------------------------------------------------------------

void Record(TARVENscriptXP& s, uint8_t opcode, int32_t pan, int32_t tilt, uint16_t shots = 0) {
  auto* a = new TARVENscriptXP::Action();
  a->record[0] = opcode;
  for (int i = 0; i < 4; ++i) {
    a->record[1 + i] = uint8_t(uint32_t(pan) >> (24 - 8 * i));
    a->record[5 + i] = uint8_t(uint32_t(tilt) >> (24 - 8 * i));
  }
  a->record[17] = uint8_t(shots >> 8);
  a->record[18] = uint8_t(shots);
  s.AddItem(a, s.GetItemCnt(), false);
}

TEST(PanoXPScriptImport, SweepShotsAreCentred) {
  TARVENPanoramaProject p;
  UseSensor(p);
  TARVENscriptXP s;
  s.Default(TARVENscriptXP::orbiScope);
  Record(s, 1, 0, 0);
  Record(s, 3, 12000, 0, 4);
  ASSERT_TRUE(p.ImportXPscript(&s, 1));
  // Shots at 22.5, 67.5, 112.5 and 157.5 degrees, moved by 90 to centre them on 180.
  ExpectPositions(Positions(p), {{112.5, 0}, {157.5, 0}, {202.5, 0}, {247.5, 0}});
  EXPECT_EQ(PathOf(p), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(PanoXPScriptImport, GeneratedHelixAndRows) {
  TARVENPanoramaProject p;
  UseSensor(p);
  TARVENscriptXP s;
  Pattern(s, 0x20, 4, 2, -30, 30);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  ASSERT_TRUE(p.ImportXPscript(&s, 0));
  // 9 shots 90 degrees apart over two turns, the tilt rising from -30 to 30; wrapped to
  // 0..270 and centred by 45.
  std::vector<Pos> want;
  for (int k = 0; k < 9; ++k) want.push_back({45.0 + (k % 4) * 90.0, -30.0 + k * 7.5});
  ExpectPositions(Positions(p), want);

  // The rows pattern: 12 shots, the wrapped turns of each row land on the same pans.
  Pattern(s, 0x00, 4, 3, -45, 45);
  ASSERT_TRUE(s.Generate(TARVENscriptXP::orbiScope));
  ASSERT_TRUE(p.ImportXPscript(&s, 0));
  want.clear();
  for (int i = 0; i < 12; ++i) want.push_back({45.0 + (i % 4) * 90.0, (i / 4 - 1) * 45.0});
  ExpectPositions(Positions(p), want);
}

TEST(PanoXPScriptImport, DegreesWithoutStepCountsAndHelixEdges) {
  TARVENPanoramaProject p;
  UseSensor(p);
  TARVENscriptXP s;  // steps per turn 0: positions are degrees
  Record(s, 2, 10, 5);
  Record(s, 2, 30, 5);
  ASSERT_TRUE(p.ImportXPscript(&s, 1));
  ExpectPositions(Positions(p), {{170, 5}, {190, 5}});

  struct Case {
    int32_t end;
    uint16_t shots;
    uint32_t tiles;
  } cases[] = {
      {3600, 0, 1},      // no helix shots asked: the shot before it only
      {-100, 5, 1},      // no forward travel
      {2, 65535, 1},     // a travel shorter than the spacing: spacing 0
      {3600, 1, 1},      // a single shot at the start, where the shot before it is
      {3600, 10, 10},    // the first helix shot is at the start as well
  };
  for (const Case& c : cases) {
    TARVENscriptXP h;
    Record(h, 2, 0, 0);
    Record(h, 4, c.end, 20, c.shots);
    ASSERT_TRUE(p.ImportXPscript(&h, 1)) << c.end << " " << c.shots;
    EXPECT_EQ(p.GetItemCnt(), c.tiles) << c.end << " " << c.shots;
  }
  // The last helix shot reaches the end tilt.
  EXPECT_NEAR(TileAt(p, p.GetItemCnt() - 1)->pos_y, 20.0, 1e-12);
}

TEST(PanoXPScriptImport, RefusedScripts) {
  TARVENPanoramaProject p;
  UseSensor(p);
  AddTile(p, 1, 2);
  AddNode(p, 0);
  TARVENscriptXP empty;
  EXPECT_FALSE(p.ImportXPscript(nullptr, 1));
  EXPECT_FALSE(p.ImportXPscript(&empty, 1));
  TARVENscriptXP moves;  // actions, but no shot
  Record(moves, 1, 5, 5);
  Record(moves, 255, 0, 0);
  EXPECT_FALSE(p.ImportXPscript(&moves, 1));
  TARVENscriptXP many;  // two sweeps of 65535 shots: more than 100,000
  Record(many, 3, 1000000, 0, 65535);
  Record(many, 3, 2000000, 0, 65535);
  EXPECT_FALSE(p.ImportXPscript(&many, 1));
  TARVENscriptXP wide;  // a helix whose spacing rounds down to one step: 131067 shots
  Record(wide, 4, 1966, 0, 65535);
  EXPECT_FALSE(p.ImportXPscript(&wide, 1));
  // The project is unchanged by all of these.
  ExpectPositions(Positions(p), {{1, 2}});
  EXPECT_EQ(PathOf(p), std::vector<uint32_t>{0});

  // Without lens model or usable sensor the import fails with the project emptied.
  p.lens.focal_length = 0;
  TARVENscriptXP one;
  Record(one, 2, 0, 0);
  EXPECT_FALSE(p.ImportXPscript(&one, 1));
  EXPECT_EQ(p.GetItemCnt(), 0u);
  EXPECT_EQ(p.path.GetItemCnt(), 0u);
}

}  // namespace
