#include "BlockStoreMT/MemBlockDesc.h"

#include "Platform/Folders.h"
#include "Platform/Mapping.h"
#include "Platform/Text.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "the stream form writes host bytes, which must be little-endian");

// Storage. A block in memory owns a buffer (`own`: on the heap, or a mapping of its own when
// large, see OwnStorage; m_pData == own.data) whose bytes past m_Size are kept zero (past
// `zeroFrom` exactly, which a caller's hand-made change of m_Size cannot move), so growth
// writes nothing: new bytes are first touched by whoever fills them, and those of a mapping
// are fresh zero pages until then. A swapped block owns a swap file that is mapped shared
// (`map`, `mapLength` bytes): small copies are memcpy on the mapping, copies of 4 KB and more
// go through the file itself (pread, pwrite: see ThroughFile), and the kernel pages the bytes
// to the file. The file length equals mapLength; its blocks are reserved (fallocate) so that
// writes through the mapping cannot fail for lack of disk space; bytes past m_Size are kept
// zero. A block made by PointerDuplicate from a swapped block maps the same file
// (`fileShared`) and never changes its length.
//
// Overruns. Every mapping (own memory or swap file) is followed by a guard page, so a run past
// its end faults in every build. Under AddressSanitizer the bytes of the block's own storage
// and of its mapping that lie past m_Size are poisoned (`open` and `mapOpen` mark where that
// starts), so that a read or write past the block's end is reported as one past the end of heap
// memory would be; the marks follow the size, and they are cleared before storage is remapped
// or given back. A size a caller raises by hand is not trusted for the marks.

namespace {

// Identifies the calling thread; the address of a thread-local object is unique among the
// threads alive.
const void* ThisThread() {
  static thread_local char token;
  return &token;
}

// Bytes one block may hold in memory: the machine's physical memory. Larger sizes come from
// damaged or hostile data, or would only end in the system's out-of-memory killer.
int64_t MemoryLimit() {
  static const int64_t limit = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return int64_t{1} << 40;
    return static_cast<int64_t>(pages) * pageSize;
  }();
  return limit;
}

// The calling thread's last storage failure (MemBlockLastFailure).
thread_local MemBlockFailure t_Failure = MemBlockFailure::None;

bool Fail(MemBlockFailure why) {
  t_Failure = why;
  return false;
}

// A failed swap file operation by its errno.
bool FailSwapFile(int error) {
  if (error == ENOSPC || error == EDQUOT) return Fail(MemBlockFailure::TempFolderFull);
  if (error == ENOMEM) return Fail(MemBlockFailure::Memory);
  return Fail(MemBlockFailure::TempFolderUnusable);
}

// Whether the drive of the temporary folder can take `bytes` more; true when unknown.
bool DiskHasRoom(int64_t bytes) {
  if (bytes <= 0) return true;
  uint64_t freeBytes = 0;
  if (!platform::FreeDiskSpace(platform::TempFolder(), freeBytes)) return true;
  return static_cast<uint64_t>(bytes) <= freeBytes;
}

// The next capacity for a block that needs `needed` bytes: doubling, in steps of at most
// 256 MiB once large, so appending one record at a time stays amortised O(1) without
// reserving far more than is used.
int64_t GrownCapacity(int64_t current, int64_t needed, int64_t minimum) {
  const int64_t step = std::min<int64_t>(std::max<int64_t>(current, minimum), int64_t{256} << 20);
  if (needed > std::numeric_limits<int64_t>::max() - step) return needed;
  return std::max(needed, current + step);
}

// Own memory. Small blocks live on the C heap. From kMapThreshold on a block has an anonymous
// mapping of its own, which grows and shrinks by remapping (platform::Remap): the kernel moves
// page tables, never the bytes, so a growing block is not copied at each step and never needs
// its old and its new storage at once. Large mappings start on a 2 MiB boundary, span whole
// 2 MiB pages and are advised for huge pages as a whole: a block of many megabytes then costs
// a few page faults instead of one per 4 KiB page when first filled. (Advising only a part of
// a mapping would split it into several regions, which cannot be remapped as one.)
constexpr int64_t kMapThreshold = int64_t{1} << 20;
constexpr int64_t kHugePage = int64_t{2} << 20;

int64_t PageSize() { return static_cast<int64_t>(platform::PageSize()); }

// Sizes here are at most the machine's memory, far from overflowing.
int64_t RoundUpToPages(int64_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }

bool WantsHugePages(int64_t length) { return length >= 2 * kHugePage; }

// The length of a mapping that holds n bytes.
int64_t MapLength(int64_t n) {
  return WantsHugePages(n) ? (n + kHugePage - 1) / kHugePage * kHugePage : RoundUpToPages(n);
}

void AdviseHugePages(uint8_t* map, int64_t length) {
  if (WantsHugePages(length)) platform::AdviseHugePages(map, static_cast<size_t>(length));
}

// Where a mapping of `length` bytes starts: on a 2 MiB boundary from 2 MiB on (those wanting
// huge pages need it; the others then take one page table fewer, which the system charges
// for on some virtual machines).
size_t MapAlignment(int64_t length) { return length >= kHugePage ? size_t{kHugePage} : 0; }

// Storage of a block's own, all bytes zero when new.
struct OwnStorage {
  uint8_t* data = nullptr;
  int64_t capacity = 0;
  bool mapped = false;  // an anonymous mapping of capacity bytes (a MapLength), else malloc'd
  int64_t open = 0;     // bytes [open, capacity) are poisoned (see "Overruns")
};

// Moves the start of the poisoned bytes of `s` to `size` (within the storage).
void Expose(OwnStorage& s, int64_t size) {
  if (!s.data) return;
  size = std::clamp<int64_t>(size, 0, s.capacity);
  if (size > s.open)
    platform::UnpoisonBytes(s.data + s.open, static_cast<size_t>(size - s.open));
  else if (size < s.open)
    platform::PoisonBytes(s.data + size, static_cast<size_t>(s.open - size));
  s.open = size;
}

