/*
 * Exercises file and folder operations against the real file system, with each test working in its
 * own temporary folder. The write tests follow one pattern: put a known file in place, write over
 * it whole with ReplaceFile or as a stream with AtomicFileWriter, then read it back and count the
 * folder's entries to catch a leftover temporary file. Raw POSIX calls set up links, pipes, modes
 * and times and check the results from outside the library. The folder tests change environment
 * variables, which guards put back at the end.
 */
#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/Time.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
using platform_test::TempDir;

namespace {

// A failed read gives a marker text instead of an empty string, so a lost file cannot pass for one
// that exists but is empty.
std::string ReadText(const std::string& path) {
  std::vector<uint8_t> data;
  if (!ReadWholeFile(std::string_view(path), data)) return "<missing>";
  return std::string(data.begin(), data.end());
}

// Files and subfolders both count, so callers must include the folders they made themselves in the
// expected number.
size_t EntryCount(const std::string& folder) {
  std::vector<FolderEntry> entries;
  ListFolder(PathFromUtf8(folder), L"*", entries);
  return entries.size();
}

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  // Build the guard before changing the variable: it saves the value found now. The text is copied
  // because a later setenv may invalidate the pointer that getenv returned.
  explicit EnvGuard(const char* name) : m_Name(name) {
    const char* v = getenv(name);
    m_Had = v != nullptr;
    if (v) m_Value = v;
  }
  ~EnvGuard() {
    // A variable that was unset is removed again rather than set to an empty text, which programs
    // can tell apart.
    if (m_Had) setenv(m_Name.c_str(), m_Value.c_str(), 1);
    else unsetenv(m_Name.c_str());
  }

 private:
  std::string m_Name, m_Value;
  bool m_Had = false;
};

