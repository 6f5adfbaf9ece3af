#include "BlockStoreMT/MemBlockDesc.h"

#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Text.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "the stream form writes host bytes, which must be little-endian");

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

// Whether the drive of the temporary folder can take `bytes` more; true when unknown.
bool DiskHasRoom(int64_t bytes) {
  if (bytes <= 0) return true;
  uint64_t freeBytes = 0;
  if (!platform::FreeDiskSpace(platform::TempFolder(), freeBytes)) return true;
  return static_cast<uint64_t>(bytes) <= freeBytes;
}

constexpr int64_t kCopyChunk = int64_t{1} << 20;  // piece size of copies through swap files

}  // namespace

struct MemBlockDesc::Impl {
  // Re-entrant exclusive lock over a shared mutex: exclusive operations (and access brackets)
  // of one thread nest; shared operations of the exclusive holder pass through.
  std::shared_mutex rw;
  std::atomic<const void*> owner{nullptr};
  int depth = 0;
  int accessDepth = 0;

  uint8_t* owned = nullptr;  // memory this block allocated (m_pData when in memory)
  int64_t capacity = 0;      // bytes allocated at `owned`
  std::shared_ptr<platform::SwapFile> file;  // the swap file; the length equals m_Size
  bool fileShared = false;   // the file's bytes belong to another block (PointerDuplicate)
  bool swappable = false;
  uint32_t threshold = 0;
  uint8_t* accessCopy = nullptr;  // resident copy of a swapped block inside EnterAccess

  void LockExclusive() {
    const void* self = ThisThread();
    if (owner.load(std::memory_order_acquire) == self) {
      ++depth;
      return;
    }
    rw.lock();
    owner.store(self, std::memory_order_release);
    depth = 1;
  }
  void UnlockExclusive() {
    if (--depth == 0) {
      owner.store(nullptr, std::memory_order_release);
      rw.unlock();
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
      if (p) p->rw.lock_shared();
    }
    ~Shared() {
      if (p) p->rw.unlock_shared();
    }
    Impl* p;
  };