// New zeroed storage of at least `size` bytes; data null when it cannot be had.
OwnStorage AllocateOwn(int64_t size) {
  OwnStorage s;
  if (size <= 0) return s;
  if (size >= kMapThreshold) {
    const int64_t length = MapLength(size);
    s.data = platform::MapMemory(static_cast<size_t>(length), MapAlignment(length));
    if (!s.data) return s;
    s.capacity = s.open = length;
    s.mapped = true;
    AdviseHugePages(s.data, length);
    return s;
  }
  s.data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
  if (s.data) s.capacity = s.open = size;
  return s;
}

void FreeOwn(OwnStorage& s) {
  Expose(s, s.capacity);
  if (s.data && s.mapped) platform::Unmap(s.data, static_cast<size_t>(s.capacity));
  else std::free(s.data);
  s = OwnStorage{};
}

// Grows or shrinks `s` to `capacity` bytes keeping the first `keep` bytes (keep <= both
// capacities); bytes past the old capacity are zero. On failure `s` is unchanged but for its
// poison marks, which are cleared in every case (the caller sets them again). A mapping is
// remapped (shrunk in place, grown by moving its pages, never its bytes); heap storage becomes
// a mapping when it reaches kMapThreshold and a mapping becomes heap storage below it.
bool ReshapeOwn(OwnStorage& s, int64_t capacity, int64_t keep) {
  const bool mapped = capacity >= kMapThreshold;
  Expose(s, s.capacity);
  if (s.data && s.mapped && mapped) {
    const int64_t length = MapLength(capacity);
    if (length == s.capacity) return true;
    if (uint8_t* moved = platform::Remap(s.data, static_cast<size_t>(s.capacity), static_cast<size_t>(length),
                                         MapAlignment(length))) {
      s.data = moved;
      s.capacity = s.open = length;
      AdviseHugePages(s.data, length);
      return true;
    }
  } else if (s.data && !s.mapped && !mapped) {
    auto* moved = static_cast<uint8_t*>(std::realloc(s.data, static_cast<size_t>(capacity)));
    if (!moved) return false;
    if (capacity > s.capacity)
      std::memset(moved + s.capacity, 0, static_cast<size_t>(capacity - s.capacity));
    s.data = moved;
    s.capacity = s.open = capacity;
    return true;
  }
  // Between the heap and a mapping (a copy of less than kMapThreshold bytes), or a mapping
  // that could not be remapped.
  OwnStorage fresh = AllocateOwn(capacity);
  if (!fresh.data) return false;
  if (keep > 0) std::memcpy(fresh.data, s.data, static_cast<size_t>(keep));
  FreeOwn(s);
  s = fresh;
  return true;
}

constexpr int64_t kMinFileCapacity = int64_t{64} << 10;
constexpr int64_t kPrepareWindow = int64_t{8} << 20;  // bytes made present ahead of appends
constexpr int64_t kZeroByWrite = int64_t{1} << 20;  // smaller ranges are zeroed with memset
constexpr int64_t kCopyThroughFile = int64_t{4} << 10;  // see ThroughFile

// n bytes between a buffer and the file at offset with pread (write false) or pwrite. False
// on an error; the caller then copies through the mapping, which sees the same bytes.
bool FileCopy(int fd, void* buffer, int64_t offset, int64_t n, bool write) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(n, int64_t{1} << 30));
    const ssize_t done = write ? pwrite(fd, at, chunk, offset) : pread(fd, at, chunk, offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    at += done;
    offset += done;
    n -= done;
  }
  return true;
}

// The swap file shared by a block and its duplicates; closed and gone with the last of them.
// It is a private file (mode 0600, unguessable name) in the temporary folder, unlinked at
// once, so nothing is left behind even after a crash.
struct SwapBacking {
  int fd = -1;
  SwapBacking() = default;
  SwapBacking(const SwapBacking&) = delete;
  SwapBacking& operator=(const SwapBacking&) = delete;
  ~SwapBacking() {
    if (fd >= 0) close(fd);
  }
  int Fd() const { return fd; }

  bool Create() {
    std::string pattern = platform::WideToUtf8(platform::TempFolder()) + "/swap-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    unlink(pattern.c_str());
    return true;
  }

  // Bytes the file's drive can still give, rounded down to whole pages; -1 when unknown.
  int64_t Room() const {
    struct statvfs st {};
    if (fstatvfs(Fd(), &st) != 0) return -1;
    const uint64_t bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    const int64_t page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(bytes, limit)) / page * page;
  }

  // Makes the file `length` bytes long with the blocks of [from, length) reserved. Falls back
  // to a plain length change (after a free-space check) where the file system cannot reserve.
  // On failure errno tells why (ENOSPC when there is no room).
  bool Reserve(int64_t from, int64_t length) {
    if (length <= from) return ftruncate(Fd(), length) == 0;
    int rc;
    do {
      rc = fallocate(Fd(), 0, from, length - from);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    if (!DiskHasRoom(length - from)) {
      errno = ENOSPC;
      return false;
    }
    return ftruncate(Fd(), length) == 0;
  }
};

}  // namespace

// The block's reader/writer gate, built for many short reads from many threads: each reader
// thread counts itself in one of several counters on cache lines of their own (so readers do
// not contend on one line), a writer raises a flag and waits until every counter is zero.
// Readers that see the flag back off and wait for it to drop, so writers are not starved.
// The counter increment and the flag test are sequentially consistent on both sides: either
// the reader sees the flag or the writer sees the reader.
class ReadWriteGate {
 public:
  void LockShared() {
    std::atomic<int32_t>& count = Slot();
    for (;;) {
      count.fetch_add(1, std::memory_order_seq_cst);
      if (!m_Writing.load(std::memory_order_seq_cst)) return;
      if (count.fetch_sub(1, std::memory_order_seq_cst) == 1) count.notify_all();
      m_Writing.wait(true, std::memory_order_seq_cst);
    }
  }
  void UnlockShared() {
    std::atomic<int32_t>& count = Slot();
    if (count.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        m_Writing.load(std::memory_order_seq_cst))
      count.notify_all();
  }
  void Lock() {
    m_Writers.lock();
    m_Writing.store(true, std::memory_order_seq_cst);
    for (auto& slot : m_Slots) {
      for (int32_t n = slot.count.load(std::memory_order_seq_cst); n != 0;
           n = slot.count.load(std::memory_order_seq_cst))
        slot.count.wait(n, std::memory_order_seq_cst);
    }
  }
  void Unlock() {
    m_Writing.store(false, std::memory_order_seq_cst);
    m_Writing.notify_all();
    m_Writers.unlock();
  }