TEST(Files, ReplaceCreatesAndReplacesWithoutLeavingTemporaries) {
  TempDir dir;
  const std::string target = dir.File("calib.tmc");
  ASSERT_TRUE(ReplaceFile(std::string_view(target), "first", 5));
  EXPECT_EQ(ReadText(target), "first");
  // 0640 differs from the 0644 that a new file gets under the common umask 022, so a replacement
  // that forgot to carry the mode over would show.
  chmod(target.c_str(), 0640);
  ASSERT_TRUE(ReplaceFile(PathFromUtf8(target), "second!", 7));
  EXPECT_EQ(ReadText(target), "second!");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the old permissions are kept
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

TEST(Files, FailedReplaceLeavesTargetAlone) {
  TempDir dir;
  EXPECT_FALSE(ReplaceFile(std::string_view(dir.File("missing/x.txt")), "x", 1));
  // A folder in the way of the rename: the write fails, nothing else changes.
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  // The inner folder lets the test see that the folder in the way was neither removed nor emptied.
  ASSERT_EQ(mkdir(dir.File("folder/inner").c_str(), 0700), 0);
  EXPECT_FALSE(ReplaceFile(std::string_view(dir.File("folder")), "x", 1));
  EXPECT_TRUE(FolderExists(std::string_view(dir.File("folder/inner"))));
  // Only "folder" is there: the failed writes created neither the "missing" folder nor a lasting
  // temporary file.
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

TEST(Files, AtomicWriterCommitsOrDiscards) {
  TempDir dir;
  const std::string target = dir.File("project.tpp");
  ASSERT_TRUE(ReplaceFile(std::string_view(target), "old", 3));
  {
    AtomicFileWriter writer;
    FILE* f = writer.Open(std::string_view(target));
    ASSERT_NE(f, nullptr);
    fputs("half-written", f);
    // Destroyed without Commit: the old content stays, the temporary file goes.
  }
  EXPECT_EQ(ReadText(target), "old");
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
  AtomicFileWriter writer;
  FILE* f = writer.Open(PathFromUtf8(target));
  ASSERT_NE(f, nullptr);
  fputs("new content", f);
  EXPECT_EQ(ReadText(target), "old");  // readers see the old file until the commit
  ASSERT_TRUE(writer.Commit());
  EXPECT_EQ(ReadText(target), "new content");
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
  // A commit finishes the writer, so a second one has nothing to put in place and reports failure.
  EXPECT_FALSE(writer.Commit());
}

// Flushing to disk is paid only where it protects data: replacing a file needs a successful
// fsync (else the old file stays), writing a new file needs none. A child process in which
// fsync and fdatasync fail shows both.
TEST(Files, OnlyReplacingAFileWaitsForTheDisk) {
  TempDir dir;
  const std::string existing = dir.File("old.tmc");
  ASSERT_TRUE(ReplaceFile(std::string_view(existing), "old", 3));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit: returning would run the remaining tests a second time and
  // destroy dir, deleting the folder the parent still checks. A failed assertion here would not
  // reach the parent, so each step has its own exit code, 10 to 14.
  if (child == 0) {
    // The two numbers ending each jump say how many instructions to skip when the comparison holds
    // and when it does not. System call numbers differ between architectures, so anything but
    // x86-64 is allowed at once. For fsync the first test skips 1 and lands on the EIO return;
    // fdatasync skips 0 after the second test and lands there too; any other call skips 1 and is
    // allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length counts instructions, not bytes.
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after giving up new privileges. A filter
    // cannot be taken off again, which is why this happens in a child and not in the test process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(10);
    // No file stands at this path yet, so nothing can be lost and the write must succeed although
    // fsync fails.
    if (!ReplaceFile(std::string_view(dir.File("new.tmc")), "new", 3)) _exit(11);
    // Here old content is at stake: the call must report the failed fsync and leave "old"
    // readable.
    if (ReplaceFile(std::string_view(existing), "lost", 4) || ReadText(existing) != "old") _exit(12);
    AtomicFileWriter fresh;
    FILE* f = fresh.Open(std::string_view(dir.File("new.tpp")));
    if (!f || fputs("new", f) < 0 || !fresh.Commit()) _exit(13);
    AtomicFileWriter replacing;
    f = replacing.Open(std::string_view(existing));
    // fputs may do no more than fill the stream's buffer, so it is Commit that has to report the
    // failure.
    if (!f || fputs("lost", f) < 0 || replacing.Commit() || ReadText(existing) != "old") _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this is checked before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(dir.File("new.tmc")), "new");
  EXPECT_EQ(ReadText(dir.File("new.tpp")), "new");
  EXPECT_EQ(ReadText(existing), "old");
  EXPECT_EQ(EntryCount(dir.Path()), 3u);  // no temporary file was left behind
}

// A link at the target path stays a link: the file it leads to gets the new content, as a
// plain write through the link would, by both ReplaceFile and AtomicFileWriter.
TEST(Files, ReplaceThroughALinkKeepsTheLink) {
  struct LinkCase {
    // More than a label: the loop compares it with "dangling" and "chain" to decide which files
    // and links to set up.
    const char* what;
    const char* linkTarget;  // what the link "device.tmc" holds
    const char* realFile;    // the file that must get the content (relative to the test folder)
  };
  const LinkCase cases[] = {
      {"relative", "shared/calib.tmc", "shared/calib.tmc"},
      {"absolute", nullptr, "shared/calib.tmc"},
      {"chain", "hop.tmc", "shared/calib.tmc"},
      {"dangling", "shared/new.tmc", "shared/new.tmc"},
  };
  for (const LinkCase& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (streamed ? " streamed" : " whole"));
      TempDir dir;
      ASSERT_EQ(mkdir(dir.File("shared").c_str(), 0700), 0);
      const std::string real = dir.File(c.realFile);
      // In the dangling case the link leads to a file that does not exist, and the write has to
      // create it there.
      if (std::string(c.what) != "dangling") {
        ASSERT_TRUE(ReplaceFile(std::string_view(dir.File("shared/calib.tmc")), "old", 3));
      }
      const std::string link = dir.File("device.tmc");
      if (std::string(c.what) == "chain") {
        ASSERT_EQ(symlink("shared/calib.tmc", dir.File("hop.tmc").c_str()), 0);
      }
      // A null linkTarget asks for an absolute path, which can be built only now that the
      // temporary folder exists. Relative targets are resolved from the folder holding the link,
      // not from the current directory.
      const std::string held = c.linkTarget ? c.linkTarget : dir.File("shared/calib.tmc");
      ASSERT_EQ(symlink(held.c_str(), link.c_str()), 0);

      if (streamed) {
        AtomicFileWriter writer;
        FILE* f = writer.Open(PathFromUtf8(link));
        ASSERT_NE(f, nullptr);
        fputs("new", f);
        ASSERT_TRUE(writer.Commit());
      } else {
        ASSERT_TRUE(ReplaceFile(std::string_view(link), "new", 3));
      }
      struct stat st {};
      // lstat describes the link itself; stat would follow it and could not tell whether a regular
      // file had taken its place.
      ASSERT_EQ(lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(ReadText(real), "new");
      EXPECT_EQ(ReadText(link), "new");
      // The temporary file went beside the real file and is gone.
      EXPECT_EQ(EntryCount(dir.File("shared")), 1u);
    }
  }
}

// A named pipe or a device at the target path is written into, as a plain write would, by
// both ReplaceFile and AtomicFileWriter; a rename over it would leave a regular file there.
TEST(Files, PipesAndDevicesAreWrittenIntoNotReplaced) {
  TempDir dir;
  const std::string pipe = dir.File("pipe.ply");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The reading end is open first, so writes neither wait for a reader nor for the pipe to
  // drain (they are small).
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Empties the pipe without blocking: read returns 0 when no writer has it open, or -1 when one
  // does but nothing is waiting, and either ends the loop.
  auto drain = [&] {
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    return got;
  };
  auto isPipe = [&] {
    struct stat st {};
    return lstat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  };
  ASSERT_TRUE(ReplaceFile(std::string_view(pipe), "whole", 5));
  EXPECT_EQ(drain(), "whole");
  EXPECT_TRUE(isPipe());
  {
    AtomicFileWriter writer;
    FILE* f = writer.Open(PathFromUtf8(pipe));
    ASSERT_NE(f, nullptr);
    fputs("streamed", f);
    ASSERT_TRUE(writer.Commit());
  }
  EXPECT_EQ(drain(), "streamed");
  {
    // Without Commit the pipe is closed; what was written stays written.
    AtomicFileWriter writer;
    FILE* f = writer.Open(std::string_view(pipe));
    ASSERT_NE(f, nullptr);
    fputs("dropped?", f);
  }
  EXPECT_EQ(drain(), "dropped?");
  EXPECT_TRUE(isPipe());
  // A link to the pipe leads to it.
  ASSERT_EQ(symlink("pipe.ply", dir.File("link.ply").c_str()), 0);
  ASSERT_TRUE(ReplaceFile(std::string_view(dir.File("link.ply")), "linked", 6));
  EXPECT_EQ(drain(), "linked");
  EXPECT_TRUE(isPipe());
  close(reader);
  // The pipe and the link to it; no temporary file was made beside them.
  EXPECT_EQ(EntryCount(dir.Path()), 2u);

  // A character device of the kind of /dev/null, made in the test folder where permitted.
  const std::string device = dir.File("null.ply");
  // Making a device node needs privileges, so an ordinary user skips this part without a failure.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    ASSERT_TRUE(ReplaceFile(std::string_view(device), "gone", 4));
    AtomicFileWriter writer;
    ASSERT_NE(writer.Open(std::string_view(device)), nullptr);
    ASSERT_TRUE(writer.Commit());
    struct stat st {};
    ASSERT_EQ(lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The pipe, the link and the device.
    EXPECT_EQ(EntryCount(dir.Path()), 3u);
  }
}

// What CanReplaceFile says before a write matches what the write then does.
TEST(Files, CanReplaceFileTellsWhetherAWriteCanStart) {
  TempDir dir;
  ASSERT_TRUE(ReplaceFile(std::string_view(dir.File("old.txt")), "old", 3));
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("folder/new.txt", dir.File("link.txt").c_str()), 0);
  // One expectation serves two checks: what CanReplaceFile answers, and whether AtomicFileWriter
  // then opens the same path.
  struct Case {
    std::string path;
    bool can;
  };
  // link.txt dangles, but its folder exists, so the file can be created through it.
  // old.txt/new.txt fails because its parent is a file, and /proc takes no new files even from a
  // privileged user.
  const Case cases[] = {
      {dir.File("new.txt"), true},
      {dir.File("old.txt"), true},
      {dir.File("link.txt"), true},
      {dir.File("pipe"), true},
      {dir.File("folder"), false},
      {dir.File("missing/new.txt"), false},
      {dir.File("old.txt/new.txt"), false},
      {"/proc/self/new.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CanReplaceFile(std::string_view(c.path)), c.can);
    EXPECT_EQ(CanReplaceFile(PathFromUtf8(c.path)), c.can);
    if (c.path.find("pipe") != std::string::npos) continue;  // writing would wait for a reader
    // The writer is destroyed uncommitted at the end of each round, so a successful Open must
    // leave nothing; the entry counts after the loop rely on that.
    AtomicFileWriter writer;
    EXPECT_EQ(writer.Open(std::string_view(c.path)) != nullptr, c.can);
  }
  // The checks left nothing behind; the folder is no target and stays as it was.
  EXPECT_EQ(EntryCount(dir.Path()), 4u);
  EXPECT_EQ(EntryCount(dir.File("folder")), 0u);
  // A folder that takes no new files (permission bits do not hold back a privileged user).
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.File("folder").c_str(), 0500), 0);
    EXPECT_FALSE(CanReplaceFile(std::string_view(dir.File("folder/x.txt"))));
    chmod(dir.File("folder").c_str(), 0700);
  }
}

