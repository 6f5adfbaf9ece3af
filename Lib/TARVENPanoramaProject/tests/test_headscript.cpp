// Head scripts: the path exported as operations and files, text and binary script files
// told apart by their first bytes, and the shots of each kind of operation as tiles.
#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer run time's count of the bytes its allocator holds for the program (gcc ships
// no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DynStream/DynStream.h"
#include "PlanSupport.h"
#include "TARVENsettings/TarvenScript.h"

using namespace plantest;

namespace {

CTarvenScript::op* Op(CTarvenScript& s, uint32_t kind, double v1 = 0) {
  CTarvenScript::op* o = s.AddOp();
  o->kind = kind;
  o->value1.d = v1;
  return o;
}

void Row(CTarvenScript& s, uint32_t n, double span) {
  CTarvenScript::op* o = Op(s, CTarvenScript::kind_row);
  o->value2.u = n;
  o->value3.d = span;
}

void Helix(CTarvenScript& s, uint32_t a, uint32_t b, double change) {
  CTarvenScript::op* o = Op(s, CTarvenScript::kind_helix);
  o->value2.u = a;
  o->value3.u = b;
  o->value4.d = change;
}

void Sequence(CTarvenScript& s, uint32_t n, double span) {
  CTarvenScript::op* o = Op(s, CTarvenScript::kind_sequence_start);
  o->value2.u = n;
  o->value3.d = span;
}

TEST(PanoHeadScript, ExportWritesFourOperationsPerNode) {
  TARVENPanoramaProject p;
  AddTile(p, 10, -20);
  AddTile(p, 200, 0);
  AddTile(p, 350.5, 45);
  for (uint32_t n : {2u, 0u, 1u}) AddNode(p, n);
  CTarvenScript s;
  Op(s, 99);
  ASSERT_TRUE(p.ExportTARVENscript(&s, false));
  ASSERT_EQ(s.GetOpCnt(), 12u);
  const Pos order[] = {{350.5, 45}, {10, -20}, {200, 0}};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.GetOp(4 * i)->kind, 1u);
    EXPECT_EQ(s.GetOp(4 * i)->value1.d, order[i].pan);
    EXPECT_EQ(s.GetOp(4 * i + 1)->kind, 2u);
    EXPECT_EQ(s.GetOp(4 * i + 1)->value1.d, order[i].tilt);
    EXPECT_EQ(s.GetOp(4 * i + 2)->kind, 4u);
    EXPECT_EQ(s.GetOp(4 * i + 2)->value1.i, -1);
    EXPECT_EQ(s.GetOp(4 * i + 3)->kind, 32u);
  }
  // Appended after what the script holds.
  ASSERT_TRUE(p.ExportTARVENscript(&s, true));
  EXPECT_EQ(s.GetOpCnt(), 24u);
  EXPECT_EQ(s.GetOp(12)->value1.d, 350.5);

  // A node naming no tile fails the export; the other nodes are written.
  AddNode(p, 9);
  AddNode(p, 0);
  EXPECT_FALSE(p.ExportTARVENscript(&s, false));
  EXPECT_EQ(s.GetOpCnt(), 16u);
  EXPECT_FALSE(p.ExportTARVENscript(static_cast<void*>(nullptr), false));
}

TEST(PanoHeadScript, ExportFileAndImportItBack) {
  panotest::TempDir dir;
  TARVENPanoramaProject p;
  UseSensor(p);
  AddTile(p, 10, -20);
  AddTile(p, 50, 20);
  AddNode(p, 1);
  AddNode(p, 0);
  const std::wstring file = dir.WFile("path.txt");
  ASSERT_TRUE(p.ExportTARVENscript(file.c_str()));
  EXPECT_EQ(panotest::ReadFile(dir.File("path.txt")),
            "TARVENSCRIPT 1\nPAN 50\nTILT 20\nOP 0x00000004 0x00000000FFFFFFFF\nSHOOT\n"
            "PAN 10\nTILT -20\nOP 0x00000004 0x00000000FFFFFFFF\nSHOOT\n");

  TARVENPanoramaProject q;
  UseSensor(q);
  ASSERT_TRUE(q.ImportTARVENscript(file.c_str(), 1));
  // In path order, centred on 180.
  ExpectPositions(Positions(q), {{200, 20}, {160, -20}});
  EXPECT_EQ(PathOf(q), (std::vector<uint32_t>{0, 1}));

  // Without a path nothing is exported and no file is made.
  TARVENPanoramaProject none;
  AddTile(none, 1, 1);
  EXPECT_FALSE(none.ExportTARVENscript(dir.WFile("none.txt").c_str()));
  EXPECT_FALSE(panotest::Exists(dir.File("none.txt")));
  EXPECT_FALSE(p.ExportTARVENscript(dir.WFile("no/folder.txt").c_str()));
  EXPECT_FALSE(p.ExportTARVENscript(static_cast<const wchar_t*>(nullptr)));
}

