// TARVENscriptXP: header defaults, the generator of the shooting patterns, and the byte
// stream of the camera head's binary script.
#include "TARVENPanoramaProject/XPScript.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Factory.h"
#include "PlanSupport.h"

using namespace tarven_panorama;

namespace {

// Header offsets.
constexpr int kPanRange = 1, kTiltEnd = 3, kTiltStart = 5, kPanSpeed = 13, kTiltSpeed = 15,
              kStartPanSpeed = 17, kStartTiltSpeed = 19, kShotParams = 25, kColumns = 32, kRows = 34,
              kShotCount = 36, kMode = 38, kPanSteps = 39, kTiltSteps = 43, kName = 224;

// One degree is 24000 / 360 = 200/3 steps, the factor in the formulas below; arc_to_step writes it
// as 1600/24.
constexpr int32_t kStepsPerTurn = 24000;
constexpr int32_t kHalfTurn = 12000;
constexpr int32_t kPole = 6000;  // 90 degrees in steps

enum : uint8_t { kStart = 1, kShot = 2, kSweep = 3, kHelix = 4, kEnd = 255 };

// The generator's integer arithmetic is done in 64 bits and its results kept in the widths
// of the members, so no intermediate overflows.
int64_t S16(const uint8_t* p) { return int16_t(ReadBE16(p)); }

}  // namespace

// --- Action ----------------------------------------------------------------------------------

TARVENscriptXP::Action::Action() { std::memset(record, 0, sizeof record); }

TARVENscriptXP::Action::Action(const Action& other) : CMemoryItem(other) {
  std::memcpy(record, other.record, sizeof record);
}

TARVENscriptXP::Action& TARVENscriptXP::Action::operator=(const Action& other) {
  CMemoryItem::operator=(other);
  std::memmove(record, other.record, sizeof record);
  return *this;
}

TARVENscriptXP::Action::~Action() = default;

void TARVENscriptXP::Action::Clear() { std::memset(record, 0, sizeof record); }

// --- Script ----------------------------------------------------------------------------------

TARVENscriptXP::TARVENscriptXP()
    : state(0), alpha(0), betta(0), column(0), row(0), row_shots(0), turn_offset(0), current_action(nullptr) {
  WriteGenericDefaults();
}

// current_action must be null here, since CopyFrom deletes what it points to.
TARVENscriptXP::TARVENscriptXP(const TARVENscriptXP& other) : CMemoryBlock(), current_action(nullptr) {
  CopyFrom(other);
}

TARVENscriptXP& TARVENscriptXP::operator=(const TARVENscriptXP& other) {
  if (this != &other) {
    DeleteAllItems(false);
    CopyFrom(other);
  }
  return *this;
}

// Appends deep copies to the list, so operator= empties it first. The pending current_action is
// dropped, not copied, so that no two scripts own the same one. An action that cannot be allocated
// or added is left out and the copy goes on.
void TARVENscriptXP::CopyFrom(const TARVENscriptXP& other) {
  auto& source = const_cast<TARVENscriptXP&>(other);
  std::memcpy(header, other.header, sizeof header);
  state = other.state;
  alpha = other.alpha;
  betta = other.betta;
  column = other.column;
  row = other.row;
  row_shots = other.row_shots;
  turn_offset = other.turn_offset;
  m_FirstFreeRow = other.m_FirstFreeRow;
  delete current_action;
  current_action = nullptr;
  source.GoChanging();
  for (CMemoryItem* item = source.GoForward(nullptr); item; item = source.GoForward(item)) {
    auto* action = dynamic_cast<Action*>(item);
    auto* copy = action ? new (std::nothrow) Action(*action) : nullptr;
    if (copy && !AddItem(copy, GetItemCnt(), false)) delete copy;
  }
  source.LeaveChanging();
}

TARVENscriptXP::~TARVENscriptXP() { delete current_action; }

CMemoryItem* TARVENscriptXP::CreateItem() { return new (std::nothrow) Action(); }

TARVENscriptXP::Action* TARVENscriptXP::GetOp(uint32_t index) {
  return dynamic_cast<Action*>(GetItem(index, false));
}

void TARVENscriptXP::WriteGenericDefaults() {
  std::memset(header, 0, sizeof header);
  WriteBE16(header + kPanRange, 360);
  WriteBE16(header + kTiltEnd, 90);
  // Stored as two's complement, 0xFFA6; S16 restores the sign when the generator reads it.
  WriteBE16(header + kTiltStart, uint16_t(-90));
  WriteBE16(header + 9, 90);
  WriteBE16(header + 11, uint16_t(-90));
  std::memcpy(header + kName, "user defined", sizeof "user defined");
}