TEST(Files, ReadWholeFileLimitsAndErrors) {
  TempDir dir;
  const std::string path = dir.File("data.bin");
  std::vector<uint8_t> big(200000);
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so zeros and
  // line-end bytes are covered too.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(ReplaceFile(std::string_view(path), big.data(), big.size()));
  std::vector<uint8_t> out;
  ASSERT_TRUE(ReadWholeFile(std::string_view(path), out));
  EXPECT_EQ(out, big);
  // A file over the limit is refused, not cut to 1000 bytes, and the 200000 bytes left in out by
  // the previous read are cleared.
  EXPECT_FALSE(ReadWholeFile(std::string_view(path), out, 1000));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ReadWholeFile(std::string_view(dir.File("nope")), out));
  EXPECT_FALSE(ReadWholeFile(std::string_view(dir.Path()), out));
  EXPECT_EQ(FileSize(std::string_view(path)), 200000);
  // -1 keeps a missing file apart from an empty one, whose size is 0.
  EXPECT_EQ(FileSize(std::string_view(dir.File("nope"))), -1);
}

TEST(Files, WidePathsWithBackslashesReachTheSameFile) {
  TempDir dir;
  const std::wstring folder = PathFromUtf8(dir.Path());
  // The backslash has to act as a folder separator, and the two non-ASCII characters have to
  // become two and three UTF-8 bytes, C3 A4 and E2 82 AC, as the narrow path below spells them.
  const std::wstring name = folder + L"\\D\u00E4t\u20AC.txt";
  FILE* f = OpenFile(name, "wb");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fclose(f);
  EXPECT_TRUE(FileExists(std::string_view(dir.Path() + "/D\xC3\xA4t\xE2\x82\xAC.txt")));
  EXPECT_TRUE(FileExists(name));
  EXPECT_FALSE(FolderExists(name));
  EXPECT_TRUE(CopyFile(name, folder + L"/copy.txt"));
  EXPECT_EQ(ReadText(dir.File("copy.txt")), "x");
  EXPECT_TRUE(RenameFile(folder + L"/copy.txt", folder + L"/moved.txt"));
  EXPECT_TRUE(DeleteFile(folder + L"/moved.txt"));
  // The file is already gone, and deleting nothing counts as a failure.
  EXPECT_FALSE(DeleteFile(folder + L"/moved.txt"));
}