 private:
  static constexpr int kSlots = 8;
  struct alignas(64) PaddedCount {
    std::atomic<int32_t> count{0};
  };
  std::atomic<int32_t>& Slot() {
    static std::atomic<uint32_t> next{0};
    static thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return m_Slots[mine].count;
  }
  PaddedCount m_Slots[kSlots];
  alignas(64) std::atomic<bool> m_Writing{false};
  std::mutex m_Writers;
};

struct MemBlockDesc::Impl {
  // Re-entrant exclusive lock over the gate: exclusive operations (and access brackets) of
  // one thread nest; shared operations of the exclusive holder pass through.
  ReadWriteGate rw;
  std::atomic<const void*> owner{nullptr};
  int depth = 0;
  int accessDepth = 0;

  OwnStorage own;            // memory this block allocated (m_pData when in memory)
  int64_t zeroFrom = 0;      // own bytes at and past it are zero
  std::shared_ptr<SwapBacking> file;
  bool fileShared = false;   // the file's bytes belong to another block (PointerDuplicate)
  uint8_t* map = nullptr;    // this block's mapping of the file
  int64_t mapLength = 0;
  int64_t mapOpen = 0;       // bytes of the mapping from here on are poisoned (see "Overruns")
  int64_t prepared = 0;      // bytes of the mapping made present ahead of appends (a hint)
  bool swappable = false;
  uint32_t threshold = 0;

  void LockExclusive() {
    const void* self = ThisThread();
    if (owner.load(std::memory_order_acquire) == self) {
      ++depth;
      return;
    }
    rw.Lock();
    owner.store(self, std::memory_order_release);
    depth = 1;
  }
  void UnlockExclusive() {
    if (--depth == 0) {
      owner.store(nullptr, std::memory_order_release);
      rw.Unlock();
    }
  }
  bool HoldsExclusive() const { return owner.load(std::memory_order_acquire) == ThisThread(); }

  struct Exclusive {
    explicit Exclusive(Impl* impl) : p(impl) { p->LockExclusive(); }
    ~Exclusive() { p->UnlockExclusive(); }
    Impl* p;
  };
  struct Shared {
    explicit Shared(Impl* impl) : p(impl->HoldsExclusive() ? nullptr : impl) {
      if (p) p->rw.LockShared();
    }
    ~Shared() {
      if (p) p->rw.UnlockShared();
    }
    Impl* p;
  };

  // Where the block's bytes are addressable now; null only for an empty block.
  static uint8_t* Base(const MemBlockDesc& b) { return b.m_pData ? b.m_pData : b.m_pImpl->map; }

  // Whether a copy of n bytes between the block and `other` (a caller's buffer) goes through
  // the swap file itself (pread, pwrite) rather than its mapping: large copies of a swapped
  // block whose buffer lies outside the mapping. The kernel then copies straight between the
  // buffer and the file's pages, where a copy through the mapping first faults every page in
  // (and has the kernel zero it when the file's blocks were never written).
  static bool ThroughFile(const MemBlockDesc& b, const void* other, int64_t n) {
    const Impl* p = b.m_pImpl;
    if (n < kCopyThroughFile || !p->file || Base(b) != p->map) return false;
    const auto q = reinterpret_cast<uintptr_t>(other), map = reinterpret_cast<uintptr_t>(p->map);
    return q + static_cast<uintptr_t>(n) <= map || q >= map + static_cast<uintptr_t>(p->mapLength);
  }

  static bool CopyOut(const MemBlockDesc& b, int64_t offset, void* dst, int64_t n) {
    if (n == 0) return true;
    const uint8_t* base = Base(b);
    if (!base) return false;
    if (ThroughFile(b, dst, n) && FileCopy(b.m_pImpl->file->Fd(), dst, offset, n, false))
      return true;
    std::memcpy(dst, base + offset, static_cast<size_t>(n));
    return true;
  }
  // Copies in n bytes (null: zeros); ranges may overlap.
  static bool CopyIn(MemBlockDesc& b, int64_t offset, const void* src, int64_t n) {
    if (n == 0) return true;
    uint8_t* base = Base(b);
    if (!base) return false;
    if (src && ThroughFile(b, src, n) &&
        FileCopy(b.m_pImpl->file->Fd(), const_cast<void*>(src), offset, n, true))
      return true;
    if (src)
      std::memmove(base + offset, src, static_cast<size_t>(n));
    else
      std::memset(base + offset, 0, static_cast<size_t>(n));
    return true;
  }

  // ---- storage management; the caller holds the exclusive lock ----------------------

  // m_pData as the block's own storage and the access bracket want it.
  static void SyncPointer(MemBlockDesc& b) {
    Impl* p = b.m_pImpl;
    if (p->file)
      b.m_pData = p->accessDepth > 0 ? p->map : nullptr;
    else
      b.m_pData = p->own.data;
  }

  static bool IsOwnPointer(const MemBlockDesc& b) {
    const Impl* p = b.m_pImpl;
    return b.m_pData == p->own.data || (p->file && b.m_pData == p->map);
  }

  // Works out what m_pData and m_Size mean now: a caller may have pointed m_pData at other
  // bytes (a view) or cleared it.
  static void Normalize(MemBlockDesc& b) {
    Impl* p = b.m_pImpl;
    if (b.m_pData) {
      if (IsOwnPointer(b)) {
        if (b.m_pData == p->own.data)
          p->zeroFrom = std::min(std::max(p->zeroFrom, b.m_Size), p->own.capacity);
        return;
      }
      // A view set by the caller: whatever this block owned is no longer addressed.
      uint8_t* view = b.m_pData;
      ReleaseOwn(b);
      b.m_pData = view;
      if (b.m_Size < 0) b.m_Size = 0;
      return;
    }
    if (p->file) return;
    FreeOwn(p->own);
    p->zeroFrom = 0;
    b.m_Size = 0;
  }

