#pragma once
// DynStream: C-style file streams opened by wide path. The functions behave like the
// standard stream functions they are named after (fopen, fread, fwrite, fseek, ferror,
// fclose), with two differences of this build:
//  - Paths are wide text, converted to UTF-8 for the system; "\" and "/" both separate.
//  - A stream opened for writing from scratch ("w" modes) writes a private temporary file
//    beside the target; dyn_fclose puts it in place of the target in one step, and only when
//    every write succeeded. Until then, and after a failed write, the target keeps its old
//    content. A stream closed after a failed write reports EOF and leaves nothing behind.
//
// Modes: "r", "w" or "a", optionally followed by "+", "b" and "t" in any order ("b" and "t"
// change nothing: bytes are written as given). Anything else is refused (NULL, errno EINVAL).
//
// Threads: a stream is used by one thread at a time; different streams are independent.
// Failures are values (NULL, 0, -1, EOF); nothing throws.
#include <cstddef>
#include <cstdint>

#include "DynStream/DynStreamExport.h"

struct dyn_stream;

extern "C" {

// Opens the file; NULL for a null argument, a refused mode or a file that cannot be opened.
// A stream only for reading ("r", "rb", "rt") opens only a regular file (or a link to one),
// without blocking: a named pipe, a device or a folder is refused at once (errno ENXIO or
// EISDIR). Streams are not inherited by child processes.
DYNSTREAM_EXPORT dyn_stream* dyn_wfopen(const wchar_t* path, const wchar_t* mode);

// Reads up to count items of size bytes; returns the number of whole items read (0 for a
// null stream or buffer). A short count means the end of the file or a read error
// (dyn_ferror tells which).
DYNSTREAM_EXPORT size_t dyn_fread(void* buffer, size_t size, size_t count, dyn_stream* stream);

// Writes count items of size bytes; returns the number of whole items written.
DYNSTREAM_EXPORT size_t dyn_fwrite(const void* buffer, size_t size, size_t count,
                                   dyn_stream* stream);

// Moves the position (origin SEEK_SET, SEEK_CUR or SEEK_END); 0 on success, -1 otherwise.
DYNSTREAM_EXPORT int dyn_fseek(dyn_stream* stream, int64_t offset, int origin);

// Nonzero when a read or write of the stream has failed.
DYNSTREAM_EXPORT int dyn_ferror(dyn_stream* stream);

// Flushes and closes the stream (see above for "w" modes) and frees it; 0 on success, EOF
// when anything failed or the stream is null.
DYNSTREAM_EXPORT int dyn_fclose(dyn_stream* stream);

}  // extern "C"
