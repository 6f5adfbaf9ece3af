// DynStream over the platform's files: plain streams for reading and appending, the
// platform's atomic writer for streams that write a file from scratch.
#include "DynStream/DynStream.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "Platform/Files.h"
#include "Platform/RegularFile.h"

struct dyn_stream {
  FILE* file = nullptr;                             // the stream read and written
  std::unique_ptr<platform::AtomicFileWriter> writer;  // set for "w" modes; owns `file`
};

namespace {

// The fopen mode of a wide mode text, or "" when it is refused.
std::string SystemMode(const wchar_t* mode) {
  if (!mode || (mode[0] != L'r' && mode[0] != L'w' && mode[0] != L'a')) return {};
  std::string out(1, char(mode[0]));
  bool plus = false, binary = false, text = false;
  for (const wchar_t* c = mode + 1; *c; ++c) {
    bool* seen = *c == L'+' ? &plus : *c == L'b' ? &binary : *c == L't' ? &text : nullptr;
    if (!seen || *seen) return {};  // an unknown or repeated letter
    *seen = true;
  }
  if (plus) out += '+';
  return out + 'b';
}

}  // namespace

extern "C" {

dyn_stream* dyn_wfopen(const wchar_t* path, const wchar_t* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string systemMode = SystemMode(mode);
  if (systemMode.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<dyn_stream> stream(new (std::nothrow) dyn_stream);
  if (!stream) return nullptr;
  if (systemMode[0] == 'w') {
    // The writer's temporary file is opened for reading and writing, which "w+" needs.
    stream->writer.reset(new (std::nothrow) platform::AtomicFileWriter);
    if (!stream->writer) return nullptr;
    stream->file = stream->writer->Open(std::wstring_view(path));
  } else if (systemMode == "rb") {
    // A stream that only reads reads a file someone named (a head script): the platform's
    // opening rule refuses a pipe, device or folder at once instead of blocking on it.
    stream->file = platform::OpenRegularFile(std::wstring_view(path));
  } else {
    stream->file = platform::OpenFile(std::wstring_view(path), systemMode.c_str());
  }
  return stream->file ? stream.release() : nullptr;
}

size_t dyn_fread(void* buffer, size_t size, size_t count, dyn_stream* stream) {
  if (!stream || !buffer) return 0;
  return std::fread(buffer, size, count, stream->file);
}

size_t dyn_fwrite(const void* buffer, size_t size, size_t count, dyn_stream* stream) {
  if (!stream || !buffer) return 0;
  return std::fwrite(buffer, size, count, stream->file);
}

int dyn_fseek(dyn_stream* stream, int64_t offset, int origin) {
  if (!stream || (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)) return -1;
  return fseeko(stream->file, off_t(offset), origin) == 0 ? 0 : -1;
}

int dyn_ferror(dyn_stream* stream) { return stream ? std::ferror(stream->file) : 1; }

int dyn_fclose(dyn_stream* stream) {
  if (!stream) return EOF;
  bool ok;
  if (stream->writer) {
    if (std::ferror(stream->file)) {
      stream->writer->Discard();
      ok = false;
    } else {
      ok = stream->writer->Commit();
    }
  } else {
    ok = std::fclose(stream->file) == 0;
  }
  delete stream;
  return ok ? 0 : EOF;
}

}  // extern "C"