  // Moves the start of the poisoned bytes of the file mapping to `size` (within its pages).
  static void ExposeMap(Impl* p, int64_t size) {
    if (!p->map) return;
    size = std::clamp<int64_t>(size, 0, MappedBytes(p));
    if (size > p->mapOpen)
      platform::UnpoisonBytes(p->map + p->mapOpen, static_cast<size_t>(size - p->mapOpen));
    else if (size < p->mapOpen)
      platform::PoisonBytes(p->map + size, static_cast<size_t>(p->mapOpen - size));
    p->mapOpen = size;
  }
  static int64_t MappedBytes(const Impl* p) {
    return static_cast<int64_t>(platform::MappedLength(static_cast<size_t>(p->mapLength)));
  }

  // The poison marks of a normalised block's storage (own memory and file mapping) set to its
  // size: bytes up to `upTo` made usable before they are touched, or every byte past m_Size
  // poisoned (upTo -1) once the block has its new size.
  static void MarkBytes(MemBlockDesc& b, int64_t upTo = -1) {
    Impl* p = b.m_pImpl;
    if (upTo < 0) {
      const bool ownBytes = p->own.data && b.m_pData == p->own.data;
      Expose(p->own, ownBytes ? b.m_Size : 0);
      ExposeMap(p, b.m_Size);
      return;
    }
    Expose(p->own, std::max(p->own.open, upTo));
    ExposeMap(p, std::max(p->mapOpen, upTo));
  }

  static void Unmap(Impl* p) {
    ExposeMap(p, MappedBytes(p));
    platform::Unmap(p->map, static_cast<size_t>(p->mapLength));
    p->map = nullptr;
    p->mapLength = 0;
    p->mapOpen = 0;
    p->prepared = 0;
  }

  // Small appends into a swap file would fault in its pages one at a time (each zeroed, then
  // written through the mapping): the pages just ahead of a growing end are made present in
  // one call instead, a window at a time. Large appends go through the file (see ThroughFile)
  // and need no pages made present. Only a matter of speed: pages dropped later simply fault
  // again.
  static void PrepareAhead(Impl* p, int64_t size) {
    if (!p->map || p->fileShared || size <= p->prepared) return;
    const int64_t page = 4096;
    const int64_t from = std::max(p->prepared, size / page * page);
    const int64_t to = std::min(p->mapLength, from + kPrepareWindow);
    if (to > from) platform::PrepareForWriting(p->map + from, static_cast<size_t>(to - from));
    p->prepared = to;
  }

  // Frees own memory and the mapping, drops the file (m_pData of a view is left alone).
  static void ReleaseOwn(MemBlockDesc& b) {
    Impl* p = b.m_pImpl;
    if (p->own.data) {
      if (b.m_pData == p->own.data) b.m_pData = nullptr;
      FreeOwn(p->own);
      p->zeroFrom = 0;
    }
    if (p->map && b.m_pData == p->map) b.m_pData = nullptr;
    Unmap(p);
    p->file.reset();
    p->fileShared = false;
  }

  static bool WantsFile(const MemBlockDesc& b, int64_t size) {
    const Impl* p = b.m_pImpl;
    if (!p->swappable) return false;
    if (p->file && !p->fileShared) return true;  // once on disk, it stays there
    return size >= static_cast<int64_t>(p->threshold);
  }

  // Gives the block `size` bytes of storage of its own. With keep the leading bytes stay;
  // every other byte is zero. On failure nothing changes.
  static bool Resize(MemBlockDesc& b, int64_t size, bool keep) {
    if (size < 0) return false;
    Normalize(b);
    // Bytes a resize touches (clearing what stops being content, filling the gained ones) lie
    // below the larger of both sizes.
    MarkBytes(b, std::max(b.m_Size, size));
    const bool ok = WantsFile(b, size) ? ResizeOnDisk(b, size, keep)
                                       : (ResizeInMemory(b, size, keep) || Fail(MemBlockFailure::Memory));
    if (ok) SyncPointer(b);
    MarkBytes(b);
    return ok;
  }

  // Zeroes [from, to) of the own storage, bytes that stop being content: large ranges of a
  // mapping by letting their pages go (they come back as zero pages when touched again).
  static void ClearOwn(Impl* p, int64_t from, int64_t to) {
    if (to <= from) return;
    uint8_t* data = p->own.data;
    if (p->own.mapped && to - from >= kZeroByWrite) {
      const int64_t first = RoundUpToPages(from), last = to / PageSize() * PageSize();
      if (platform::DiscardPages(data + first, static_cast<size_t>(last - first))) {
        std::memset(data + from, 0, static_cast<size_t>(first - from));
        std::memset(data + last, 0, static_cast<size_t>(to - last));
        return;
      }
    }
    std::memset(data + from, 0, static_cast<size_t>(to - from));
  }

  static bool ResizeInMemory(MemBlockDesc& b, int64_t size, bool keep) {
    Impl* p = b.m_pImpl;
    if (size > MemoryLimit()) return false;
    const int64_t kept = keep ? std::min(b.m_Size, size) : 0;
    const bool ownMemory = !p->file && (b.m_pData == nullptr || b.m_pData == p->own.data);
    if (!ownMemory) {
      // From a view or a swap file into memory of its own.
      OwnStorage fresh = AllocateOwn(size);
      if (size > 0 && !fresh.data) return false;
      if (kept > 0 && !CopyOut(b, 0, fresh.data, kept)) {
        FreeOwn(fresh);
        return false;
      }
      ReleaseOwn(b);
      p->own = fresh;
      p->zeroFrom = size;
      b.m_Size = size;
      return true;
    }
    OwnStorage& own = p->own;
    // Own bytes past it are zero (a size set by hand beyond the storage does not count).
    const int64_t written = std::min(std::max(p->zeroFrom, b.m_Size), own.capacity);
    if (size == 0) {
      FreeOwn(own);
    } else if (size <= own.capacity) {
      // New content bytes are zero; bytes past the new size are cleared, or given back with
      // most of a much larger allocation (keeping it is fine when that fails).
      const int64_t dirty = std::min(size, written);
      if (dirty > kept) std::memset(own.data + kept, 0, static_cast<size_t>(dirty - kept));
      if (size < own.capacity / 4 && ReshapeOwn(own, size, size)) {
        ClearOwn(p, size, std::min(written, own.capacity));
      } else {
        ClearOwn(p, size, written);
      }
    } else if (kept == 0) {
      OwnStorage fresh = AllocateOwn(size);
      if (!fresh.data) return false;
      FreeOwn(own);
      own = fresh;
    } else {
      const int64_t capacity = std::min(GrownCapacity(own.capacity, size, 64), MemoryLimit());
      // Content past the kept bytes becomes zero (the part within the old storage; the rest is
      // zero already).
      if (!ReshapeOwn(own, capacity, kept)) return false;
      if (written > kept) std::memset(own.data + kept, 0, static_cast<size_t>(written - kept));
    }
    p->zeroFrom = size;
    b.m_Size = size;
    return true;
  }