  // ---- raw byte moves; the caller holds the lock --------------------------------------
  static bool CopyOut(const MemBlockDesc& b, int64_t offset, void* dst, int64_t n) {
    if (n == 0) return true;
    if (b.m_pData) {
      std::memcpy(dst, b.m_pData + offset, static_cast<size_t>(n));
      return true;
    }
    if (b.m_pImpl->file) return b.m_pImpl->file->Read(offset, dst, static_cast<size_t>(n));
    return false;
  }
  static bool CopyIn(MemBlockDesc& b, int64_t offset, const void* src, int64_t n) {
    if (n == 0) return true;
    if (b.m_pData) {
      if (src)
        std::memmove(b.m_pData + offset, src, static_cast<size_t>(n));
      else
        std::memset(b.m_pData + offset, 0, static_cast<size_t>(n));
      return true;
    }
    if (!b.m_pImpl->file) return false;
    if (src) return b.m_pImpl->file->Write(offset, src, static_cast<size_t>(n));
    std::vector<uint8_t> zeros(static_cast<size_t>(std::min(n, kCopyChunk)), 0);
    for (int64_t done = 0; done < n;) {
      int64_t piece = std::min<int64_t>(n - done, static_cast<int64_t>(zeros.size()));
      if (!b.m_pImpl->file->Write(offset + done, zeros.data(), static_cast<size_t>(piece)))
        return false;
      done += piece;
    }
    return true;
  }
  // Copies n bytes between two blocks (or within one, non-overlapping or forward-safe).
  static bool CopyBetween(const MemBlockDesc& src, int64_t srcOffset, MemBlockDesc& dst,
                          int64_t dstOffset, int64_t n) {
    if (n == 0) return true;
    if (src.m_pData) return CopyIn(dst, dstOffset, src.m_pData + srcOffset, n);
    if (dst.m_pData) return CopyOut(src, srcOffset, dst.m_pData + dstOffset, n);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(n, kCopyChunk)));
    for (int64_t done = 0; done < n;) {
      int64_t piece = std::min<int64_t>(n - done, static_cast<int64_t>(buffer.size()));
      if (!CopyOut(src, srcOffset + done, buffer.data(), piece)) return false;
      if (!CopyIn(dst, dstOffset + done, buffer.data(), piece)) return false;
      done += piece;
    }
    return true;
  }

  // ---- storage management; the caller holds the exclusive lock ----------------------

  // Works out what m_pData and m_Size mean now: a caller may have pointed m_pData at other
  // bytes (a view) or cleared it.
  static void Normalize(MemBlockDesc& b) {
    Impl* p = b.m_pImpl;
    if (b.m_pData) {
      if (b.m_pData == p->owned || (p->accessCopy && b.m_pData == p->accessCopy)) return;
      // A view set by the caller: whatever this block owned is no longer addressed.
      ReleaseOwn(b);
      if (b.m_Size < 0) b.m_Size = 0;
      return;
    }
    if (p->file) return;
    if (p->owned) {
      std::free(p->owned);
      p->owned = nullptr;
      p->capacity = 0;
    }
    b.m_Size = 0;
  }

  // Frees own memory, the access copy and the file reference (not m_pData of a view).
  static void ReleaseOwn(MemBlockDesc& b) {
    Impl* p = b.m_pImpl;
    if (p->owned) {
      if (b.m_pData == p->owned) b.m_pData = nullptr;
      std::free(p->owned);
      p->owned = nullptr;
      p->capacity = 0;
    }
    if (p->accessCopy) {
      if (b.m_pData == p->accessCopy) b.m_pData = nullptr;
      std::free(p->accessCopy);
      p->accessCopy = nullptr;
    }
    p->file.reset();
    p->fileShared = false;
  }

  // Inside an access bracket a swapped block's bytes sit in the access copy: write them back
  // (and drop the copy) before the storage changes, and make a new copy afterwards.
  static bool SuspendAccess(MemBlockDesc& b) {
    Impl* p = b.m_pImpl;
    if (!p->accessCopy) return true;
    bool ok = true;
    if (p->file) ok = p->file->Write(0, p->accessCopy, static_cast<size_t>(b.m_Size));
    if (b.m_pData == p->accessCopy) b.m_pData = nullptr;
    std::free(p->accessCopy);
    p->accessCopy = nullptr;
    return ok;
  }
  static bool ResumeAccess(MemBlockDesc& b) {
    Impl* p = b.m_pImpl;
    if (p->accessDepth == 0 || !p->file || b.m_pData || b.m_Size == 0) return true;
    if (b.m_Size > MemoryLimit()) return false;
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(b.m_Size)));
    if (!copy) return false;
    if (!p->file->Read(0, copy, static_cast<size_t>(b.m_Size))) {
      std::free(copy);
      return false;
    }
    p->accessCopy = copy;
    b.m_pData = copy;
    return true;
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
    if (!SuspendAccess(b)) {
      ResumeAccess(b);
      return false;
    }
    bool ok = WantsFile(b, size) ? ResizeOnDisk(b, size, keep) : ResizeInMemory(b, size, keep);
    ResumeAccess(b);
    return ok;
  }

  static bool ResizeInMemory(MemBlockDesc& b, int64_t size, bool keep) {
    Impl* p = b.m_pImpl;
    if (size > MemoryLimit()) return false;
    const int64_t kept = keep ? std::min(b.m_Size, size) : 0;
    bool ownMemory = !p->file && (b.m_pData == nullptr || b.m_pData == p->owned);
    if (ownMemory) {
      if (size <= p->capacity) {
        if (size > kept) std::memset(p->owned + kept, 0, static_cast<size_t>(size - kept));
        if (size < p->capacity / 4) ShrinkTo(b, size);
      } else if (!keep || kept == 0) {
        auto* fresh = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
        if (!fresh) return false;
        std::free(p->owned);
        p->owned = fresh;
        p->capacity = size;
      } else {
        int64_t capacity = std::max<int64_t>({size, p->capacity * 2, 64});
        capacity = std::min(capacity, std::max(size, MemoryLimit()));
        auto* grown = static_cast<uint8_t*>(std::realloc(p->owned, static_cast<size_t>(capacity)));
        if (!grown) return false;
        std::memset(grown + kept, 0, static_cast<size_t>(size - kept));
        p->owned = grown;
        p->capacity = capacity;
      }
      b.m_Size = size;
      if (size == 0) {
        std::free(p->owned);
        p->owned = nullptr;
        p->capacity = 0;
      }
      b.m_pData = p->owned;
      return true;
    }
    // From a view or a swap file into memory of its own.
    uint8_t* fresh = nullptr;
    if (size > 0) {
      fresh = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
      if (!fresh) return false;
    }
    if (kept > 0 && !CopyOut(b, 0, fresh, kept)) {
      std::free(fresh);
      return false;
    }
    ReleaseOwn(b);
    p->owned = fresh;
    p->capacity = size;
    b.m_pData = fresh;
    b.m_Size = size;
    return true;
  }

  static void ShrinkTo(MemBlockDesc& b, int64_t size) {
    Impl* p = b.m_pImpl;
    if (size == 0) return;  // freed by the caller
    auto* smaller = static_cast<uint8_t*>(std::realloc(p->owned, static_cast<size_t>(size)));
    if (!smaller) return;  // keeping the larger allocation is fine
    p->owned = smaller;
    p->capacity = size;
  }

  static bool ResizeOnDisk(MemBlockDesc& b, int64_t size, bool keep) {
    Impl* p = b.m_pImpl;
    const int64_t kept = keep ? std::min(b.m_Size, size) : 0;
    if (p->file && !p->fileShared) {
      if (size > b.m_Size && !DiskHasRoom(size - b.m_Size)) return false;
      // Cut to what stays first, so every byte gained reads as zero.
      if (!p->file->Truncate(static_cast<uint64_t>(kept))) return false;
      if (!p->file->Truncate(static_cast<uint64_t>(size))) {
        p->file->Truncate(static_cast<uint64_t>(b.m_Size));
        return false;
      }
      b.m_Size = size;
      return true;
    }
    // Memory, a view or a shared file into a swap file of its own.
    if (!DiskHasRoom(size)) return false;
    auto file = std::make_shared<platform::SwapFile>();
    if (!file->Create() || !file->Truncate(static_cast<uint64_t>(size))) return false;
    if (kept > 0) {
      MemBlockDesc temp;  // carries the new file through the copy helpers
      temp.m_pImpl->file = file;
      temp.m_Size = size;
      bool copied = CopyBetween(b, 0, temp, 0, kept);
      temp.m_pImpl->file.reset();
      temp.m_Size = 0;
      if (!copied) return false;
    }
    ReleaseOwn(b);
    b.m_pData = nullptr;
    p->file = std::move(file);
    p->fileShared = false;
    b.m_Size = size;
    return true;
  }

  // Appends n bytes (null: zeros) in one exclusive step.
  static bool Append(MemBlockDesc& b, const void* data, int64_t n) {
    if (n < 0) return false;
    Exclusive lock(b.m_pImpl);
    Normalize(b);
    Impl* p = b.m_pImpl;
    const int64_t old = b.m_Size;
    if (n > std::numeric_limits<int64_t>::max() - old) return false;
    if (n == 0) return true;
    // Fast path of a swap file of its own outside access: one positional write.
    if (p->file && !p->fileShared && !p->accessCopy && data) {
      if (p->file->Write(static_cast<uint64_t>(old), data, static_cast<size_t>(n))) {
        b.m_Size = old + n;
        return true;
      }
      p->file->Truncate(static_cast<uint64_t>(old));
      return false;
    }
    if (!Resize(b, old + n, true)) return false;
    if (data && !CopyIn(b, old, data, n)) {
      Resize(b, old, true);
      return false;
    }
    return true;
  }

  // Overwrites n bytes at offset, growing the block when needed.
  static bool SetBytes(MemBlockDesc& b, const void* data, int64_t n, int64_t offset) {
    if (offset < 0 || n < 0 || n > std::numeric_limits<int64_t>::max() - offset) return false;
    if (n > 0 && !data) return false;
    {
      Shared lock(b.m_pImpl);
      if (offset + n <= b.m_Size && (b.m_pData || b.m_pImpl->file))
        return CopyIn(b, offset, data, n);
    }
    Exclusive lock(b.m_pImpl);
    Normalize(b);
    const int64_t old = b.m_Size;
    if (offset + n > old && !Resize(b, offset + n, true)) return false;
    if (!CopyIn(b, offset, data, n)) {
      if (b.m_Size != old) Resize(b, old, true);
      return false;
    }
    return true;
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
      if (sh && sharedHeld) sh->rw.unlock_shared();
      ex->UnlockExclusive();
    }
    static bool LockShared(Impl* p) {
      if (p->HoldsExclusive()) return false;
      p->rw.lock_shared();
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
};

