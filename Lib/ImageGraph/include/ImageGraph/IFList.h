#pragma once
// The container kinds of the typed values:
//  - IFList ("List", 0x02040008): an owning list of values of one item kind, made through the
//    registry (PictureProcessMaster::ConstructDataType), so the item kind must be registered.
//  - IFMatrix ("Matrix", 0x02050010): doubles over integer coordinates that keep only the
//    bounding block of their nonzero values (a NaN counts as nonzero).
//
// Reading from a block takes nothing on trust: counts and dimensions that the bytes left
// cannot hold are refused (the value stays empty), size arithmetic is 64-bit, and lists
// nested deeper than the reader's nesting limit are not read.
#include <cstdint>

#include "ImageGraph/IFData.h"

class IMAGEGRAPH_EXPORT IFList : public IFData {
 public:
  static constexpr uint32_t kStep = 1024;

  IFList();
  IFList(const IFList&) = delete;
  IFList& operator=(const IFList&) = delete;

  // --- Virtual operations, in table order ------------------------------------------------
  ~IFList() override;
  // List: a deep copy; null: emptied, true; any other kind: false, unchanged.
  bool Copy(IFData* source) override;
  // u32 count, u32 item kind, then per item u32 size and the item's bytes (empty slot: 0).
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  // The item at index takes over the source's content (its Copy); false without such item.
  virtual bool Copy(IFData* source, uint32_t index);
  // Empties the list, then makes `count` default items of `itemKind`.
  virtual void New(uint32_t itemKind, uint32_t count);
  // Appends a converted copy of item; false (unchanged) when that cannot be made.
  virtual bool Add(IFData* item);
  // Grows with default items or deletes surplus ones; false (unchanged) without memory.
  virtual bool resize(uint32_t count);

 protected:
  // Deletes every item and the slot array; count, itemKind and capacity become 0.
  virtual void cleanup();

 public:
  uint32_t count;
  uint32_t itemKind;
  IFData** items;     // owned slots, each owning its item or null
  uint32_t step;      // 1024
  uint32_t capacity;  // slots allocated; 0 when allocated to the exact size
};

class IMAGEGRAPH_EXPORT IFMatrix : public IFData {
 public:
  IFMatrix();
  IFMatrix(const IFMatrix&) = delete;
  IFMatrix& operator=(const IFMatrix&) = delete;

  ~IFMatrix() override;
  // Matrix: bounds and values; numbers and String: 1 x 1 at (0, 0); others: false.
  bool Copy(IFData* source) override;
  // i32 xmin, width, ymin, height, then width x height f64 row by row (as Get reads them).
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;

  // The value at (x, y), 0 outside the block; without values 1.0 at (xmin, ymin).
  double Get(int32_t x, int32_t y);
  double GetSum();
  int32_t GetXMin();
  int32_t GetXMax();
  int32_t GetYMin();
  int32_t GetYMax();
  // Stores v, growing the block to hold (x, y) or trimming it after a zero. A block that
  // would exceed 2^31 - 1 columns or rows, or memory, is refused (nothing changes).
  void Set(int32_t x, int32_t y, double v);
  bool Reset();  // no values, all bounds 0; true

  int32_t xmin;
  int32_t width;
  int32_t ymin;
  int32_t height;
  double* values;  // owned, width x height row by row; null without values
};