  // Maps [0, length) of the backing file; the old mapping (if any) is moved or replaced. Its
  // poison marks are cleared (the caller sets them for the new size).
  static bool MapFile(Impl* p, SwapBacking& backing, int64_t length) {
    if (length == p->mapLength && (p->map || length == 0)) return true;
    if (length == 0) {
      Unmap(p);
      return true;
    }
    ExposeMap(p, MappedBytes(p));
    uint8_t* address =
        p->map ? platform::Remap(p->map, static_cast<size_t>(p->mapLength), static_cast<size_t>(length), MapAlignment(length))
               : platform::MapFileShared(backing.Fd(), static_cast<size_t>(length), MapAlignment(length));
    if (!address) return false;
    p->map = address;
    p->mapLength = length;
    p->mapOpen = MappedBytes(p);
    p->prepared = std::min(p->prepared, length);
    return true;
  }

  // Zeroes [from, to) of an own swap file: small ranges by memset, large ones by cutting the
  // file and reserving the blocks again (the kernel hands out zero pages).
  static void ZeroFileRange(Impl* p, int64_t from, int64_t to) {
    if (to <= from) return;
    p->prepared = std::min(p->prepared, from);
    if (to - from <= kZeroByWrite || ftruncate(p->file->Fd(), from) != 0) {
      std::memset(p->map + from, 0, static_cast<size_t>(to - from));
      return;
    }
    // The range reads as zero now. Should the reservation fail, the file still gets its
    // length back (unreserved), so that the mapping stays valid.
    if (!p->file->Reserve(from, p->mapLength)) ftruncate(p->file->Fd(), p->mapLength);
  }

  static bool ResizeOnDisk(MemBlockDesc& b, int64_t size, bool keep) {
    Impl* p = b.m_pImpl;
    const int64_t kept = keep ? std::min(b.m_Size, size) : 0;
    if (p->file && !p->fileShared) {
      if (size <= p->mapLength) {
        // Bytes that stop being content become zero again.
        ZeroFileRange(p, kept, std::min(b.m_Size, p->mapLength));
        if (size < p->mapLength / 4 && p->mapLength > kMinFileCapacity) {
          const int64_t smaller = std::max(size, kMinFileCapacity);
          if (MapFile(p, *p->file, smaller)) ftruncate(p->file->Fd(), smaller);
        }
        b.m_Size = size;
        return true;
      }
      // Grow first, so that a failure leaves the content as it was; then clear what a new
      // content (no keep) does not take over.
      int64_t capacity = keep ? GrownCapacity(p->mapLength, size, kMinFileCapacity) : size;
      const int64_t old = p->mapLength;
      // Near the end of the drive the growth in advance takes the room there is (a failed
      // reservation can cost as much as the room itself on some file systems).
      const int64_t room = p->file->Room();
      if (capacity > size && room >= 0 && capacity - old > room)
        capacity = std::max(size, old + room);
      if (!p->file->Reserve(old, capacity)) {
        int error = errno;
        ftruncate(p->file->Fd(), old);
        if (capacity > size && p->file->Reserve(old, size)) {
          capacity = size;
        } else {
          if (capacity > size) error = errno;
          ftruncate(p->file->Fd(), old);
          return FailSwapFile(error);
        }
      }
      if (!MapFile(p, *p->file, capacity)) {
        ftruncate(p->file->Fd(), old);
        return Fail(MemBlockFailure::Memory);
      }
      ZeroFileRange(p, kept, std::min(b.m_Size, old));
      b.m_Size = size;
      return true;
    }
    // Memory, a view or a shared file into a swap file of its own.
    auto backing = std::make_shared<SwapBacking>();
    if (!backing->Create() || !backing->Reserve(0, size)) return FailSwapFile(errno);
    Impl fresh;
    if (!MapFile(&fresh, *backing, size)) return Fail(MemBlockFailure::Memory);
    if (kept > 0) std::memcpy(fresh.map, Base(b), static_cast<size_t>(kept));
    ReleaseOwn(b);
    b.m_pData = nullptr;
    p->file = std::move(backing);
    p->fileShared = false;
    p->map = fresh.map;
    p->mapLength = fresh.mapLength;
    p->mapOpen = fresh.mapOpen;
    fresh.map = nullptr;
    fresh.mapLength = 0;
    b.m_Size = size;
    return true;
  }

  // Grows a normalised block to `size` within the storage it has (the common case of
  // appending records one by one); false when the storage must change.
  static bool GrowInPlace(MemBlockDesc& b, int64_t size) {
    Impl* p = b.m_pImpl;
    const int64_t old = b.m_Size;
    if (p->file) {
      if (p->fileShared || size > p->mapLength) return false;
      b.m_Size = size;  // bytes past the old size are zero already
      MarkBytes(b, size);
      return true;
    }
    if (b.m_pData != p->own.data || size > p->own.capacity || WantsFile(b, size)) return false;
    MarkBytes(b, size);
    if (p->zeroFrom > old)
      std::memset(p->own.data + old, 0, static_cast<size_t>(std::min(size, p->zeroFrom) - old));
    p->zeroFrom = std::max(p->zeroFrom, size);
    b.m_Size = size;
    return true;
  }