// ---- construction -----------------------------------------------------------------------

MemBlockDesc::MemBlockDesc() : m_pData(nullptr), m_Size(0), m_pImpl(new Impl) {}

MemBlockDesc::MemBlockDesc(const MemBlockDesc& other) : MemBlockDesc() {
  Impl::Shared lock(other.m_pImpl);
  m_pImpl->swappable = other.m_pImpl->swappable;
  m_pImpl->threshold = other.m_pImpl->threshold;
  if (other.m_Size > 0 && Impl::Resize(*this, other.m_Size, false) &&
      !Impl::CopyBetween(other, 0, *this, 0, other.m_Size))
    Impl::Resize(*this, 0, false);
}

MemBlockDesc::MemBlockDesc(MemBlockDesc&& other) : MemBlockDesc() {
  Impl::Exclusive lock(other.m_pImpl);
  Impl::Normalize(other);
  Impl::SuspendAccess(other);
  Impl* mine = m_pImpl;
  Impl* theirs = other.m_pImpl;
  std::swap(mine->owned, theirs->owned);
  std::swap(mine->capacity, theirs->capacity);
  std::swap(mine->file, theirs->file);
  std::swap(mine->fileShared, theirs->fileShared);
  std::swap(mine->swappable, theirs->swappable);
  std::swap(mine->threshold, theirs->threshold);
  m_pData = other.m_pData;
  m_Size = other.m_Size;
  other.m_pData = nullptr;
  other.m_Size = 0;
  Impl::ResumeAccess(other);
}

