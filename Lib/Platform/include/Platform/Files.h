#pragma once
// File helpers over UTF-8 system paths. Every function takes a wide or a narrow (UTF-8) path
// and normalises '\' to '/'. Failures are values (false, null, -1), never exceptions.
#include "Platform/PlatformExport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// fopen / _wfopen. The mode is fopen's ("b" and "t" are accepted and mean nothing: text
// mode CR LF is done by the caller where a format stores it). The stream is opened with
// O_CLOEXEC so child processes do not inherit it.
PLATFORM_EXPORT FILE* OpenFile(std::wstring_view path, const char* mode);
PLATFORM_EXPORT FILE* OpenFile(std::string_view path, const char* mode);

// Reads the whole file. False (out cleared) when it cannot be opened or read, or when it is
// larger than maxBytes.
PLATFORM_EXPORT bool ReadWholeFile(std::wstring_view path, std::vector<uint8_t>& out,
                                   uint64_t maxBytes = UINT64_MAX);
PLATFORM_EXPORT bool ReadWholeFile(std::string_view path, std::vector<uint8_t>& out,
                                   uint64_t maxBytes = UINT64_MAX);

// Replaces (or creates) the file atomically: writes a private temporary file in the same
// folder, gives it the old file's permission bits (0666 less umask for a new file) and renames
// it over the target. When a file is replaced, the new content and then the folder are flushed
// to disk, so that a crash leaves the old or the new file; a new file is not flushed, as a
// plain write would not be. Readers see the old or the new content, never a
// mix; on failure the target is unchanged and the temporary file is removed. When the path is
// a symbolic link, the file it leads to is replaced (the temporary file goes beside that
// file) and the link stays, as a plain write through the link would have it.
// A target that exists but is not a regular file (a device such as /dev/null, a named pipe)
// is written into, as a plain write would: renaming over it would put a regular file in its
// place. A folder is never a target (false, nothing written).
PLATFORM_EXPORT bool ReplaceFile(std::wstring_view path, const void* data, size_t size);
PLATFORM_EXPORT bool ReplaceFile(std::string_view path, const void* data, size_t size);

// Whether a write through ReplaceFile or AtomicFileWriter can start at `path`: it is not a
// folder, and either it is an existing device or named pipe that may be opened for writing,
// or its folder exists and takes new files (tried with a temporary file that is removed at
// once; the target itself is not touched). For programs that refuse an unusable target before
// their work rather than after it.
PLATFORM_EXPORT bool CanReplaceFile(std::wstring_view path);
PLATFORM_EXPORT bool CanReplaceFile(std::string_view path);

// Makes a program ended by SIGINT, SIGTERM or SIGHUP remove the temporary files of replaces
// still under way (ReplaceFile, AtomicFileWriter, in every library of the process) before it
// ends by that signal as it would have. The handler only writes the signal number into a pipe;
// a thread of its own removes the files and raises the signal again. Signals that are ignored
// when this is called stay ignored. Call once, early; later calls do nothing. False when the
// pipe or the thread cannot be made.
PLATFORM_EXPORT bool RemoveUnfinishedFilesOnSignals();

// The same for writers that stream into a FILE*: Open gives a stream on the temporary file;
// Commit closes it (flushed to disk as ReplaceFile does) and renames it over the target (true
// on success); an object
// destroyed without Commit removes the temporary file and leaves the target untouched.
// Discard and the destructor allocate nothing, so they are safe while an exception (a failed
// allocation of the writer) unwinds.
// Symbolic links, devices, named pipes and folders are treated as by ReplaceFile: a device or
// named pipe is opened and written directly (Commit flushes and closes it, Discard only
// closes it: what was written stays written).
class PLATFORM_EXPORT AtomicFileWriter {
 public:
  AtomicFileWriter();
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  FILE* Open(std::wstring_view targetPath);
  FILE* Open(std::string_view targetPath);
  FILE* Stream() const { return m_Stream; }
  bool Commit();
  void Discard();

 private:
  FILE* m_Stream = nullptr;
  std::string m_Target;
  std::string m_TempPath;
  bool m_InPlace = false;  // m_Stream writes the target itself (a device or a named pipe)
};

// A private temporary file (mode 0600) that is unlinked at once, so nothing is left behind
// even after a crash; for swap files. Reads and writes are positional and thread-safe
// against each other (pread/pwrite).
class PLATFORM_EXPORT SwapFile {
 public:
  SwapFile();
  ~SwapFile();
  SwapFile(const SwapFile&) = delete;
  SwapFile& operator=(const SwapFile&) = delete;