  // Appends n bytes (null: zeros) in one exclusive step.
  static bool Append(MemBlockDesc& b, const void* data, int64_t n) {
    if (n < 0) return false;
    Exclusive lock(b.m_pImpl);
    Normalize(b);
    const int64_t old = b.m_Size;
    if (n > std::numeric_limits<int64_t>::max() - old) return false;
    if (n == 0) return true;
    if (!GrowInPlace(b, old + n) && !Resize(b, old + n, true)) return false;
    if (n < kCopyThroughFile) PrepareAhead(b.m_pImpl, old + n);
    if (data) CopyIn(b, old, data, n);
    return true;
  }

  // Overwrites n bytes at offset, growing the block when needed.
  static bool SetBytes(MemBlockDesc& b, const void* data, int64_t n, int64_t offset) {
    if (offset < 0 || n < 0 || n > std::numeric_limits<int64_t>::max() - offset) return false;
    if (n > 0 && !data) return false;
    {
      Shared lock(b.m_pImpl);
      if (offset + n <= b.m_Size && Base(b)) return CopyIn(b, offset, data, n);
    }
    Exclusive lock(b.m_pImpl);
    Normalize(b);
    if (offset + n > b.m_Size) {
      if (!GrowInPlace(b, offset + n) && !Resize(b, offset + n, true)) return false;
      if (n < kCopyThroughFile) PrepareAhead(b.m_pImpl, offset + n);
    }
    return CopyIn(b, offset, data, n);
  }

  // Locks two blocks in address order: `a` exclusively, `s` shared (or both the same).
  struct Pair {
    Pair(MemBlockDesc& a, const MemBlockDesc& s) : ex(a.m_pImpl), sh(s.m_pImpl) {
      if (ex == sh) {
        ex->LockExclusive();
        sh = nullptr;
        return;
      }
      if (ex < sh) {
        ex->LockExclusive();
        sharedHeld = LockShared(sh);
      } else {
        sharedHeld = LockShared(sh);
        ex->LockExclusive();
      }
    }
    ~Pair() {
      if (sh && sharedHeld) sh->rw.UnlockShared();
      ex->UnlockExclusive();
    }
    static bool LockShared(Impl* p) {
      if (p->HoldsExclusive()) return false;
      p->rw.LockShared();
      return true;
    }
    Impl* ex;
    Impl* sh;
    bool sharedHeld = false;
  };

  template <typename T>
  static T ReadValue(const MemBlockDesc& b, int64_t& position, T defaultValue) {
    T value;
    Shared lock(b.m_pImpl);
    if (position < 0 || b.m_Size < static_cast<int64_t>(sizeof(T)) ||
        position > b.m_Size - static_cast<int64_t>(sizeof(T)))
      return defaultValue;
    if (!CopyOut(b, position, &value, sizeof(T))) return defaultValue;
    position += sizeof(T);
    return value;
  }

  ~Impl() { Unmap(this); }
};

// ---- construction -----------------------------------------------------------------------

MemBlockDesc::MemBlockDesc() : m_pData(nullptr), m_Size(0), m_pImpl(new Impl) {}

MemBlockDesc::MemBlockDesc(const MemBlockDesc& other) : MemBlockDesc() {
  Impl::Shared lock(other.m_pImpl);
  m_pImpl->swappable = other.m_pImpl->swappable;
  m_pImpl->threshold = other.m_pImpl->threshold;
  if (other.m_Size > 0 && Impl::Resize(*this, other.m_Size, false))
    Impl::CopyIn(*this, 0, Impl::Base(other), other.m_Size);
}

MemBlockDesc::MemBlockDesc(MemBlockDesc&& other) : MemBlockDesc() {
  Impl::Exclusive lock(other.m_pImpl);
  Impl::Normalize(other);
  Impl* mine = m_pImpl;
  Impl* theirs = other.m_pImpl;
  std::swap(mine->own, theirs->own);
  std::swap(mine->zeroFrom, theirs->zeroFrom);
  std::swap(mine->file, theirs->file);
  std::swap(mine->fileShared, theirs->fileShared);
  std::swap(mine->map, theirs->map);
  std::swap(mine->mapLength, theirs->mapLength);
  std::swap(mine->mapOpen, theirs->mapOpen);
  std::swap(mine->swappable, theirs->swappable);
  std::swap(mine->threshold, theirs->threshold);
  m_pData = other.m_pData;
  m_Size = other.m_Size;
  if (mine->file) m_pData = nullptr;  // this block is in no access bracket
  other.m_pData = nullptr;
  other.m_Size = 0;
}

MemBlockDesc::~MemBlockDesc() {
  Impl::ReleaseOwn(*this);
  delete m_pImpl;
}

MemBlockDesc& MemBlockDesc::operator=(const MemBlockDesc& other) {
  if (&other == this) return *this;
  Impl::Pair lock(*this, other);
  const int64_t size = other.m_Size;
  if (size < 0 || !Impl::Resize(*this, size, false)) return *this;
  Impl::CopyIn(*this, 0, Impl::Base(other), size);
  return *this;
}

MemBlockFailure MemBlockLastFailure() { return t_Failure; }

void MemBlockClearFailure() { t_Failure = MemBlockFailure::None; }

MemBlockDesc* new_MemBlockDesc(uint32_t swapThreshold) {
  auto* block = new MemBlockDesc;
  if (swapThreshold != 0) block->Swap(swapThreshold);
  return block;
}

// ---- size and storage ------------------------------------------------------------------

bool MemBlockDesc::Create(int64_t size, bool /*clear: new bytes are always zero*/) {
  Impl::Exclusive lock(m_pImpl);
  return Impl::Resize(*this, size, false);
}

bool MemBlockDesc::Create(const void* data, int64_t size) {
  Impl::Exclusive lock(m_pImpl);
  if (!Impl::Resize(*this, size, false)) return false;
  if (data) Impl::CopyIn(*this, 0, data, size);
  return true;
}

