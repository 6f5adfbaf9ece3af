#pragma once
// DynamicQueue: a growable first-in first-out byte queue. It carries no lock: one thread at a
// time, or the caller locks. Records go in and out as byte runs: Push a record of n bytes and
// Pop n bytes to get it back (points, for example, as two u32 values, x then y).
#include "BlockStoreMT/BlockStoreMTExport.h"

#include <cstdint>

class BLOCKSTOREMT_EXPORT DynamicQueue {
 public:
  DynamicQueue();
  DynamicQueue(const DynamicQueue& other);
  DynamicQueue& operator=(const DynamicQueue& other);
  virtual ~DynamicQueue();

  // Appends n bytes (null data: n zero bytes). False, queue unchanged, when it cannot grow.
  bool Push(const void* data, uint32_t n);
  // Takes the oldest n bytes into `data` (null: drops them). False, queue unchanged, when
  // fewer than n bytes are queued (so always when it is empty and n > 0).
  bool Pop(void* data, uint32_t n);
  // Copies n bytes starting `offset` bytes behind the oldest one, without taking them. False
  // when the range is not queued.
  bool GetAt(void* data, int64_t offset, uint32_t n) const;
  // Queued bytes, 0 when empty.
  int64_t GetLength() const;
  // Empties the queue and frees its memory.
  void Delete();

 private:
  uint8_t* m_pBuffer;  // ring buffer
  int64_t m_Capacity;
  int64_t m_Head;      // offset of the oldest byte in the ring
  int64_t m_Length;
};