// The first two bytes decide: text (LF, CR, printable ASCII) or binary.
TEST(PanoHeadScript, FileKindsByTheirFirstBytes) {
  panotest::TempDir dir;
  TARVENscriptXP xp;
  xp.Default(TARVENscriptXP::orbiScope);
  xp.header[33] = 2;  // two columns
  xp.header[35] = 1;  // one row
  ASSERT_TRUE(xp.Generate(TARVENscriptXP::orbiScope));
  MemBlockDesc block;
  ASSERT_TRUE(xp.Save(&block));
  const std::string binary(reinterpret_cast<const char*>(block.m_pData), size_t(block.m_Size));
  ASSERT_EQ(binary.substr(0, 2), std::string("\0\x01", 2));

  struct Case {
    std::string name, bytes;
    bool imports;
    uint32_t tiles;
  } cases[] = {
      {"text", "TARVENSCRIPT 1\nSHOOT\n", true, 1},
      {"line break first", "\nTARVENSCRIPT 1\nPAN 90\nSHOOT\nPAN 10\nSHOOT\n", true, 2},
      {"CR LF first", "\r\nTARVENSCRIPT 1\r\nSHOOT\r\n", true, 1},
      {"binary", binary, true, 2},
      {"one byte", "T", false, 0},
      {"empty", "", false, 0},
      {"text without shots", "TARVENSCRIPT 1\nPAN 5\n", false, 0},
      {"text without operations", "TARVENSCRIPT 1\n", false, 0},
      {"not a head script", "Hello\n", false, 0},
      {"binary too short", std::string("\0\x01", 2) + "short", false, 0},
      {"text bytes then a control byte", "T\x01" + std::string(300, 'x'), false, 0},
      {"a tab is no text byte", "\tTARVENSCRIPT 1\nSHOOT\n" + std::string(300, ' '), false, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(panotest::WriteFile(dir.File("s"), c.bytes));
    TARVENPanoramaProject p;
    UseSensor(p);
    AddTile(p, 7, 7);
    EXPECT_EQ(p.ImportTARVENscript(dir.WFile("s").c_str(), 1), c.imports) << c.name;
    EXPECT_EQ(p.GetItemCnt(), c.imports ? c.tiles : 1u) << c.name;
  }
  TARVENPanoramaProject p;
  UseSensor(p);
  EXPECT_FALSE(p.ImportTARVENscript(dir.WFile("missing").c_str(), 1));
  EXPECT_FALSE(p.ImportTARVENscript(static_cast<const wchar_t*>(nullptr), 1));

  // A binary file longer than a script of 100,000 actions is refused.
  std::string huge = binary.substr(0, 256) + std::string(32 * 100001 + 1, '\0');
  huge[256] = 2;
  ASSERT_TRUE(panotest::WriteFile(dir.File("huge"), huge));
  EXPECT_FALSE(p.ImportTARVENscript(dir.WFile("huge").c_str(), 1));
}

// Many shots at one position, from a text script and from a binary script (shoot actions at
// the zenith, as a columns pattern whose rows all lie at +90 gives): they become one tile
// with a bracket per shot, and every path node names it. Merging each later tile into the
// first compared its bracket with every bracket taken so far, each found by walking the list
// from its start: 3,000 shots took about 45 s here, 8,000 over four minutes; now a second.
TEST(PanoHeadScript, ManyShotsAtOnePositionMergeInLinearTime) {
  constexpr uint32_t kShots = 3000;
  panotest::TempDir dir;
  std::string text = "TARVENSCRIPT 1\nPANTILT 10 20\n";
  for (uint32_t i = 0; i < kShots; ++i) text += "SHOOT\n";
  std::string binary(256, '\0');
  binary[1] = 1;
  for (uint32_t i = 0; i < kShots; ++i) {
    std::string record(32, '\0');
    record[0] = 2;                // shoot at
    record[8] = 90;               // pan 0, tilt 90 (no steps per turn: plain degrees)
    binary += record;
  }
  binary += std::string(1, '\xff') + std::string(31, '\0');
  for (const std::string& bytes : {text, binary}) {
    ASSERT_TRUE(panotest::WriteFile(dir.File("s"), bytes));
    TARVENPanoramaProject p;
    UseSensor(p);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.ImportTARVENscript(dir.WFile("s").c_str(), 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(p.GetItemCnt(), 1u);
    EXPECT_EQ(TileAt(p, 0)->brackets.GetItemCnt(), kShots);
    const std::vector<uint32_t> path = PathOf(p);
    EXPECT_EQ(path, std::vector<uint32_t>(kShots, 0u));
  }
}

// Heap bytes in use: the sanitizer allocator's count in a sanitizer build, else malloc's.
size_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Many distinct positions: each shot holds little more than its own tile, bracket, image and
// path node (about 2.3 KB). Every tile used to get its footprint at once, a map of 100 x 100
// cells (12.5 KB a shot, 0.8 ms each; 100,000 positions took 84 s and 1.2 GB); the footprint
// is now computed where it is used, as for tiles read from a project file.
TEST(PanoHeadScript, DistinctPositionsHoldLittleMoreThanTheirRecords) {
  constexpr uint32_t kShots = 2000;
  panotest::TempDir dir;
  std::string text = "TARVENSCRIPT 1\n";
  for (uint32_t k = 0; k < kShots; ++k)
    text += "PANTILT " + std::to_string(k * 0.17) + " " + std::to_string(-80.0 + k * 0.08) + "\nSHOOT\n";
  ASSERT_TRUE(panotest::WriteFile(dir.File("s"), text));
  TARVENPanoramaProject p;
  UseSensor(p);
  const size_t before = HeapBytes();
  ASSERT_TRUE(p.ImportTARVENscript(dir.WFile("s").c_str(), 1));
  const double perShot = double(HeapBytes() - before) / kShots;
  ASSERT_EQ(p.GetItemCnt(), kShots);
  EXPECT_LT(perShot, 3000) << "bytes a shot";
  uint32_t maps = 0;
  for (uint32_t i = 0; i < kShots; ++i) maps += TileAt(p, i)->footprint.GetMapSize() ? 1 : 0;
  EXPECT_EQ(maps, 0u);
  // A tile's window still gives its footprint, computed then.
  TARVENPanoramaTile* t = TileAt(p, kShots / 2);
  double beginTheta, endTheta, beginPhi, endPhi;
  ASSERT_TRUE(p.GetTileWindow(kShots / 2, beginTheta, endTheta, beginPhi, endPhi));
  EXPECT_EQ(t->footprint.GetMapSize(), 100u);
  EXPECT_LE(beginTheta, t->pos_x - 45);
  EXPECT_GE(endTheta, t->pos_x + 45);
  EXPECT_LE(beginPhi, t->pos_y - 33);
  EXPECT_GE(endPhi, t->pos_y + 33);
}

// A named pipe given as head script is refused at once (the open would wait for a writer
// for ever); so are a device and a folder.
TEST(PanoHeadScript, WhatIsNoRegularFileIsRefusedAtOnce) {
  panotest::TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  for (const std::string& path : {dir.File("pipe"), std::string("/dev/zero"), dir.path}) {
    TARVENPanoramaProject p;
    UseSensor(p);
    panotest::PipeRelease release(dir.File("pipe"), std::chrono::seconds(5));
    EXPECT_FALSE(p.ImportTARVENscript(platform::Utf8ToWide(path).c_str(), 1)) << path;
    EXPECT_FALSE(release.Stop()) << path << ": the import waited on the pipe";
  }
}

TEST(PanoHeadScript, RowShots) {
  TARVENPanoramaProject p;
  UseSensor(p);
  CTarvenScript s;
  Op(s, CTarvenScript::kind_pan, 10);
  Op(s, CTarvenScript::kind_tilt, 0);
  Row(s, 4, 80);
  Op(s, CTarvenScript::kind_shoot);  // the pan is now 90
  ASSERT_TRUE(p.ImportTARVENscript(&s, 1, false));
  ExpectPositions(Positions(p), {{20, 0}, {40, 0}, {60, 0}, {80, 0}, {90, 0}});
  EXPECT_EQ(PathOf(p), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // Without wrap the pan range of the field of view is not clamped.
  TARVENPanoramaProject q;
  UseSensor(q);
  CTarvenScript far;
  Op(far, CTarvenScript::kind_pan, -30);
  Op(far, CTarvenScript::kind_shoot);
  Op(far, CTarvenScript::kind_pan, 400);
  Op(far, CTarvenScript::kind_shoot);
  ASSERT_TRUE(q.ImportTARVENscript(&far, 1, false));
  EXPECT_NEAR(q.fov.begin_theta, -30 - 45, 1e-9);
  EXPECT_NEAR(q.fov.end_theta, 400 + 45, 1e-9);
  ASSERT_TRUE(q.ImportTARVENscript(&far, 1, true));  // wrapped: 330 and 40, centred by -5
  ExpectPositions(Positions(q), {{325, 0}, {35, 0}});
  EXPECT_EQ(q.fov.begin_theta, 0);
  EXPECT_EQ(q.fov.end_theta, 360);
}

TEST(PanoHeadScript, HelixShots) {
  CTarvenScript s;
  Op(s, CTarvenScript::kind_tilt, -15);
  Helix(s, 2, 3, 30);
  TARVENPanoramaProject p;
  UseSensor(p);
  ASSERT_TRUE(p.ImportTARVENscript(&s, 1, false));
  ExpectPositions(Positions(p), {{0, -15}, {120, -10}, {240, -5}, {360, 0}, {480, 5}, {600, 10}, {0, 15}});
  // Wrapped: 0, 120, 240, 0, 120, 240 and 0, then centred by 60; the tilts keep them apart.
  ASSERT_TRUE(p.ImportTARVENscript(&s, 1, true));
  ExpectPositions(Positions(p), {{60, -15}, {180, -10}, {300, -5}, {60, 0}, {180, 5}, {300, 10}, {60, 15}});
  // Shots on the same wrapped position merge when the tilt is the same too.
  CTarvenScript flat;
  Helix(flat, 2, 2, 0);
  ASSERT_TRUE(p.ImportTARVENscript(&flat, 1, true));
  ExpectPositions(Positions(p), {{90, 0}, {270, 0}});
  EXPECT_EQ(PathOf(p), (std::vector<uint32_t>{0, 1, 0, 1, 0}));
  // A helix of no shots still shoots once at its end.
  CTarvenScript none;
  Helix(none, 0, 7, 12);
  ASSERT_TRUE(p.ImportTARVENscript(&none, 1, false));
  ExpectPositions(Positions(p), {{0, 12}});
}

TEST(PanoHeadScript, SequenceShots) {
  CTarvenScript s;
  Op(s, CTarvenScript::kind_sequence_shot);  // before any sequence start: ignored
  Op(s, CTarvenScript::kind_pan, 100);
  Sequence(s, 4, 80);
  for (int i = 0; i < 2; ++i) Op(s, CTarvenScript::kind_sequence_shot);
  Sequence(s, 0, 80);  // a count of 0 disables the following shots
  Op(s, CTarvenScript::kind_sequence_shot);
  CTarvenScript::op* pt = Op(s, CTarvenScript::kind_pan_tilt, 5);
  pt->value2.d = 30;
  Op(s, CTarvenScript::kind_shoot);
  Op(s, 0x77);  // unknown kinds do nothing
  TARVENPanoramaProject p;
  UseSensor(p);
  ASSERT_TRUE(p.ImportTARVENscript(&s, 1, true));
  // With a sequence the shots are wrapped but not centred.
  ExpectPositions(Positions(p), {{110, 0}, {130, 0}, {5, 30}});
}

TEST(PanoHeadScript, BracketsOfImportedTiles) {
  CTarvenScript s;
  Op(s, CTarvenScript::kind_shoot);
  TARVENPanoramaProject p;
  UseSensor(p);
  p.hdri.enabled = true;
  p.hdri.count = 3;
  p.hdri.step = 3;
  p.hdri.shutter = 2;
  ASSERT_TRUE(p.ImportTARVENscript(&s, 0, true));
  EXPECT_EQ(Evs(TileAt(p, 0)), (std::vector<int32_t>{-3, 0, 3}));
  auto* b = dynamic_cast<TARVENPanoramaBracketing*>(TileAt(p, 0)->brackets.GetItem(0));
  EXPECT_EQ(b->images[0]->size_flag, 1u);
  EXPECT_EQ(b->images[0]->orientation, 0);
  ASSERT_TRUE(p.ImportTARVENscript(&s, 4, true));
  EXPECT_EQ(Evs(TileAt(p, 0)), (std::vector<int32_t>{0, 0, 0, 0}));
  p.hdri.shutter = 1;
  ASSERT_TRUE(p.ImportTARVENscript(&s, 0, true));
  EXPECT_EQ(Evs(TileAt(p, 0)), std::vector<int32_t>{0});
  EXPECT_FALSE(p.ImportTARVENscript(&s, 1025, true));
}

TEST(PanoHeadScript, TilesWithALensModel) {
  CTarvenScript s;
  CTarvenScript::op* pt = Op(s, CTarvenScript::kind_pan_tilt, 30);
  pt->value2.d = 80;
  Op(s, CTarvenScript::kind_shoot);
  TARVENPanoramaProject p;
  p.lens_model = MakeRectilinear();
  ASSERT_TRUE(p.ImportTARVENscript(&s, 1, false));
  TARVENPanoramaTile* t = TileAt(p, 0);
  ASSERT_NE(t->lens_model, nullptr);
  EXPECT_NEAR(t->lens_model->GetPan(), 30, 1e-9);
  EXPECT_NEAR(t->lens_model->GetTilt(), 80, 1e-9);
  EXPECT_EQ(t->lens_model->GetRoll(), 0);
  // The footprint, computed when asked for, is the lens model's: it reaches over the zenith.
  double beginTheta, endTheta, beginPhi, endPhi;
  ASSERT_TRUE(p.GetTileWindow(0, beginTheta, endTheta, beginPhi, endPhi));
  EXPECT_EQ(endPhi, 90);
  EXPECT_EQ(t->footprint.end_phi, 90);
  // The tilt range of the field of view stops at the zenith.
  EXPECT_EQ(p.fov.end_phi, 90);
  EXPECT_NEAR(p.fov.begin_phi, 80 - std::atan(24.0 / 18) / 0.017453292519943295, 1e-9);
}

TEST(PanoHeadScript, RefusedScriptsLeaveTheProjectAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<CTarvenScript*> scripts;
  auto add = [&] { return scripts.emplace_back(new CTarvenScript()); };
  add();                                         // no operations
  Op(*add(), CTarvenScript::kind_pan, 10);       // no shot
  Row(*add(), 100001, 10);                       // too many shots
  Row(*add(), 4294967295u, 10);
  Helix(*add(), 65536, 65536, 1);
  {
    CTarvenScript* many = add();
    for (int i = 0; i < 100001; ++i) Op(*many, CTarvenScript::kind_shoot);
  }
  {
    CTarvenScript* bad = add();  // a position that is no number
    Op(*bad, CTarvenScript::kind_pan, nan);
    Op(*bad, CTarvenScript::kind_shoot);
  }
  {
    CTarvenScript* overflow = add();  // a row whose shots leave the range of doubles
    Op(*overflow, CTarvenScript::kind_pan, 1.7e308);
    Row(*overflow, 2, 1.7e308);
  }
  TARVENPanoramaProject p;
  UseSensor(p);
  AddTile(p, 1, 2);
  AddNode(p, 0);
  for (CTarvenScript* s : scripts) {
    EXPECT_FALSE(p.ImportTARVENscript(s, 1, true));
    ExpectPositions(Positions(p), {{1, 2}});
    EXPECT_EQ(PathOf(p), std::vector<uint32_t>{0});
    delete s;
  }
  EXPECT_FALSE(p.ImportTARVENscript(static_cast<void*>(nullptr), 1, true));

  // A usable script but neither lens model nor sensor: the project is emptied.
  CTarvenScript one;
  Op(one, CTarvenScript::kind_shoot);
  p.sensor.dimension_y = 0;
  EXPECT_FALSE(p.ImportTARVENscript(&one, 1, true));
  EXPECT_EQ(p.GetItemCnt(), 0u);
  EXPECT_EQ(p.path.GetItemCnt(), 0u);
}

}  // namespace
