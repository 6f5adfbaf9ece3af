#pragma once
// TARVENscriptXP: the camera head's own binary shooting program in memory. A 256-byte header
// holds the shooting parameters; the list items are 32-byte action records (start move,
// move and shoot, sweep, helix, end). Default fills the header with device defaults,
// Generate expands the header into actions, Save and Load write and read the byte stream
// (the header, then the records in list order). All multi-byte numbers are big-endian.
//
// Header (byte offsets; s signed, u unsigned):
//   1 u16 pan range (degrees, 360 = full turn)   3 s16 tilt of the last row
//   5 s16 tilt of the first row                  13/15 u16 pan / tilt speed of shots
//   17/19 u16 pan / tilt speed of start moves    25..31 shot parameters (7 bytes)
//   32 u16 columns   34 u16 rows   36 u16 shots counted by Generate
//   38 mode: bits 4-7 the pattern (0x10 columns, 0x20 helix, 0x40 and 0xC0 continuous rows,
//      any other value rows); bit 7 also shortens rows by the cosine of their tilt
//   39/43 u32 pan / tilt motor steps per turn (0: positions are degrees)
//   224 name (32 bytes, zero-terminated)
// The other header bytes are kept and copied, not interpreted.
//
// Positions are counted in motor steps: the generator uses 24000 steps per turn on both
// axes. The generator ends every script with the end action and stops adding actions once
// 3190 exist.
//
// Threads: a script is used by one thread at a time (the list itself locks like every
// CMemoryBlock). Failures are values; nothing throws.
#include <cstdint>

#include "BlockStoreMT/MemBlockDesc.h"
#include "BlockStoreMT/MemoryBlock.h"
#include "TARVENPanoramaProject/TARVENPanoramaProjectExport.h"

class TARVENPANORAMAPROJECT_EXPORT TARVENscriptXP : public CMemoryBlock {
 public:
  enum _DEVICE { orbiScope = 1 };  // the camera head

  // One action record. Copying copies the record.
  class TARVENPANORAMAPROJECT_EXPORT Action : public CMemoryItem {
   public:
    Action();  // zeroed record
    Action(const Action& other);
    Action& operator=(const Action& other);
    ~Action() override;
    virtual void Clear();  // zeroes the record

    uint8_t record[32];
  };

  static constexpr uint32_t kMaxActions = 3190;

  // Empty list; the header zeroed and given the generic defaults of Default.
  TARVENscriptXP();
  // Copies the header, the generator's members and every action.
  TARVENscriptXP(const TARVENscriptXP& other);
  TARVENscriptXP& operator=(const TARVENscriptXP& other);
  ~TARVENscriptXP() override;

  CMemoryItem* CreateItem() override;  // a new zeroed action

  // Appends the header and every record to the block; false for a null block or a failed
  // append.
  virtual bool Save(MemBlockDesc* block);
  // Reads the header at offset 0 (false when the block holds fewer than 256 bytes), then
  // appends the records from offset 256 on, up to and including the first end record (255)
  // or the end of the data. Actions already in the list stay.
  virtual bool Load(MemBlockDesc* block);
  // Zeroes the header and writes the generic defaults; the camera head's also its speeds,
  // shot parameters and steps per turn. The action list is not touched. Always true.
  virtual bool Default(_DEVICE device);
  // Replaces the actions by those the header describes; false (nothing changed) for a device
  // other than the camera head.
  virtual bool Generate(_DEVICE device);

  // The action at index (no item lock); NULL beyond the list.
  Action* GetOp(uint32_t index);

  // --- Members in declared order -------------------------------------------------------
  uint8_t header[256];
  uint8_t state;          // generator step, 0 when idle
  int32_t alpha;          // current pan, steps
  int32_t betta;          // current tilt, steps
  uint16_t column;        // shot index in the row
  uint16_t row;           // row index
  uint16_t row_shots;     // shots of the current row
  int32_t turn_offset;    // whole pan turns added in the continuous mode
  Action* current_action;  // the action being built (owned until appended)

 protected:
  // One generator step.
  void Generate_orbiScope();
  // Shots-per-row factor out of 32 for a tilt in 1/32 degree.
  uint8_t Cos_Approx(int16_t tilt);
  // Degrees to motor steps (x 200 / 3).
  int32_t arc_to_step(int16_t degrees);
  // The pan of the current column / the tilt of the current row, in steps.
  void calc_script_alpha();
  void calc_script_betta();

 private:
  void WriteGenericDefaults();
  void CopyFrom(const TARVENscriptXP& other);
  // Makes current_action: opcode at (pan, tilt) with two speed words and the shot count.
  void MakeAction(uint8_t opcode, int32_t pan, int32_t tilt, uint16_t panSpeed, uint16_t tiltSpeed,
                  uint16_t shots, bool shotParams);
  void AppendCurrent();
  bool RowOffPole(uint16_t r);

  // The first row off the poles in the columns pattern (rows when none), found once per
  // generation so that columns whose rows all lie at a pole are passed at once.
  int32_t m_FirstFreeRow = -1;
};

extern "C" {
TARVENPANORAMAPROJECT_EXPORT TARVENscriptXP* new_TARVENscriptXP(uint32_t count);
TARVENPANORAMAPROJECT_EXPORT TARVENscriptXP::Action* new_TARVENscriptXP_Action(uint32_t count);
}