bool TARVENscriptXP::Default(_DEVICE device) {
  WriteGenericDefaults();
  if (device == orbiScope) {
    for (int offset : {kPanSpeed, kTiltSpeed, kStartPanSpeed, kStartTiltSpeed}) WriteBE16(header + offset, 3000);
    header[21] = 30;
    const uint8_t shot[5] = {5, 0, 10, 0, 0};
    std::memcpy(header + kShotParams, shot, sizeof shot);
    header[30] = uint8_t((header[30] & 0x10) | 1);
    header[kMode] &= 0x0F;
    WriteBE32(header + kPanSteps, kStepsPerTurn);
    WriteBE32(header + kTiltSteps, kStepsPerTurn);
  }
  return true;
}

// A failed Add ends the loop through ok rather than a return, so that LeaveChanging still runs;
// what was added before stays in the block.
bool TARVENscriptXP::Save(MemBlockDesc* block) {
  if (!block || !block->Add(header, sizeof header)) return false;
  bool ok = true;
  GoChanging();
  for (CMemoryItem* item = GoForward(nullptr); item && ok; item = GoForward(item))
    if (auto* action = dynamic_cast<Action*>(item)) ok = block->Add(action->record, sizeof action->record);
  LeaveChanging();
  return ok;
}

// Fails only when the header cannot be read in full. A missing or incomplete record, or an action
// that cannot be added, just ends the list, and the result is true.
bool TARVENscriptXP::Load(MemBlockDesc* block) {
  uint8_t bytes[256];
  if (!block || !block->Read(bytes, 0, sizeof bytes)) return false;
  std::memcpy(header, bytes, sizeof header);
  for (int64_t offset = sizeof header;; offset += 32) {
    uint8_t record[32];
    if (!block->Read(record, offset, sizeof record)) break;
    auto* action = new (std::nothrow) Action();
    if (!action) break;
    std::memcpy(action->record, record, sizeof record);
    if (!AddItem(action, GetItemCnt(), false)) {
      delete action;
      break;
    }
    // Tested after adding, so the end record is kept in the list.
    if (record[0] == kEnd) break;
  }
  return true;
}

// Runs Generate_orbiScope one state per call until it is back at 0; the test comes last because 0
// is also the first state. Another device gets false before anything changes.
bool TARVENscriptXP::Generate(_DEVICE device) {
  if (device != orbiScope) return false;
  row_shots = 0;
  turn_offset = 0;
  state = 0;
  DeleteAllItems(false);
  do {
    Generate_orbiScope();
  } while (state != 0);
  return true;
}

// --- Generator helpers -------------------------------------------------------------------------

int32_t TARVENscriptXP::arc_to_step(int16_t degrees) { return int32_t(degrees) * 1600 / 24; }

// Tilt of the current row in steps, spread evenly from start to end. Degrees are scaled by 1024 to
// keep the fraction until the final shift: from -90 to 90 with 4 rows, row 1 gives 61440 - 92160 =
// -30720, times 200/3 is -2048000, and >> 10 leaves -2000, or -30 degrees. A single row takes the
// middle, which also avoids dividing by rows - 1 = 0.
void TARVENscriptXP::calc_script_betta() {
  const int64_t start = S16(header + kTiltStart), end = S16(header + kTiltEnd);
  const int64_t rows = ReadBE16(header + kRows);
  int64_t value;
  if (rows == 1)
    value = (((end - start) >> 1) + start) * 200 / 3;
  else
    value = ((((end - start) * (int64_t(row) * 1024)) / (rows - 1) + start * 1024) * 200 / 3) >> 10;
  betta = int32_t(value);
}

