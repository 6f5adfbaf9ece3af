#pragma once
// MemBlockDesc: a growable byte block that lives in memory or in a private swap file.
//
// Public state. `m_pData` and `m_Size` are read directly by callers:
//  - A block in memory: m_pData points at m_Size bytes (null when m_Size is 0).
//  - A swapped block (IsSwapped): the bytes live in the swap file and m_pData is null, except
//    between EnterAccess and LeaveAccess, when it points at the file's bytes mapped into
//    memory (the system pages them in and out). A null m_pData with a nonzero m_Size
//    therefore tells "not in memory".
//  - A view: a caller may set m_pData and m_Size on an empty descriptor of its own to look at
//    a stretch of another block without copying. The view reads and writes those bytes,
//    never frees them, and copies them into storage of its own only when it must grow.
//    Destroying a view leaves the bytes alone; the viewed block must outlive the view and keep
//    its bytes in place (no ReSize, Delete, Swap or UnSwap) while the view is used.
//
// Swapping. Every block has a swap threshold. Swap(threshold) makes the block swappable: as
// soon as its size reaches the threshold (at once when it already does) its bytes move to a
// private temporary file in the temporary folder, unlinked at creation, so nothing is left
// behind. Swap(0) moves any block to disk, also an empty one (later growth stays on disk).
// UnSwap brings the bytes back into memory and ends swapping; Delete ends it as well.
//
// Thread safety. Read, Write and the stream reads (`Read(position&, default)`) may run on
// several threads at once, against each other and against Set and Write within the size.
// Operations that change the size or the storage (Create, ReSize, Add, AddPart, Set beyond
// the end, Delete, Swap, UnSwap, Flush, assignment) exclude all others. EnterAccess takes the
// block for the calling thread alone until the matching LeaveAccess: other threads' operations
// wait, the calling thread may still use every operation. Access brackets nest.
// `m_Lock` is a recursive lock that the block itself never takes: classes derived from
// MemBlockDesc take it around their own operations.
//
// Stream form. Add appends values as their raw little-endian bytes of natural width, packed
// and untagged: u8, u16, i32, u32, u64, i64, f32 and f64; long double as an 8-byte double;
// pointer values as 8 bytes; wide strings as a u32 count of UTF-16 units followed by the
// units in UTF-16LE (no terminator). Read(position&, default) reads a value of the default's
// type at position and advances position past it; when the block does not hold the whole
// value (or position is negative) it returns the default and leaves position unchanged.
// The default's type picks the width: write Read(pos, uint8_t(0x80)), since a plain 0x80 is
// an int and reads 4 bytes.
//
// Sizes. Negative sizes and offsets are refused (false, nothing changes). A size whose bytes
// cannot be had fails cleanly before anything is allocated: in memory more bytes than the
// machine's physical memory or a failed allocation, on disk more than the free space of the
// temporary folder's drive (the swap file's blocks are reserved when it grows, so writes to
// a swapped block never fail later for lack of space). Callers that take a size from data
// still check it against the bytes that follow: a size within physical memory is granted.
//
// Failures are reported as false (or the default of a stream read); nothing throws. Why a
// request for storage failed is kept per thread (MemBlockLastFailure), so that a caller can
// tell a full temporary folder from a lack of memory.
#include "BlockStoreMT/BlockStoreMTExport.h"
#include "Platform/Locks.h"

#include <cstdint>

class BLOCKSTOREMT_EXPORT MemBlockDesc {
 public:
  MemBlockDesc();
  // Copies the bytes (into memory of its own) and the swap setting of `other`.
  MemBlockDesc(const MemBlockDesc& other);
  // Takes over `other`'s bytes, swap file and setting; `other` is left empty.
  MemBlockDesc(MemBlockDesc&& other);
  // Frees the bytes this block owns and closes its swap file; a view frees nothing.
  virtual ~MemBlockDesc();
  // Replaces the content by a copy of `other`'s bytes; keeps this block's swap setting.
  virtual MemBlockDesc& operator=(const MemBlockDesc& other);

  // Replaces the content by `size` bytes, all zero. The flag asks for zeroed bytes; new
  // bytes are zero in every case. False (content unchanged) for a negative or unattainable
  // size.
  bool Create(int64_t size, bool clear = true);
  // Replaces the content by a copy of `size` bytes at `data` (null data: zero bytes).
  bool Create(const void* data, int64_t size);
  // Frees the bytes (size 0), closes the swap file and ends swapping. Views just forget
  // what they looked at.
  void Delete();
  // Sets the size, keeping the leading bytes; bytes gained are zero. False (unchanged) for a
  // negative or unattainable size.
  bool ReSize(int64_t size);
  // Writes the pages of a swapped block to its swap file and lets the memory they took go
  // (outside access brackets). True when there is nothing to write or everything was
  // written.
  bool Flush();
  // Lets the memory that a swapped block's pages take in this process go (outside access
  // brackets) without waiting for the disk: the bytes stay in the system's cache of the swap
  // file, which writes them out when it likes, so a later access finds them without a read.
  void Release();

  // Sets the swap threshold (bytes) and moves the bytes to a swap file when the size has
  // reached it. False when the swap file cannot be made or written (the bytes stay).
  bool Swap(uint32_t threshold = 0);
  // Brings the bytes back into memory and ends swapping. False when the memory cannot be had
  // (the block stays swapped).
  bool UnSwap();
  bool IsSwapped() const;

