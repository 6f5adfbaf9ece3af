// Writes when memory runs out: every C++ allocation from the n-th on fails, as when the
// process has exhausted its memory. A write then fails as a value: it neither throws nor ends
// the process (an allocation while the temporary file is discarded during the unwinding would
// call std::terminate), the old target stays, no temporary file is left and the image keeps
// its name. This program replaces the global allocation functions, so it runs alone.
#include <cstdlib>
#include <new>

#include "FileTestSupport.h"

using namespace filetest;

// The leak checker of sanitizer builds (absent in other builds).
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

// -1: allocations succeed; n >= 0: n more succeed, then every one fails until disarmed.
long g_Left = -1;
bool g_Exhausted = false;

void* Allocate(size_t n) {
  if (!g_Exhausted && g_Left >= 0 && g_Left-- == 0) g_Exhausted = true;
  return g_Exhausted ? nullptr : std::malloc(n ? n : 1);
}

// Out of line, so that the compiler does not pair the release functions below with malloc.
__attribute__((noinline)) void Release(void* p) noexcept { std::free(p); }

// Arms the failure for the life of the object; Triggered tells whether it came.
class MemoryRunsOut {
 public:
  explicit MemoryRunsOut(long after) { g_Left = after; g_Exhausted = false; }
  ~MemoryRunsOut() { Disarm(); }
  MemoryRunsOut(const MemoryRunsOut&) = delete;
  MemoryRunsOut& operator=(const MemoryRunsOut&) = delete;
  bool Disarm() {
    const bool came = g_Exhausted;
    g_Left = -1;
    g_Exhausted = false;
    return came;
  }
};

}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

// Each format, into a new file and over an existing one, by both path widths: memory runs out
// after 0, 1, 2, ... allocations until a write no longer meets the shortage. The first case
// makes the first replace of the process, so the shortage also meets the set-up that the
// first temporary file makes.
TEST(WriteFaults, AWriteThatRunsOutOfMemoryFailsAndKeepsTheOldFile) {
  const std::vector<uint8_t> old{'o', 'l', 'd'};
  struct Case {
    const char* key;
    bool replace;
    bool wide;
  } cases[] = {{"tif", false, false}, {"tif", true, true},  {"jpg", false, true},
               {"jpg", true, false},  {"exr", false, false}, {"exr", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << (c.replace ? " replacing" : " new") << (c.wide ? " wide" : ""));
    TempDir dir;
    const std::string name = std::string("out.") + c.key;
    const std::string target = dir.File(name);
    RasterImage im;
    FillRamps(im, 24, 16);
    // The OpenEXR library leaks what it has made when an allocation of its own fails (its
    // thread pool, copies of header attributes): its allocations under the shortage are not
    // checked for leaks, and its thread pool is made beforehand.
    const bool exr = c.key == std::string("exr");
    if (exr) {
      ASSERT_EQ(im.Write(dir.File("warm.exr").c_str(), "exr"), RasterImageResult::Ok);
      std::filesystem::remove(dir.File("warm.exr"));
      RasterImage fresh;
      FillRamps(fresh, 24, 16);
      im = fresh;
    }
    int failures = 0;
    for (long after = 0;; ++after) {
      std::filesystem::remove(target);
      if (c.replace) WriteBytes(target, old);
      uint64_t result;
      bool came;
      const std::wstring wide = dir.WFile(name), key(c.key, c.key + 3);
      {
        MemoryRunsOut shortage(after);
        if (exr && __lsan_disable) __lsan_disable();
        if (c.wide) {
          result = im.Write(wide.c_str(), key.c_str());
        } else {
          result = im.Write(target.c_str(), c.key);
        }
        came = shortage.Disarm();
        if (exr && __lsan_enable) __lsan_enable();
      }
      if (!came) {
        EXPECT_EQ(result, RasterImageResult::Ok);
        break;
      }
      ASSERT_LT(after, 100000) << "the write never ends without meeting the shortage";
      if (result == RasterImageResult::Ok) continue;  // the shortage came after the file was complete
      ++failures;
      EXPECT_EQ(result, RasterImageResult::WriterFailed) << "after " << after;
      if (c.replace) {
        EXPECT_EQ(ReadBytes(target), old) << "after " << after;
      } else {
        EXPECT_FALSE(std::filesystem::exists(target)) << "after " << after;
      }
      EXPECT_EQ(dir.Entries().size(), c.replace ? 1u : 0u) << "after " << after << " " << ::testing::PrintToString(dir.Entries());
      EXPECT_EQ(im.GetName(), nullptr);
      EXPECT_EQ(im.m_Busy.load(), 0u);
    }
    EXPECT_GT(failures, 3);
    RasterImage back;
    ASSERT_EQ(back.Read(target.c_str()), RasterImageResult::Ok);
    EXPECT_EQ(back.GetWidth(), 24u);
  }
}