TEST(Files, PathExistsForEveryKindOfEntryAndDanglingLinks) {
  TempDir dir;
  const std::string file = dir.File("locked.txt");
  std::ofstream(file) << "x";
  // With mode 0 an ordinary user cannot open the file, so PathExists must find it without opening
  // it.
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  ASSERT_EQ(symlink("nowhere", dir.File("dangling").c_str()), 0);
  EXPECT_TRUE(PathExists(std::string_view(file)));
  EXPECT_TRUE(PathExists(PathFromUtf8(dir.Path()) + L"\\dangling"));
  EXPECT_TRUE(PathExists(std::string_view(dir.Path())));
  // FileExists follows the link and finds nothing, whereas PathExists above accepts the link
  // itself as an entry.
  EXPECT_FALSE(FileExists(std::string_view(dir.File("dangling"))));
  EXPECT_FALSE(PathExists(std::string_view(dir.File("missing"))));
}

TEST(Files, SameFileThroughOtherNamesLinksAndHardLinks) {
  TempDir dir;
  const std::wstring folder = PathFromUtf8(dir.Path());
  std::ofstream(dir.File("a.jpg")) << "x";
  // Same content and size as a.jpg, so a comparison by content would wrongly call the two the same
  // file.
  std::ofstream(dir.File("b.jpg")) << "x";
  ASSERT_EQ(symlink("a.jpg", dir.File("link.jpg").c_str()), 0);
  ASSERT_EQ(link(dir.File("a.jpg").c_str(), dir.File("hard.jpg").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
  // The "sub" folder must really exist: the system looks it up before it applies the "..".
  EXPECT_TRUE(SameFile(folder + L"/a.jpg", folder + L"/sub/../a.jpg"));
  EXPECT_TRUE(SameFile(folder + L"/a.jpg", folder + L"\\link.jpg"));
  // A hard link is a second name for one file, with no link to resolve, so comparing resolved
  // paths would not be enough.
  EXPECT_TRUE(SameFile(folder + L"/hard.jpg", folder + L"/a.jpg"));
  EXPECT_FALSE(SameFile(folder + L"/a.jpg", folder + L"/b.jpg"));
  // Equal paths are not sufficient either: a file that does not exist is not the same as anything,
  // itself included.
  EXPECT_FALSE(SameFile(folder + L"/missing.jpg", folder + L"/missing.jpg"));
}

TEST(Files, TempFilesAreUniquePrivateAndKept) {
  TempDir dir;
  const std::wstring folder = PathFromUtf8(dir.Path());
  const std::wstring a = MakeTempFile(L"LOG_", folder);
  const std::wstring b = MakeTempFile(L"LOG_", folder, L".txt");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(FileNameOf(a).substr(0, 4), L"LOG_");
  EXPECT_EQ(ExtensionOf(b), L".txt");
  struct stat st {};
  ASSERT_EQ(stat(WideToUtf8(a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file has already been created, empty, which keeps its name taken from the moment the call
  // returns.
  EXPECT_EQ(st.st_size, 0);
  // The missing folder is not created, and an empty path signals the failure.
  EXPECT_TRUE(MakeTempFile(L"x", folder + L"/missing").empty());
}

TEST(Files, FileReadViewReadsTheStreamsFileUntilItChanges) {
  TempDir dir;
  const std::string path = dir.Path() + "/data.bin";
  { std::ofstream(path, std::ios::binary) << "0123456789"; }
  FILE* stream = OpenFile(path, "rb");
  ASSERT_NE(stream, nullptr);
  char first[3] = {};
  ASSERT_EQ(fread(first, 1, 3, stream), 3u);
  FileReadView view;
  ASSERT_TRUE(view.Open(stream));
  EXPECT_EQ(view.Size(), 10u);
  char back[4] = {};
  // Offset 6 plus 4 bytes ends exactly at the size of 10 and is allowed. The next read, 8 plus 4,
  // would end at 12 and fails as a whole rather than returning the two bytes that exist.
  ASSERT_TRUE(view.Read(6, back, 4));
  EXPECT_EQ(std::string(back, 4), "6789");
  EXPECT_FALSE(view.Read(8, back, 4));  // past the end
  EXPECT_EQ(ftell(stream), 3);          // the stream stays where it was
  // Renamed, then removed: still the same file.
  ASSERT_TRUE(RenameFile(PathFromUtf8(path), PathFromUtf8(dir.Path() + "/moved.bin")));
  ASSERT_TRUE(view.Read(0, back, 2));
  EXPECT_EQ(std::string(back, 2), "01");
  fclose(stream);
  // Changed in place (another size, or the same size with another modification time): no
  // more reads.
  const std::string moved = dir.Path() + "/moved.bin";
  { std::ofstream(moved, std::ios::binary | std::ios::app) << "x"; }
  // The append made the file 11 bytes long where the view was opened on 10.
  EXPECT_FALSE(view.Read(0, back, 2));
  FILE* again = OpenFile(moved, "rb");
  ASSERT_NE(again, nullptr);
  FileReadView second;
  ASSERT_TRUE(second.Open(again));
  fclose(again);
  // The stream is closed by now, so this shows that the view does not need it after Open.
  ASSERT_TRUE(second.Read(0, back, 2));
  // Leaves the access time alone and sets the modification time to 12345 seconds after the Unix
  // epoch. The size does not change, so the time alone must give the change away.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, moved.c_str(), times, 0), 0);
  EXPECT_FALSE(second.Read(0, back, 2));
  second.Close();
  EXPECT_FALSE(second.Read(0, back, 1));
  EXPECT_FALSE(FileReadView().Open(nullptr));
}

TEST(Files, SwapFileIsUnlinkedAtOnce) {
  TempDir dir;
  SwapFile swap;
  ASSERT_TRUE(swap.Create(PathFromUtf8(dir.Path())));
  // The name is gone while the file is still open, so the system frees its space on close or when
  // the process dies, and nobody has to delete it.
  EXPECT_EQ(EntryCount(dir.Path()), 0u);
  const char data[] = "0123456789";
  // Writing at offset 1000 of an empty file leaves a gap before it and makes the file 1010 bytes
  // long. The read at 1003 for 7 bytes ends exactly there and starts with the digit 3; the one at
  // 1005 for 10 would end at 1015 and fails.
  ASSERT_TRUE(swap.Write(1000, data, 10));
  char back[10] = {};
  ASSERT_TRUE(swap.Read(1003, back, 7));
  EXPECT_EQ(std::string(back, 7), "3456789");
  EXPECT_FALSE(swap.Read(1005, back, 10));  // past the end
  EXPECT_TRUE(swap.Truncate(4));
  // Only 4 bytes remain after the truncation, one fewer than asked for.
  EXPECT_FALSE(swap.Read(0, back, 5));
  EXPECT_TRUE(swap.Flush());
  swap.Close();
  EXPECT_FALSE(swap.Write(0, data, 1));
}

TEST(Files, WriteTimesInFileTimeUnits) {
  TempDir dir;
  const std::string path = dir.File("t.bin");
  ASSERT_TRUE(ReplaceFile(std::string_view(path), "x", 1));
  // 2020-05-17 10:20:30.1234567 UTC
  const uint64_t when = FileTimeFromUnix(1589710830, 123456700);
  ASSERT_TRUE(SetFileWriteTime(PathFromUtf8(path), when));
  uint64_t back = 0;
  ASSERT_TRUE(GetFileWriteTime(PathFromUtf8(path), back));
  EXPECT_EQ(back, when);
  // The outside view: stat(1) reports the same second.
  const std::string seconds = platform_test::RunTool("stat -c %Y '" + path + "'");
  // An empty answer from the tool skips this comparison instead of failing the test.
  if (!seconds.empty()) {
    EXPECT_EQ(std::stoll(seconds), UnixSecondsFromFileTime(back));
  }
  EXPECT_FALSE(GetFileWriteTime(PathFromUtf8(dir.File("nope")), back));
}

TEST(Files, ListFolderFiltersAndSorts) {
  TempDir dir;
  // Created out of order, so the sorted result cannot come from creation order alone.
  for (const char* name : {"b.tmc", "a.TMC", "c.txt"}) ASSERT_TRUE(ReplaceFile(std::string_view(dir.File(name)), "12", 2));
  ASSERT_EQ(mkdir(dir.File("sub.tmc").c_str(), 0700), 0);
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(PathFromUtf8(dir.Path()), L"*.tmc", entries));
  // The pattern ignores case, which lets a.TMC in, and it applies to folders as well, which adds
  // sub.tmc; c.txt is left out.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, L"a.TMC");
  EXPECT_EQ(entries[1].name, L"b.tmc");
  EXPECT_EQ(entries[1].size, 2u);
  EXPECT_TRUE(entries[2].isFolder);
  EXPECT_GT(entries[0].writeTime, kFileTimeUnixEpoch);
  EXPECT_FALSE(ListFolder(PathFromUtf8(dir.File("nope")), L"*", entries));
}

TEST(Folders, DocumentsFolderFollowsTheXdgRules) {
  // These come before the first setenv or unsetenv, since each saves the value it finds when it is
  // built.
  EnvGuard g1("XDG_DOCUMENTS_DIR"), g2("XDG_CONFIG_HOME"), g3("HOME");
  TempDir dir;
  setenv("HOME", dir.Path().c_str(), 1);
  unsetenv("XDG_DOCUMENTS_DIR");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DocumentsFolder(), PathFromUtf8(dir.Path() + "/Documents"));

  ASSERT_TRUE(CreateFolders(std::string_view(dir.File("cfg"))));
  {
    std::ofstream f(dir.File("cfg/user-dirs.dirs"));
    // "$HOME" is written literally, so the reader has to expand it. The comment and the desktop
    // entry come first to show that the documents line is found by its key.
    f << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  }
  setenv("XDG_CONFIG_HOME", dir.File("cfg").c_str(), 1);
  EXPECT_EQ(DocumentsFolder(), PathFromUtf8(dir.Path() + "/Dokumente"));

  // The variable takes precedence over the user-dirs.dirs file, and its trailing slash is dropped.
  setenv("XDG_DOCUMENTS_DIR", "/data/docs/", 1);
  EXPECT_EQ(DocumentsFolder(), L"/data/docs");
  setenv("XDG_DOCUMENTS_DIR", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(DocumentsFolder(), PathFromUtf8(dir.Path() + "/Dokumente"));
}

TEST(Folders, TempAndProgramFolders) {
  EnvGuard g("TMPDIR");
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(TempFolder(), L"/var/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(TempFolder(), L"/tmp");
  // Resolves links in the build folder's path, so that it can equal the folder found for the
  // running program. realpath allocates the result, hence the free below.
  char* real = realpath(TARVEN_BIN_DIR, nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(ProgramFolder(), PathFromUtf8(real));
  EXPECT_EQ(ProgramFolderUtf8(), real);
  free(real);
  // The module is looked up by an address inside it. Utf8ToWide lives in the shared library, so
  // this yields the library's path and not the test program's.
  EXPECT_EQ(FolderOf(ModulePathOf(reinterpret_cast<const void*>(&Utf8ToWide))), ProgramFolder());
  EXPECT_EQ(FileNameOf(ModulePathOf(reinterpret_cast<const void*>(&Utf8ToWide))), L"libPlatform.so");
}

TEST(Folders, CreateFoldersAndPrivateTempFolders) {
  TempDir dir;
  // Three missing levels with mixed separators, so one call has to create each parent in turn.
  const std::wstring deep = PathFromUtf8(dir.Path()) + L"\\a\\b/c";
  EXPECT_TRUE(CreateFolders(deep));
  EXPECT_TRUE(FolderExists(deep));
  EXPECT_TRUE(CreateFolders(deep));  // exists already
  ASSERT_TRUE(ReplaceFile(std::string_view(dir.File("file")), "x", 1));
  // "file" is a regular file, so no folder can be made beneath it.
  EXPECT_FALSE(CreateFolders(std::string_view(dir.File("file/sub"))));
  const std::wstring made = MakeTempFolder(L"job-", PathFromUtf8(dir.Path()));
  ASSERT_FALSE(made.empty());
  struct stat st {};
  ASSERT_EQ(stat(WideToUtf8(made).c_str(), &st), 0);
  // Only the owner may list or enter the folder, so other users cannot reach what is put there.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  uint64_t free = 0;
  EXPECT_TRUE(FreeDiskSpace(made, free));
  EXPECT_GT(free, 0u);
  EXPECT_FALSE(FreeDiskSpace(L"/no/such/folder", free));
}

}  // namespace