// Pan of the current column in steps; row_shots has to be set first. A full circle is divided by
// the shots, because the position after the last is the first again: 8 shots lie 3000 steps apart.
// A smaller range is divided by one less, so the outer shots fall on its edges: 180 degrees with 4
// shots gives 0, 4000, 8000 and 12000.
void TARVENscriptXP::calc_script_alpha() {
  const int64_t range = ReadBE16(header + kPanRange), columns = ReadBE16(header + kColumns);
  const int64_t n = row_shots;
  int64_t value;
  if (range == 360)
    value = columns == 1 || n == 0 ? 0 : (((360 * (int64_t(column) * 1024)) / n) * 200 / 3) >> 10;
  else if (columns == 1)
    value = (range >> 1) * 200 / 3;
  else
    value = n < 2 ? 0 : (((range * (int64_t(column) * 1024)) / (n - 1)) * 200 / 3) >> 10;
  // Whole turns towards the previous pan, so the head takes the short way.
  const int64_t previous = alpha;
  // With the last pan at 21000, column 0 of the next row computes as 0, below 21000 - 12000 =
  // 9000, so one turn is added and the head goes 3000 steps on to 24000 instead of 21000 back.
  if (value < previous - kHalfTurn)
    value += kStepsPerTurn * ((previous - kHalfTurn - value + kStepsPerTurn - 1) / kStepsPerTurn);
  if (value > previous + kHalfTurn)
    value -= kStepsPerTurn * ((value - previous - kHalfTurn + kStepsPerTurn - 1) / kStepsPerTurn);
  alpha = int32_t(value);
}

// Cosine in 32nds from two straight lines; tilt is in 1/32 degree. It is taken at the row's edge
// nearer the horizon, half a row spacing below |tilt|, where the circle is wider. With 7 rows from
// -90 to 90 that half, e, is 180 * 16 / 6 = 480, so a row at 60 degrees gives 1920 - 480 = 1440
// and (6016 - 2880) >> 7 = 24.
uint8_t TARVENscriptXP::Cos_Approx(int16_t tilt) {
  const int64_t rows = ReadBE16(header + kRows);
  int64_t v;
  if (rows != 1) {
    const int64_t e = (std::llabs(S16(header + kTiltEnd) - S16(header + kTiltStart)) * 16) / (rows - 1);
    if (tilt == 0) return 32;
    v = std::llabs(tilt) - e;
  } else {
    v = std::llabs(tilt);
  }
  const int16_t w = int16_t(v);
  if (w <= 480) return 32;
  if (w <= 1376) return uint8_t((4640 - w) >> 7);
  if (w < 2880) return uint8_t((6016 - 2 * w) >> 7);
  return 32;
}

namespace {

// Shots of the row at tilt `betta`: the columns, shortened by the cosine of the tilt when
// bit 7 of the mode is set.
uint16_t RowShots(TARVENscriptXP& script, uint8_t cosine) {
  const uint16_t columns = ReadBE16(script.header + kColumns);
  if (!(script.header[kMode] & 0x80)) return columns;
  // A cosine of 24 turns 12 columns into 288 >> 5 = 9 shots. Few columns can give 0: the sweep
  // raises that to 2, and the row pattern ends the row after its first shot.
  return uint16_t((uint32_t(cosine) * columns) >> 5);
}

}  // namespace

// Tries row r through the members that calc_script_betta works on, then restores row and betta so
// that the running pattern is not disturbed.
bool TARVENscriptXP::RowOffPole(uint16_t r) {
  const uint16_t saved = row;
  const int32_t savedBetta = betta;
  row = r;
  calc_script_betta();
  const bool off = std::abs(betta) < kPole;
  row = saved;
  betta = savedBetta;
  return off;
}

// Builds the next action in current_action, replacing one that was not appended; AppendCurrent
// lists it in the following state. When memory runs out current_action stays null and
// AppendCurrent adds nothing.
void TARVENscriptXP::MakeAction(uint8_t opcode, int32_t pan, int32_t tilt, uint16_t panSpeed,
                                uint16_t tiltSpeed, uint16_t shots, bool shotParams) {
  delete current_action;
  current_action = new (std::nothrow) Action();
  if (!current_action) return;
  uint8_t* r = current_action->record;
  r[0] = opcode;
  if (opcode != kEnd) {
    WriteBE32(r + 1, uint32_t(pan));
    WriteBE32(r + 5, uint32_t(tilt));
  }
  WriteBE16(r + 9, panSpeed);
  WriteBE16(r + 11, tiltSpeed);
  r[13] = r[14] = 20;
  WriteBE16(r + 17, shots);
  if (shotParams) std::memcpy(r + 19, header + kShotParams, 7);
  if (opcode == kEnd) r[30] = 255;
}

// On success the list owns the action, else it is deleted here. The pointer is cleared either way,
// or the next MakeAction or the destructor would delete the action again.
void TARVENscriptXP::AppendCurrent() {
  if (current_action && !AddItem(current_action, GetItemCnt(), false)) delete current_action;
  current_action = nullptr;
}

