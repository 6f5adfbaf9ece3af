#pragma once
// Tone curve of an image: a quadratic through a black, a mid and a white point, blended with
// the identity by a strength, tabulated for 8-bit or 16-bit samples. Not locked: whoever
// changes a table while another thread calls LookUp keeps the two apart.
#include <cstdint>

#include "RasterImage/PixelTypes.h"
#include "RasterImage/RasterImageExport.h"

class MemBlockDesc;

class RASTERIMAGE_EXPORT LookUpTable {
 public:
  double m_Black = 0.0;
  double m_Mid = 0.5;
  double m_White = 1.0;
  double m_Strength = 0.0;        // 0 = identity, 1 = the full curve
  void* m_Table[4] = {};          // 256 u8 (type 1) or 65536 u16 (type 2) entries each; owned
  uint8_t m_Type = 0;             // 0 no tables, 1 8-bit, 2 16-bit
  bool m_Active = false;          // tables differ from the identity

  LookUpTable() = default;
  LookUpTable(const LookUpTable& other);  // tables of its own with the same content

  virtual ~LookUpTable();
  virtual void LookUp(pixel_argb16& pixel);
  virtual void LookUp(pixel_argb8& pixel);
  virtual const LookUpTable& operator=(const LookUpTable& other);
  // Frees the tables, resets points and strength, allots tables of `type` (1 or 2) and
  // refreshes them (identity). False for any other type; the object then has no tables.
  virtual bool Init(uint8_t type);
  // Recomputes the tables from points and strength. False without tables.
  virtual bool Refresh();
  // Appends the 37-byte record: u32 33, u8 type, f64 black, mid, white, strength.
  virtual bool Save(MemBlockDesc& out);
  // Reads the record at position and advances it; false (position at the failing field)
  // when the block ends early or the tables cannot be made.
  virtual bool Restore(MemBlockDesc& in, int64_t& position);

 private:
  void FreeTables();
};