void MemBlockDesc::Delete() {
  Impl::Exclusive lock(m_pImpl);
  Impl::Normalize(*this);
  Impl::ReleaseOwn(*this);
  m_pData = nullptr;
  m_Size = 0;
  m_pImpl->swappable = false;
  m_pImpl->threshold = 0;
}

bool MemBlockDesc::ReSize(int64_t size) {
  Impl::Exclusive lock(m_pImpl);
  return Impl::Resize(*this, size, true);
}

bool MemBlockDesc::Flush() {
  Impl::Exclusive lock(m_pImpl);
  Impl* p = m_pImpl;
  if (!p->file || !p->map) return true;
  // Write the pages out, then let go of them: the bytes live on in the file.
  if (!platform::SyncToFile(p->map, static_cast<size_t>(p->mapLength))) return false;
  if (p->accessDepth == 0) {
    platform::DiscardPages(p->map, static_cast<size_t>(p->mapLength));
    posix_fadvise(p->file->Fd(), 0, 0, POSIX_FADV_DONTNEED);
  }
  return true;
}

void MemBlockDesc::Release() {
  Impl::Exclusive lock(m_pImpl);
  Impl* p = m_pImpl;
  if (p->file && p->map && p->accessDepth == 0) platform::DiscardPages(p->map, static_cast<size_t>(p->mapLength));
}

bool MemBlockDesc::Swap(uint32_t threshold) {
  Impl::Exclusive lock(m_pImpl);
  Impl::Normalize(*this);
  Impl* p = m_pImpl;
  const bool wasSwappable = p->swappable;
  const uint32_t oldThreshold = p->threshold;
  p->swappable = true;
  p->threshold = threshold;
  if (p->file || m_Size < static_cast<int64_t>(threshold)) return true;
  if (Impl::Resize(*this, m_Size, true)) return true;
  p->swappable = wasSwappable;
  p->threshold = oldThreshold;
  return false;
}

bool MemBlockDesc::UnSwap() {
  Impl::Exclusive lock(m_pImpl);
  Impl::Normalize(*this);
  Impl* p = m_pImpl;
  const bool wasSwappable = p->swappable;
  p->swappable = false;
  if (!p->file || Impl::Resize(*this, m_Size, true)) return true;
  p->swappable = wasSwappable;
  return false;
}

bool MemBlockDesc::IsSwapped() const {
  Impl::Shared lock(m_pImpl);
  return m_pImpl->file != nullptr;
}

bool MemBlockDesc::EnterAccess() {
  m_pImpl->LockExclusive();
  Impl* p = m_pImpl;
  ++p->accessDepth;
  if (p->file && !m_pData) m_pData = p->map;
  return m_pData != nullptr || m_Size == 0;
}

void MemBlockDesc::LeaveAccess() {
  Impl* p = m_pImpl;
  if (!p->HoldsExclusive() || p->accessDepth == 0) return;
  if (--p->accessDepth == 0 && p->file && m_pData == p->map) m_pData = nullptr;
  p->UnlockExclusive();
}

// ---- byte ranges -----------------------------------------------------------------------

bool MemBlockDesc::Read(void* buffer, int64_t offset, uint32_t n) const {
  Impl::Shared lock(m_pImpl);
  if (offset < 0 || offset > m_Size || n > m_Size - offset) return false;
  if (n > 0 && !buffer) return false;
  return Impl::CopyOut(*this, offset, buffer, n);
}

bool MemBlockDesc::Write(const void* buffer, int64_t offset, uint32_t n) {
  Impl::Shared lock(m_pImpl);
  if (offset < 0 || offset > m_Size || n > m_Size - offset) return false;
  if (n > 0 && !buffer) return false;
  return Impl::CopyIn(*this, offset, buffer, n);
}

bool MemBlockDesc::Read(MemBlockDesc& target, int64_t position, uint32_t n) const {
  if (&target == this) return false;
  Impl::Pair lock(target, *this);
  if (position < 0 || position > m_Size || n > m_Size - position) return false;
  if (n > 0 && !Impl::Base(*this)) return false;
  if (!Impl::Resize(target, n, false)) return false;
  if (n > 0) Impl::CopyIn(target, 0, Impl::Base(*this) + position, n);
  return true;
}

bool MemBlockDesc::Read(MemBlockDesc* target, int64_t position, uint32_t n) const {
  return target ? Read(*target, position, n) : false;
}

// ---- stream writes ---------------------------------------------------------------------

bool MemBlockDesc::Add(uint8_t value) { return Impl::Append(*this, &value, sizeof value); }
bool MemBlockDesc::Add(uint16_t value) { return Impl::Append(*this, &value, sizeof value); }
bool MemBlockDesc::Add(int32_t value) { return Impl::Append(*this, &value, sizeof value); }
bool MemBlockDesc::Add(uint32_t value) { return Impl::Append(*this, &value, sizeof value); }
bool MemBlockDesc::Add(uint64_t value) { return Impl::Append(*this, &value, sizeof value); }
bool MemBlockDesc::Add(int64_t value) { return Impl::Append(*this, &value, sizeof value); }
bool MemBlockDesc::Add(float value) { return Impl::Append(*this, &value, sizeof value); }
bool MemBlockDesc::Add(double value) { return Impl::Append(*this, &value, sizeof value); }

bool MemBlockDesc::Add(long double value) {
  double narrow = static_cast<double>(value);
  return Impl::Append(*this, &narrow, sizeof narrow);
}

bool MemBlockDesc::Add(const void* pointer) {
  uint64_t bits = reinterpret_cast<uintptr_t>(pointer);
  return Impl::Append(*this, &bits, sizeof bits);
}

bool MemBlockDesc::Add(const wchar_t* text) {
  std::vector<uint8_t> record(4);
  if (text) platform::AppendUtf16LE(record, std::wstring_view(text));
  const uint64_t units = (record.size() - 4) / 2;
  if (units > 0xFFFFFFFFu) return false;
  const uint32_t count = static_cast<uint32_t>(units);
  std::memcpy(record.data(), &count, 4);
  return Impl::Append(*this, record.data(), static_cast<int64_t>(record.size()));
}

bool MemBlockDesc::Add(const void* data, uint32_t n) { return Impl::Append(*this, data, n); }

