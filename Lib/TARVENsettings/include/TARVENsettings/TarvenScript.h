#pragma once
// CTarvenScript: a head script of the camera head, an ordered list of operations (move pan,
// move tilt, shoot, rows, helices, triggered sequences), and its text file.
//
// Operations are records of 56 bytes (`op`); the script makes them (AddOp), owns them and
// keeps their addresses stable until ClearOps, Load or destruction. A record carries up to
// four values and its kind; what a value means depends on the kind (see the kinds below).
//
// Text file (Save writes it, Load reads it; UTF-8 without byte-order mark, lines end with
// LF, CR LF is read as well; "#" starts a comment; blank lines are skipped; keywords are read
// without regard to case):
//   TARVENSCRIPT 1                      first line
//   PAN <degrees>                       kind 1
//   TILT <degrees>                      kind 2
//   SHOOT                               kind 0x20
//   PANTILT <pan> <tilt>                kind 0x400
//   ROW <count> <span>                  kind 0x13000001
//   HELIX <turns> <shots> <tilt change> kind 0x13000002
//   SEQUENCE_START <count> <span>       kind 0xF0000001
//   SEQUENCE_SHOT                       kind 0xF0000002
//   OP <kind> [<value> ...]             any record: the kind as a number (decimal or 0x hex),
//                                       then up to four values as the 64 bits of the slot in
//                                       0x hex (missing ones are 0)
// Angles are decimal numbers (finite), counts unsigned 32-bit decimal numbers. Save uses the
// named form when it holds the whole record (the slots it does not name are 0 and its angles
// finite), the OP form otherwise, so every record reads back bit for bit.
//
// Limits: a script holds at most kMaxOps operations (AddOp refuses more; Load refuses a file
// with more) and a line is at most kMaxLine bytes long.
//
// Threads: a script is used by one thread at a time. Failures are values; nothing throws.
#include <cstddef>
#include <cstdint>

#include "DynStream/DynStream.h"
#include "TARVENsettings/TARVENsettingsExport.h"

class TARVENSETTINGS_EXPORT CTarvenScript {
 public:
  // Kinds of operation and the values they use.
  enum : uint32_t {
    kind_pan = 1,                      // value1.d: pan, degrees
    kind_tilt = 2,                     // value1.d: tilt, degrees
    kind_shoot = 0x20,                 // none
    kind_pan_tilt = 0x400,             // value1.d pan, value2.d tilt
    kind_row = 0x13000001,             // value2.u count, value3.d pan span
    kind_helix = 0x13000002,           // value2.u turns, value3.u shots per turn, value4.d tilt change
    kind_sequence_start = 0xF0000001,  // value2.u count, value3.d pan span
    kind_sequence_shot = 0xF0000002,   // none
  };

  // One value slot: a double, or a 32-bit word in its low half.
  union value {
    double d;
    int32_t i;
    uint32_t u;
    uint64_t bits;
  };

  // The operation record; the bytes not named here are not used and not saved.
  struct op {
    uint8_t reserved_0[8];
    value value1;  // byte 8
    value value2;  // byte 16
    value value3;  // byte 24
    value value4;  // byte 32
    uint8_t reserved_40[8];
    uint32_t kind;  // byte 48
    uint32_t reserved_52;
  };

  static constexpr uint32_t kMaxOps = 1000000;
  static constexpr uint32_t kMaxLine = 1024;

  CTarvenScript();
  CTarvenScript(const CTarvenScript&) = delete;
  CTarvenScript& operator=(const CTarvenScript&) = delete;
  virtual ~CTarvenScript();

  // Appends a zeroed record and returns it; NULL when the script is full or memory fails.
  op* AddOp();
  // Removes every operation.
  void ClearOps();
  // The record at index; NULL beyond the list.
  op* GetOp(uint32_t index);
  uint32_t GetOpCnt() const;

  // Replaces the operations by those of the text read from the stream's position to its
  // end. False (the script unchanged) for a null stream, a read error or text that is not a
  // head script; errorLine (may be NULL) then receives the number of the line at fault, or 0
  // when no line is (a read error, an empty file). On success it receives 0.
  bool Load(dyn_stream* stream, uint32_t* errorLine);
  // Writes the script as text at the stream's position. False for a null stream or a failed
  // write.
  bool Save(dyn_stream* stream);

 private:
  struct Ops;
  Ops* m_Ops;
};

static_assert(sizeof(CTarvenScript::op) == 56);
static_assert(offsetof(CTarvenScript::op, value1) == 8);
static_assert(offsetof(CTarvenScript::op, value2) == 16);
static_assert(offsetof(CTarvenScript::op, value3) == 24);
static_assert(offsetof(CTarvenScript::op, value4) == 32);
static_assert(offsetof(CTarvenScript::op, kind) == 48);