  // Creates the file in `folder` (TempFolder() when empty). False on failure.
  bool Create(std::wstring_view folder = {});
  bool IsOpen() const { return m_Fd >= 0; }
  // Whole-range operations: false unless every byte was written / read.
  bool Write(uint64_t offset, const void* data, size_t size);
  bool Read(uint64_t offset, void* data, size_t size) const;
  bool Truncate(uint64_t size);
  bool Flush();
  void Close();

 private:
  int m_Fd = -1;
};

// A second, read-only way into the file that a stream has open (the same file, also after it
// has been renamed or removed): positional reads that leave the stream where it is, safe on
// several threads at once. For readers that leave a file's data in the file and read it when
// it is needed: a read fails once the file's size or modification time is no longer what it
// was when the view was opened, so a file changed in place is not read as if it were the one
// that was loaded.
class PLATFORM_EXPORT FileReadView {
 public:
  FileReadView();
  ~FileReadView();
  FileReadView(const FileReadView&) = delete;
  FileReadView& operator=(const FileReadView&) = delete;
  // Opens the view on the stream's file; false when the stream has no descriptor or the
  // descriptor cannot be duplicated.
  bool Open(FILE* stream);
  bool IsOpen() const { return m_Fd >= 0; }
  // The file's size when the view was opened.
  uint64_t Size() const { return m_Size; }
  // False unless every byte was read and the file is unchanged (size, modification time).
  bool Read(uint64_t offset, void* data, size_t size) const;
  void Close();

 private:
  int m_Fd = -1;
  uint64_t m_Size = 0;
  int64_t m_ModifiedSeconds = 0;
  int64_t m_ModifiedNanoseconds = 0;
};

// Creates a new, empty, uniquely named file "<prefix>XXXXXX<suffix>" (private, mode 0600)
// in `folder` (TempFolder() when empty) and keeps it; returns its path, empty on failure.
// Like GetTempFileName: two calls never return the same file.
PLATFORM_EXPORT std::wstring MakeTempFile(std::wstring_view prefix, std::wstring_view folder = {},
                                          std::wstring_view suffix = {});

PLATFORM_EXPORT bool FileExists(std::wstring_view path);    // a regular file (or link to one)
PLATFORM_EXPORT bool FileExists(std::string_view path);
PLATFORM_EXPORT bool FolderExists(std::wstring_view path);
PLATFORM_EXPORT bool FolderExists(std::string_view path);
// Whether the path names anything at all: a file of any kind or access, a folder, or a
// symbolic link (also one that leads nowhere; links are not followed). For writers that
// must never replace what is there.
PLATFORM_EXPORT bool PathExists(std::wstring_view path);
PLATFORM_EXPORT bool PathExists(std::string_view path);
// Whether both paths name one existing file (the same device and file number, links
// followed; hard links count as the same file), so that a program can refuse to write over
// a file it was given to read. False when either is missing.
PLATFORM_EXPORT bool SameFile(std::wstring_view a, std::wstring_view b);
PLATFORM_EXPORT int64_t FileSize(std::wstring_view path);   // -1 when missing
PLATFORM_EXPORT int64_t FileSize(std::string_view path);
PLATFORM_EXPORT bool DeleteFile(std::wstring_view path);    // true when removed
PLATFORM_EXPORT bool DeleteFile(std::string_view path);
PLATFORM_EXPORT bool RenameFile(std::wstring_view from, std::wstring_view to);  // replaces `to`
PLATFORM_EXPORT bool CopyFile(std::wstring_view from, std::wstring_view to);    // replaces `to`

// Last-write time in file-time units (100 ns since 1601-01-01 UTC, see Time.h); false when
// the file is missing.
PLATFORM_EXPORT bool GetFileWriteTime(std::wstring_view path, uint64_t& fileTime);
PLATFORM_EXPORT bool SetFileWriteTime(std::wstring_view path, uint64_t fileTime);

// Whether standard input is a terminal (isatty), so a program may wait for a key there; false
// for a pipe, a file or /dev/null.
PLATFORM_EXPORT bool StandardInputIsTerminal();

// One entry of a folder listing.
struct FolderEntry {
  std::wstring name;   // file name only
  bool isFolder = false;
  uint64_t size = 0;
  uint64_t writeTime = 0;  // file-time units
};

// Lists the entries of `folder` whose names match the Windows wildcard `pattern` ("*.tmc";
// case-insensitive, see MatchWildcard), without "." and "..", sorted by name. False when the
// folder cannot be read (also when reading stops part way); errno then tells why: ENOENT or
// ENOTDIR when there is no such folder, EACCES, EIO ... when it exists but cannot be read.
PLATFORM_EXPORT bool ListFolder(std::wstring_view folder, std::wstring_view pattern,
                                std::vector<FolderEntry>& entries);

}  // namespace platform