MemBlockDesc::~MemBlockDesc() {
  Impl::ReleaseOwn(*this);
  delete m_pImpl;
}

MemBlockDesc& MemBlockDesc::operator=(const MemBlockDesc& other) {
  if (&other == this) return *this;
  Impl::Pair lock(*this, other);
  const int64_t size = other.m_Size;
  if (size < 0) return *this;
  if (!Impl::Resize(*this, size, false)) return *this;
  if (!Impl::CopyBetween(other, 0, *this, 0, size)) Impl::Resize(*this, 0, false);
  return *this;
}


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
  if (data && !Impl::CopyIn(*this, 0, data, size)) {
    Impl::Resize(*this, 0, false);
    return false;
  }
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
  if (!p->accessCopy || !p->file) return true;
  return p->file->Write(0, p->accessCopy, static_cast<size_t>(m_Size));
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
  if (!p->file) {
    p->swappable = false;
    return true;
  }
  if (p->accessCopy) {
    // The resident copy holds the content and becomes the block's memory; a shared file
    // still gets it, since its owner reads the bytes there.
    if (p->fileShared) p->file->Write(0, p->accessCopy, static_cast<size_t>(m_Size));
    p->owned = p->accessCopy;
    p->capacity = m_Size;
    p->accessCopy = nullptr;
    p->file.reset();
    p->fileShared = false;
    p->swappable = false;
    m_pData = p->owned;
    return true;
  }
  p->swappable = false;
  if (Impl::Resize(*this, m_Size, true)) return true;
  p->swappable = true;
  return false;
}

bool MemBlockDesc::IsSwapped() const {
  Impl::Shared lock(m_pImpl);
  return m_pImpl->file != nullptr;
}

bool MemBlockDesc::EnterAccess() {
  m_pImpl->LockExclusive();
  Impl* p = m_pImpl;
  if (p->accessDepth++ == 0) Impl::ResumeAccess(*this);
  return m_pData != nullptr || m_Size == 0;
}

void MemBlockDesc::LeaveAccess() {
  Impl* p = m_pImpl;
  if (!p->HoldsExclusive() || p->accessDepth == 0) return;
  if (--p->accessDepth == 0) Impl::SuspendAccess(*this);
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
  if (!Impl::Resize(target, n, false)) return false;
  if (Impl::CopyBetween(*this, position, target, 0, n)) return true;
  Impl::Resize(target, 0, false);
  return false;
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
  if (&source != this) Impl::Normalize(*this);
  const int64_t old = m_Size;
  if (count > std::numeric_limits<int64_t>::max() - old) return false;
  if (!Impl::Resize(*this, old + count, true)) return false;
  // For a part of itself the range lies below the old end, which the growth kept in place.
  if (Impl::CopyBetween(source, offset, *this, old, count)) return true;
  Impl::Resize(*this, old, true);
  return false;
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
  int64_t before = position;
  double value = Impl::ReadValue(*this, position, 0.0);
  return position == before ? defaultValue : static_cast<long double>(value);
}
void* MemBlockDesc::Read(int64_t& position, void* defaultValue) const {
  int64_t before = position;
  uint64_t bits = Impl::ReadValue(*this, position, uint64_t{0});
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
  if (buffer && limit > 0) {
    // Each character takes at most two units: 2 * limit units give the first limit - 1
    // characters complete.
    const int64_t units = std::min<int64_t>(count, int64_t{2} * limit);
    std::vector<uint8_t> bytes(static_cast<size_t>(units * 2));
    if (!Impl::CopyOut(*this, position + 4, bytes.data(), units * 2)) return false;
    std::wstring text = platform::Utf16LEToWide(bytes.data(), bytes.size());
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
  // This block is only read, but its access copy may have to be written back: both are
  // taken exclusively, in address order.
  Impl* first = std::min(m_pImpl, target->m_pImpl);
  Impl* second = std::max(m_pImpl, target->m_pImpl);
  Impl::Exclusive lockFirst(first);
  Impl::Exclusive lockSecond(second);
  Impl::Normalize(*this);
  Impl* p = m_pImpl;
  if (p->accessCopy && p->file) p->file->Write(0, p->accessCopy, static_cast<size_t>(m_Size));

  Impl::Normalize(*target);
  Impl::SuspendAccess(*target);
  Impl::ReleaseOwn(*target);
  Impl* t = target->m_pImpl;
  t->swappable = false;
  t->threshold = 0;
  if (p->file) {
    t->file = p->file;
    t->fileShared = true;
    t->swappable = true;
    t->threshold = p->threshold;
    target->m_pData = nullptr;
  } else {
    target->m_pData = m_pData;
  }
  target->m_Size = m_Size;
  Impl::ResumeAccess(*target);
  return true;
}
