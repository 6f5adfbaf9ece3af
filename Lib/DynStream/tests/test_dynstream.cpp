// The stream functions against the C library's own streams on the same files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DynStream/DynStream.h"
#include "Platform/Text.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dyn-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::wstring WFile(const std::string& name) const { return platform::Utf8ToWide(File(name)); }
  // Entries of the folder, to see that no temporary file is left.
  size_t Count() const {
    size_t n = 0;
    for (FILE* p = popen(("ls -A '" + path + "'").c_str(), "r"); p;) {
      char line[512];
      while (std::fgets(line, sizeof line, p)) ++n;
      pclose(p);
      break;
    }
    return n;
  }
};

std::string ReadWithStdio(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void WriteWithStdio(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(DynStream, WritesReadsAndSeeksLikeTheCLibrary) {
  TempDir dir;
  // A wide name outside ASCII, given with a backslash as Windows callers write it.
  const std::wstring name = platform::Utf8ToWide(dir.path) + L"\\Kopf\u00e4\u6f22.txt";
  const std::string system = dir.File("Kopf\u00e4\u6f22.txt");

  dyn_stream* out = dyn_wfopen(name.c_str(), L"wb");
  ASSERT_NE(out, nullptr);
  const char text[] = "0123456789abcdef";
  EXPECT_EQ(dyn_fwrite(text, 4, 4, out), 4u);
  EXPECT_EQ(dyn_ferror(out), 0);
  EXPECT_EQ(dyn_fclose(out), 0);
  EXPECT_EQ(ReadWithStdio(system), "0123456789abcdef");

  dyn_stream* in = dyn_wfopen(name.c_str(), L"rb");
  ASSERT_NE(in, nullptr);
  char buf[8] = {};
  EXPECT_EQ(dyn_fread(buf, 3, 2, in), 2u);  // whole items
  EXPECT_EQ(std::string(buf, 6), "012345");
  EXPECT_EQ(dyn_fseek(in, -4, SEEK_END), 0);
  EXPECT_EQ(dyn_fread(buf, 1, 8, in), 4u);  // short at the end
  EXPECT_EQ(std::string(buf, 4), "cdef");
  EXPECT_EQ(dyn_ferror(in), 0);
  EXPECT_EQ(dyn_fseek(in, 2, SEEK_SET), 0);
  EXPECT_EQ(dyn_fseek(in, 3, SEEK_CUR), 0);
  EXPECT_EQ(dyn_fread(buf, 1, 1, in), 1u);
  EXPECT_EQ(buf[0], '5');
  EXPECT_EQ(dyn_fseek(in, -1, SEEK_SET), -1);
  EXPECT_EQ(dyn_fseek(in, 0, 7), -1);
  EXPECT_EQ(dyn_fclose(in), 0);

  dyn_stream* append = dyn_wfopen(name.c_str(), L"ab");
  ASSERT_NE(append, nullptr);
  EXPECT_EQ(dyn_fwrite("!", 1, 1, append), 1u);
  EXPECT_EQ(dyn_fclose(append), 0);
  EXPECT_EQ(ReadWithStdio(system), "0123456789abcdef!");
}

TEST(DynStream, ModesAndArguments) {
  TempDir dir;
  const std::wstring name = dir.WFile("m.bin");
  WriteWithStdio(dir.File("m.bin"), "x");
  struct Case {
    const wchar_t* mode;
    bool opens;
  } cases[] = {{L"r", true},   {L"rb", true},   {L"rt", true},  {L"r+b", true}, {L"rb+", true},
               {L"a", true},   {L"a+", true},   {L"wb+", true}, {L"", false},   {L"x", false},
               {L"rw", false}, {L"rbb", false}, {L"r++", false}, {L"wbz", false}, {L"br", false}};
  for (const Case& c : cases) {
    dyn_stream* s = dyn_wfopen(name.c_str(), c.mode);
    EXPECT_EQ(s != nullptr, c.opens) << platform::WideToUtf8(c.mode);
    if (s) {
      EXPECT_EQ(dyn_fclose(s), 0);
    }
  }
  EXPECT_EQ(dyn_wfopen(nullptr, L"rb"), nullptr);
  EXPECT_EQ(dyn_wfopen(name.c_str(), nullptr), nullptr);
  EXPECT_EQ(dyn_wfopen(dir.WFile("missing").c_str(), L"rb"), nullptr);
  EXPECT_EQ(dyn_wfopen(dir.WFile("no/such/folder.bin").c_str(), L"wb"), nullptr);
  char buf[4];
  EXPECT_EQ(dyn_fread(buf, 1, 4, nullptr), 0u);
  EXPECT_EQ(dyn_fwrite(buf, 1, 4, nullptr), 0u);
  EXPECT_EQ(dyn_fseek(nullptr, 0, SEEK_SET), -1);
  EXPECT_NE(dyn_ferror(nullptr), 0);
  EXPECT_EQ(dyn_fclose(nullptr), EOF);
}

// A stream that writes a file from scratch replaces the old content only when it is closed
// after every write succeeded; a failed write leaves the old file and no temporary file.
TEST(DynStream, WriteReplacesOnlyWhenComplete) {
  TempDir dir;
  const std::string system = dir.File("keep.txt");
  WriteWithStdio(system, "old");
  dyn_stream* out = dyn_wfopen(dir.WFile("keep.txt").c_str(), L"w");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(dyn_fwrite("new", 1, 3, out), 3u);
  EXPECT_EQ(ReadWithStdio(system), "old");  // not yet
  EXPECT_EQ(dyn_fclose(out), 0);
  EXPECT_EQ(ReadWithStdio(system), "new");
  EXPECT_EQ(dir.Count(), 1u);

  // A file size limit makes the writes fail (the signal it raises is ignored here).
  out = dyn_wfopen(dir.WFile("keep.txt").c_str(), L"wb");
  ASSERT_NE(out, nullptr);
  std::vector<char> big(1 << 20, 'z');
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit low = old;
  low.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  const size_t written = dyn_fwrite(big.data(), 1, big.size(), out);
  const int closed = dyn_fclose(out);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_LT(written, big.size());
  EXPECT_EQ(closed, EOF);
  EXPECT_EQ(ReadWithStdio(system), "new");
  EXPECT_EQ(dir.Count(), 1u);
}

TEST(DynStream, ReadErrorIsReported) {
  // The process's memory as a file is a regular file, but reading it at address 0 fails.
  dyn_stream* in = dyn_wfopen(L"/proc/self/mem", L"rb");
  ASSERT_NE(in, nullptr);
  char buf[16];
  EXPECT_EQ(dyn_fread(buf, 1, sizeof buf, in), 0u);
  EXPECT_NE(dyn_ferror(in), 0);
  EXPECT_EQ(dyn_fclose(in), 0);
}

// Reading streams open regular files only, at once: a named pipe without a writer would
// block an open for reading for ever, /dev/zero would read without end.
TEST(DynStream, ReadingRefusesWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  // The test holds the pipe open itself, so that an open that does not refuse it returns
  // (and fails the test) instead of waiting for a writer.
  const int holder = open(dir.File("pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  struct Case {
    std::string path;
    int error;
  } cases[] = {{dir.File("pipe"), ENXIO}, {"/dev/zero", ENXIO}, {dir.path, EISDIR}, {dir.File("missing"), ENOENT}};
  for (const Case& c : cases)
    for (const wchar_t* mode : {L"r", L"rb", L"rt"}) {
      errno = 0;
      EXPECT_EQ(dyn_wfopen(platform::Utf8ToWide(c.path).c_str(), mode), nullptr) << c.path;
      EXPECT_EQ(errno, c.error) << c.path;
    }
  close(holder);
  // A link to a regular file is read.
  WriteWithStdio(dir.File("real"), "abc");
  ASSERT_EQ(symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  dyn_stream* in = dyn_wfopen(dir.WFile("link").c_str(), L"rb");
  ASSERT_NE(in, nullptr);
  char buf[4] = {};
  EXPECT_EQ(dyn_fread(buf, 1, 3, in), 3u);
  EXPECT_EQ(std::string(buf), "abc");
  EXPECT_EQ(dyn_fclose(in), 0);
}

}  // namespace