// One step of a state machine: a state builds an action and the next one appends it, so position
// and counters live in members between calls. Each pattern begins with a start action and ends
// through 220 and 221, which add the end action and return to 0.
void TARVENscriptXP::Generate_orbiScope() {
  const uint16_t rows = ReadBE16(header + kRows), columns = ReadBE16(header + kColumns);
  const uint16_t panSpeed = ReadBE16(header + kPanSpeed), tiltSpeed = ReadBE16(header + kTiltSpeed);
  const uint16_t startPanSpeed = ReadBE16(header + kStartPanSpeed);
  const uint16_t startTiltSpeed = ReadBE16(header + kStartTiltSpeed);
  const auto addShots = [this](uint32_t n) {
    WriteBE16(header + kShotCount, uint16_t(ReadBE16(header + kShotCount) + n));
  };
  const auto shot = [&] { MakeAction(kShot, alpha, betta, panSpeed, tiltSpeed, 0, true); };
  const auto start = [&](int32_t pan) {
    MakeAction(kStart, pan, betta, startPanSpeed, startTiltSpeed, 0, false);
  };
  // Steps to whole degrees, then to the 1/32 degree that Cos_Approx expects: 4000 steps are 60
  // degrees, or 1920.
  const auto cosine = [this] { return Cos_Approx(int16_t(int64_t(betta) * 3 / 200 * 32)); };
  const bool full = GetItemCnt() >= kMaxActions;
  const bool offPole = std::abs(betta) < kPole;

  switch (state) {
    case 0:
      WriteBE16(header + kShotCount, 0);
      state = 2;
      break;
    case 2:
      column = row = 0;
      alpha = betta = turn_offset = 0;
      // The high half of the mode picks the pattern. Bit 7 goes with the sweep as 0xC0 or with the
      // rows as 0x80; 0x90 and 0xA0 also end up in the row pattern.
      switch (header[kMode] & 0xF0) {
        case 0x10: state = 200; break;
        case 0x20: state = 150; break;
        case 0x40: case 0xC0: state = 120; break;
        default: state = 40; break;
      }
      break;

    // Rows: one shot per column position, row by row.
    case 40:
      alpha = 0;
      calc_script_betta();
      start(0);
      state = 41;
      break;
    case 41:
      AppendCurrent();
      state = 45;
      break;
    case 45:
      addShots(1);
      shot();
      state = 46;
      break;
    case 46:
      AppendCurrent();
      state = 47;
      break;
    case 47:
      if (full) {
        state = 220;
        break;
      }
      state = 60;
      // At a pole each pan looks the same way, so the row ends after one shot.
      if (offPole) {
        ++column;
        row_shots = RowShots(*this, cosine());
        if (column < row_shots) {
          calc_script_alpha();
          state = 45;
        }
      }
      break;
    case 60:
      ++row;
      if (row >= rows) {
        state = 220;
        break;
      }
      column = 0;
      calc_script_alpha();
      calc_script_betta();
      state = 45;
      break;

    // Continuous rows: a start move and a sweep per row, a quarter column step outside the
    // first and the last shot.
    case 120: {
      calc_script_betta();
      // Tested before alpha is overwritten, while it still holds the end of the last sweep. If
      // that lay past half a turn, the next row goes on one turn further rather than winding back.
      if (alpha > kHalfTurn) turn_offset += kStepsPerTurn;
      row_shots = RowShots(*this, cosine());
      if (row_shots < 2) row_shots = 2;
      const int64_t range = ReadBE16(header + kPanRange);
      const int64_t d = range == 360 ? row_shots : row_shots - 1;
      // With 360 degrees and 8 shots a column step is 3000, so the sweep starts at -750. State 125
      // recovers the step as 4 * alpha.
      alpha = int32_t((-(int64_t(arc_to_step(int16_t(range))) / d)) >> 2);
      start(int32_t(int64_t(turn_offset) + alpha));
      state = 121;
      break;
    }
    case 121:
      AppendCurrent();
      state = 125;
      break;
    case 125:
      addShots(row_shots);
      // alpha is the negative quarter step, so 8 shots give -(-750 * 28 - 750) = 21750, which is
      // 750 past the last shot at 21000.
      alpha = int32_t(-(int64_t(alpha) * 4 * (row_shots - 1) + alpha));
      MakeAction(kSweep, int32_t(int64_t(turn_offset) + alpha), betta, panSpeed, tiltSpeed, row_shots, false);
      state = 126;
      break;
    case 126:
      AppendCurrent();
      state = 127;
      break;
    case 127:
      if (full) {
        state = 220;
        break;
      }
      ++row;
      if (row >= rows) {
        state = 220;
        break;
      }
      column = 0;
      calc_script_betta();
      state = 120;
      break;

    // Helix: a start move and one helix action over `rows` turns.
    case 150:
      calc_script_betta();
      alpha = 0;
      start(0);
      state = 151;
      break;
    case 151:
      AppendCurrent();
      state = 155;
      break;
    case 155: {
      // A helix without columns or rows, or whose tilt would travel more than a turn per
      // turn of the pan, has no shots: the script ends after the start move.
      const int64_t travel = std::llabs(S16(header + kTiltEnd) - S16(header + kTiltStart));
      // Pan degrees per degree of tilt: 4 rows over 180 degrees give 1440 / 180 = 8, so a pan
      // speed of 3000 makes the tilt speed 375. The test below keeps zero out of the divisions by
      // ratio and columns.
      const int64_t ratio = travel == 0 ? 0 : (int64_t(rows) * 360) / travel;
      if (columns == 0 || rows == 0 || (travel != 0 && ratio == 0)) {
        state = 220;
        break;
      }
      alpha = int32_t(int64_t(rows) * kStepsPerTurn);
      row = uint16_t(rows - 1);
      calc_script_betta();
      const uint16_t shots = uint16_t(uint32_t(columns) * rows + 1);
      WriteBE16(header + kShotCount, shots);
      // Without tilt travel the tilt does not move.
      const uint16_t tiltWord = travel == 0 ? 0 : uint16_t(panSpeed / ratio);
      // Ends half a column step beyond the last shot: 4 rows of 12 columns end at 96000 + 1000 =
      // 97000.
      alpha += (kStepsPerTurn / columns) >> 1;
      MakeAction(kHelix, alpha, betta, panSpeed, tiltWord, shots, false);
      state = 156;
      break;
    }
    case 156:
      AppendCurrent();
      state = 220;
      break;

    // Columns: the same positions column by column; rows at a pole only in the first column.
    case 200:
      alpha = 0;
      calc_script_betta();
      start(0);
      // Stays at rows when no row is off the poles, which makes state 210 skip to the next column.
      m_FirstFreeRow = rows;
      for (uint16_t r = 0; r < rows; ++r)
        if (RowOffPole(r)) {
          m_FirstFreeRow = r;
          break;
        }
      state = 201;
      break;
    case 201:
      AppendCurrent();
      state = 205;
      break;
    case 205:
      addShots(1);
      shot();
      state = 206;
      break;
    case 206:
      AppendCurrent();
      state = 207;
      break;
    case 207:
      if (full) {
        state = 220;
        break;
      }
      row_shots = columns;
      ++row;
      if (row < rows) {
        calc_script_betta();
        // At a pole outside the first column the state stays 207, so the next call moves on to the
        // following row without a shot.
        if (std::abs(betta) < kPole || alpha == 0) state = 205;
      } else {
        ++column;
        row = 0;
        state = 210;
      }
      break;
    case 210:
      if (column >= row_shots) {
        state = 220;
        break;
      }
      if (row >= rows) {
        ++column;
        row = 0;
        break;
      }
      calc_script_alpha();
      calc_script_betta();
      if (std::abs(betta) < kPole || alpha == 0) {
        state = 205;
      } else {
        // The rows at a pole lie before and after the others: go on at the first row off the
        // poles, or at the end of the column when this row lies beyond them.
        row = row < m_FirstFreeRow ? uint16_t(m_FirstFreeRow) : rows;
      }
      break;

    case 220:
      MakeAction(kEnd, 0, 0, startPanSpeed, startTiltSpeed, 0, false);
      state = 221;
      break;
    case 221:
      AppendCurrent();
      state = 0;
      break;
    default:
      state = 0;
      break;
  }
}

extern "C" {

TARVENscriptXP* new_TARVENscriptXP(uint32_t count) { return MakeObjects<TARVENscriptXP>(count); }

TARVENscriptXP::Action* new_TARVENscriptXP_Action(uint32_t count) {
  return MakeObjects<TARVENscriptXP::Action>(count);
}

}  // extern "C"