  // Brackets direct use of m_pData: the bytes are addressable at m_pData (for a swapped block
  // its mapped file) and no other thread uses the block meanwhile; operations that move the
  // storage (growth, Swap, UnSwap) update m_pData inside the bracket. True when m_pData
  // addresses the bytes (or the block is empty). Every EnterAccess needs its LeaveAccess.
  bool EnterAccess();
  void LeaveAccess();

  // Copies n bytes at a byte offset, swapped or not. False when the block does not hold the
  // whole range (or the buffer is null while n > 0); nothing is copied then.
  bool Read(void* buffer, int64_t offset, uint32_t n) const;
  bool Write(const void* buffer, int64_t offset, uint32_t n);
  // Replaces the target's content by n bytes of this block at `position` (position is not
  // moved). False, target unchanged, when the range is not held or target is this block.
  bool Read(MemBlockDesc& target, int64_t position, uint32_t n) const;
  bool Read(MemBlockDesc* target, int64_t position, uint32_t n) const;

  // Appends, see "Stream form". False when the block cannot grow (nothing appended).
  bool Add(uint8_t value);
  bool Add(uint16_t value);
  bool Add(int32_t value);
  bool Add(uint32_t value);
  bool Add(uint64_t value);
  bool Add(int64_t value);
  bool Add(float value);
  bool Add(double value);
  bool Add(long double value);  // stored as an 8-byte double
  bool Add(const void* pointer);  // the pointer value itself, 8 bytes
  bool Add(const wchar_t* text);  // wide string; null stores an empty string
  bool Add(const void* data, uint32_t n);  // n raw bytes (null data: n zero bytes)
  bool Add(const char*) = delete;  // neither a pointer value nor a wide string: say which
  bool Add(bool) = delete;
  // Appends `count` bytes of `source` from `offset` (count < 0: up to its end). False when the
  // range is not held. A block may append a part of itself.
  bool AddPart(const MemBlockDesc& source, int64_t offset = 0, int64_t count = -1);

  // Reads at position and advances it, see "Stream form".
  uint8_t Read(int64_t& position, uint8_t defaultValue) const;
  uint16_t Read(int64_t& position, uint16_t defaultValue) const;
  int32_t Read(int64_t& position, int32_t defaultValue) const;
  uint32_t Read(int64_t& position, uint32_t defaultValue) const;
  uint64_t Read(int64_t& position, uint64_t defaultValue) const;
  int64_t Read(int64_t& position, int64_t defaultValue) const;
  float Read(int64_t& position, float defaultValue) const;
  double Read(int64_t& position, double defaultValue) const;
  long double Read(int64_t& position, long double defaultValue) const;
  void* Read(int64_t& position, void* defaultValue) const;
  // Reads a wide string into `buffer` (room for `limit` characters including the terminator;
  // longer strings are cut, the terminator is always written when limit > 0) and advances
  // position past the whole stored string. False, buffer "" and position unchanged, when the
  // block does not hold the whole string.
  bool Read(int64_t& position, wchar_t* buffer, uint32_t limit) const;

  // Overwrite at an offset, growing the block when the write reaches past its end (bytes of
  // a gap are zero). False for a negative offset or when the block cannot grow.
  bool Set(const void* data, uint32_t n, int64_t offset);
  bool Set(uint32_t value, int64_t offset);
  bool Set(int32_t value, int64_t offset);
  bool Set(double value, int64_t offset);
  bool Set(const void* pointer, int64_t offset);  // the pointer value, 8 bytes

  // Makes `target` share this block's bytes without copying: for a block in memory the
  // target becomes a view of them; for a swapped block the target uses the same swap file.
  // Emptying or destroying the target leaves the bytes to this block. The target's former
  // content is deleted first. False for a null target or target == this.
  bool PointerDuplicate(MemBlockDesc* target);

  // Public state, see above.
  uint8_t* m_pData;
  int64_t m_Size;
  // Recursive lock for derived classes (the block's own operations do not take it).
  CriticalSection m_Lock;

 private:
  struct Impl;
  Impl* m_pImpl;
};

// Why a request for storage (Create, ReSize, Add, AddPart, Set beyond the end, Swap, UnSwap,
// Read into a target block, assignment) failed.
enum class MemBlockFailure : uint8_t {
  None,
  Memory,              // the memory (or the address space) could not be had
  TempFolderFull,      // the drive of the temporary folder has no room for the swap file
  TempFolderUnusable,  // no swap file can be made or grown there (missing folder, no right)
};

// The cause of the calling thread's last failed request for storage, in any block; None when
// none failed since MemBlockClearFailure. Successful requests leave it alone.
BLOCKSTOREMT_EXPORT MemBlockFailure MemBlockLastFailure();
BLOCKSTOREMT_EXPORT void MemBlockClearFailure();

// Makes a block on the library's heap; destroy it with delete (the destructor is virtual).
// `swapThreshold` 0 makes a plain memory block; a nonzero value makes the block swappable
// from that size on (as Swap(swapThreshold)).
BLOCKSTOREMT_EXPORT MemBlockDesc* new_MemBlockDesc(uint32_t swapThreshold);