bool MemBlockDesc::AddPart(const MemBlockDesc& source, int64_t offset, int64_t count) {
  Impl::Pair lock(*this, source);
  if (offset < 0 || offset > source.m_Size) return false;
  if (count < 0) count = source.m_Size - offset;
  if (count > source.m_Size - offset) return false;
  if (count == 0) return true;
  if (!Impl::Base(source)) return false;
  if (&source != this) Impl::Normalize(*this);
  const int64_t old = m_Size;
  if (count > std::numeric_limits<int64_t>::max() - old) return false;
  if (!Impl::Resize(*this, old + count, true)) return false;
  // For a part of itself the range lies below the old end, which the growth kept (the
  // storage may have moved: the source address is taken afterwards).
  Impl::CopyIn(*this, old, Impl::Base(source) + offset, count);
  return true;
}

// ---- stream reads ----------------------------------------------------------------------

uint8_t MemBlockDesc::Read(int64_t& position, uint8_t defaultValue) const {
  return Impl::ReadValue(*this, position, defaultValue);
}
uint16_t MemBlockDesc::Read(int64_t& position, uint16_t defaultValue) const {
  return Impl::ReadValue(*this, position, defaultValue);
}
int32_t MemBlockDesc::Read(int64_t& position, int32_t defaultValue) const {
  return Impl::ReadValue(*this, position, defaultValue);
}
uint32_t MemBlockDesc::Read(int64_t& position, uint32_t defaultValue) const {
  return Impl::ReadValue(*this, position, defaultValue);
}
uint64_t MemBlockDesc::Read(int64_t& position, uint64_t defaultValue) const {
  return Impl::ReadValue(*this, position, defaultValue);
}
int64_t MemBlockDesc::Read(int64_t& position, int64_t defaultValue) const {
  return Impl::ReadValue(*this, position, defaultValue);
}
float MemBlockDesc::Read(int64_t& position, float defaultValue) const {
  return Impl::ReadValue(*this, position, defaultValue);
}
double MemBlockDesc::Read(int64_t& position, double defaultValue) const {
  return Impl::ReadValue(*this, position, defaultValue);
}
long double MemBlockDesc::Read(int64_t& position, long double defaultValue) const {
  // Stored as an 8-byte double; the default keeps its full value when nothing is read.
  const int64_t before = position;
  const double value = Impl::ReadValue(*this, position, 0.0);
  return position == before ? defaultValue : static_cast<long double>(value);
}
void* MemBlockDesc::Read(int64_t& position, void* defaultValue) const {
  const int64_t before = position;
  const uint64_t bits = Impl::ReadValue(*this, position, uint64_t{0});
  return position == before ? defaultValue : reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
}

bool MemBlockDesc::Read(int64_t& position, wchar_t* buffer, uint32_t limit) const {
  if (buffer && limit > 0) buffer[0] = L'\0';
  Impl::Shared lock(m_pImpl);
  if (position < 0 || position > m_Size - 4) return false;
  uint32_t count = 0;
  if (!Impl::CopyOut(*this, position, &count, 4)) return false;
  // The count comes from the data: it must fit the bytes that follow before anything is read.
  const int64_t available = (m_Size - position - 4) / 2;
  if (count > available) return false;
  if (buffer && limit > 0 && count > 0) {
    // Each character takes at most two units: 2 * limit units give the first limit - 1
    // characters complete.
    const int64_t units = std::min<int64_t>(count, int64_t{2} * limit);
    const std::wstring text =
        platform::Utf16LEToWide(Impl::Base(*this) + position + 4, static_cast<size_t>(units * 2));
    const size_t n = std::min<size_t>(text.size(), limit - 1);
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
  }
  position += 4 + int64_t{2} * count;
  return true;
}

// ---- overwrites ------------------------------------------------------------------------

bool MemBlockDesc::Set(const void* data, uint32_t n, int64_t offset) {
  return Impl::SetBytes(*this, data, n, offset);
}
bool MemBlockDesc::Set(uint32_t value, int64_t offset) {
  return Impl::SetBytes(*this, &value, sizeof value, offset);
}
bool MemBlockDesc::Set(int32_t value, int64_t offset) {
  return Impl::SetBytes(*this, &value, sizeof value, offset);
}
bool MemBlockDesc::Set(double value, int64_t offset) {
  return Impl::SetBytes(*this, &value, sizeof value, offset);
}
bool MemBlockDesc::Set(const void* pointer, int64_t offset) {
  uint64_t bits = reinterpret_cast<uintptr_t>(pointer);
  return Impl::SetBytes(*this, &bits, sizeof bits, offset);
}

// ---- sharing ---------------------------------------------------------------------------

bool MemBlockDesc::PointerDuplicate(MemBlockDesc* target) {
  if (!target || target == this) return false;
  // Both are taken exclusively, in address order.
  Impl* first = std::min(m_pImpl, target->m_pImpl);
  Impl* second = std::max(m_pImpl, target->m_pImpl);
  Impl::Exclusive lockFirst(first);
  Impl::Exclusive lockSecond(second);
  Impl::Normalize(*this);
  Impl* p = m_pImpl;
  Impl* t = target->m_pImpl;

  if (p->file) {
    // Map the same file before letting go of the target's storage.
    Impl mapped;
    if (!Impl::MapFile(&mapped, *p->file, m_Size)) return false;
    Impl::Normalize(*target);
    Impl::ReleaseOwn(*target);
    t->file = p->file;
    t->fileShared = true;
    t->map = mapped.map;
    t->mapLength = mapped.mapLength;
    t->mapOpen = mapped.mapOpen;
    mapped.map = nullptr;
    mapped.mapLength = 0;
    t->swappable = true;
    t->threshold = p->threshold;
    target->m_Size = m_Size;
    Impl::SyncPointer(*target);
    Impl::MarkBytes(*target);
    return true;
  }
  Impl::Normalize(*target);
  Impl::ReleaseOwn(*target);
  t->swappable = false;
  t->threshold = 0;
  target->m_pData = m_pData;
  target->m_Size = m_Size;
  return true;
}
