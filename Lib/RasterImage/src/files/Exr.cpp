// OpenEXR files through the OpenEXR library's RGBA interface, over the standard stream that
// the front end opened. Images read from OpenEXR are ARGBFP32; writing takes any model. This
// is the module RasterImageExr.so, which the image library loads the first time a file needs
// it (ExrForwarders.cpp); its table of entries is at the end.
//
// OpenEXR reports malformed files and failed reads and writes by throwing. Our streams raise
// its exceptions on short reads and failed writes as well, and every exception ends inside
// the adapter: the operation releases what it made, restores the busy count and fails.
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <openexr.h>

#include <Iex.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>

#include "FileSupport.h"
#include "ImageInternals.h"

namespace {

// Input stream over a FILE* (not owned). The file goes back to where it was when the stream
// is released.
class exrIStream : public Imf::IStream {
 public:
  explicit exrIStream(FILE* file)
      : Imf::IStream(""), m_File(file), m_Start(file ? ftello(file) : 0) {}
  ~exrIStream() override {
    if (m_File) fseeko(m_File, m_Start, SEEK_SET);
  }
  bool isMemoryMapped() const override { return false; }
  bool read(char c[], int n) override {
    if (!m_File) throw Iex::InputExc("No file to read from.");
    if (n <= 0) return true;
    if (std::fread(c, static_cast<size_t>(n), 1, m_File) != 1)
      throw Iex::InputExc("Unexpected end of file.");
    return true;
  }
  uint64_t tellg() override {
    if (!m_File) return 0;
    const off_t at = ftello(m_File);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
  }
  void seekg(uint64_t position) override {
    if (m_File) fseeko(m_File, static_cast<off_t>(position), SEEK_SET);
  }
  void clear() override {
    if (m_File) std::clearerr(m_File);
  }

 private:
  FILE* m_File;
  int64_t m_Start;
};

// Output stream over a FILE* (not owned). A failed write raises OpenEXR's I/O exception and
// is remembered, since OpenEXR swallows exceptions while it completes a file in its
// destructor. So does a position the stream cannot tell (a named pipe, a terminal): the
// library records chunk positions in the offset table and comes back to write it, and a
// made-up position 0 would leave a table of zeros in a file reported as written.
class exrOStream : public Imf::OStream {
 public:
  explicit exrOStream(FILE* file) : Imf::OStream(""), m_File(file) {}
  void write(const char c[], int n) override {
    if (!m_File) {
      m_Failed = true;
      throw Iex::IoExc("No file to write to.");
    }
    if (n <= 0) return;
    // glibc may count an item as written on an unbuffered stream whose write failed: the
    // error indicator decides as well.
    if (std::fwrite(c, static_cast<size_t>(n), 1, m_File) != 1 || std::ferror(m_File)) {
      m_Failed = true;
      throw Iex::IoExc("Write failed.");
    }
  }
  uint64_t tellp() override {
    if (!m_File) return 0;
    const off_t at = ftello(m_File);
    if (at < 0) {
      m_Failed = true;
      throw Iex::IoExc("The file position is unknown.");
    }
    return static_cast<uint64_t>(at);
  }
  void seekp(uint64_t position) override {
    if (m_File && fseeko(m_File, static_cast<off_t>(position), SEEK_SET) != 0) {
      m_Failed = true;
      throw Iex::IoExc("Seek failed.");
    }
  }
  bool Failed() const { return m_Failed; }

 private:
  FILE* m_File;
  bool m_Failed = false;
};

// Scan lines in one stored block of a compression code; 0 for codes the library does not
// know (the code is never cast to the library's enumeration before it is known).
int64_t LinesPerBlock(int compression) {
  switch (compression) {
    case Imf::NO_COMPRESSION: case Imf::RLE_COMPRESSION: case Imf::ZIPS_COMPRESSION: return 1;
    case Imf::ZIP_COMPRESSION: case Imf::PXR24_COMPRESSION: return 16;
    case Imf::PIZ_COMPRESSION: case Imf::B44_COMPRESSION: case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION: return 32;
    case Imf::DWAB_COMPRESSION: return 256;
    default: return 0;
  }
}

// Pixels that the library's tile buffers may hold for tiles reaching beyond the data window
// (4096 x 4096); tiles inside the window are bounded by the image itself.
constexpr uint64_t kOversizedTilePixels = uint64_t(1) << 24;

// What the check of the headers needs of one part's header.
struct PartHeader {
  bool window = false;
  int64_t width = 0, height = 0;
  int compression = -1;
  int64_t tileX = 0, tileY = 0;  // 0: scan lines
  int64_t chunkCount = -1;       // -1: not given

  // Blocks of scan lines or tiles of the first level; -1 for a header the library must not
  // see: no data window or compression (the library would put defaults in their place), an
  // unknown compression, an empty window, or tiles beyond the window so large that the
  // library would allot gigabytes for them.
  int64_t Blocks() const {
    const int64_t lines = LinesPerBlock(compression);
    if (!window || lines == 0 || width <= 0 || height <= 0) return -1;
    if (tileX == 0) return (height + lines - 1) / lines;
    const uint64_t tx = uint64_t(tileX), ty = uint64_t(tileY);
    if ((tileX > width || tileY > height) &&
        (tx * ty > kOversizedTilePixels || uint64_t(width) * ty > kOversizedTilePixels))
      return -1;
    const unsigned __int128 tiles = (unsigned __int128)((width + tileX - 1) / tileX) *
                                    uint64_t((height + tileY - 1) / tileY);
    return tiles > INT64_MAX ? INT64_MAX : int64_t(tiles);
  }
};

// Reads a zero-terminated name of at most 255 characters.
bool ReadName(FILE* file, std::string& name) {
  name.clear();
  for (int c; (c = std::fgetc(file)) != 0;) {
    if (c == EOF || name.size() == 255) return false;
    name.push_back(char(c));
  }
  return true;
}

// True when the library reads the attribute value exactly over its stated size. The library
// reads most types at their own length, whatever the size field says, and a channel list up
// to its end mark; a value that disagrees with its size would make it read the rest of the
// header from another place than its size says.
bool ValueFillsSize(const std::string& type, const std::vector<uint8_t>& v) {
  static const std::pair<const char*, size_t> kFixed[] = {
      {"box2i", 16}, {"box2f", 16}, {"compression", 1}, {"lineOrder", 1}, {"envmap", 1},
      {"deepImageState", 1}, {"float", 4}, {"int", 4}, {"double", 8}, {"rational", 8},
      {"timecode", 8}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12},
      {"v3d", 24}, {"m33f", 36}, {"m33d", 72}, {"m44f", 64}, {"m44d", 128}, {"tiledesc", 9},
      {"chromaticities", 32}, {"keycode", 28}};
  for (const auto& [name, bytes] : kFixed)
    if (type == name) return v.size() == bytes;
  if (type == "chlist") {  // entries of a name and 16 bytes, then an empty name
    size_t at = 0;
    for (;;) {
      const size_t n = std::find(v.begin() + long(at), v.end(), uint8_t(0)) - v.begin();
      if (n == v.size()) return false;
      if (n == at) return n + 1 == v.size();
      at = n + 1 + 16;
      if (at > v.size()) return false;
    }
  }
  if (type == "preview") {  // width, height, then 4 bytes a pixel
    if (v.size() < 8) return false;
    uint32_t w, h;
    std::memcpy(&w, v.data(), 4);
    std::memcpy(&h, v.data() + 4, 4);
    return 8 + uint64_t(w) * h * 4 == v.size();
  }
  if (type == "stringvector") {  // strings, each after its length
    size_t at = 0;
    while (at < v.size()) {
      if (v.size() - at < 4) return false;
      int32_t n;
      std::memcpy(&n, v.data() + at, 4);
      if (n < 0 || size_t(n) > v.size() - at - 4) return false;
      at += 4 + size_t(n);
    }
    return true;
  }
  return true;  // strings and unknown types are read over their size
}

// Checks the headers against the size of the file before the library sees them: every
// attribute lies inside the file and holds what its size says; every part has a data window
// and a known compression, and no tiles that would make the library allot far more than the
// image; and the offset tables behind the headers (an 8-byte entry for every scan-line block
// or tile that a part's data window needs, and in a multi-part file the chunk count that each
// part states) fit into the rest of the file. The library would otherwise allocate for what a
// damaged header claims before it reads anything (gigabytes for a few bytes). The file
// position is put back.
bool HeadersFitFile(FILE* file) {
  const off_t start = ftello(file);
  if (start < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
  const int64_t end = ftello(file);
  if (end < 0) return false;
  uint8_t versionField[4];  // after the magic number
  bool ok = fseeko(file, start + 4, SEEK_SET) == 0 && std::fread(versionField, 1, 4, file) == 4;
  const bool multiPart = ok && (versionField[1] & 0x10);  // bit 12 of the version field
  std::vector<PartHeader> parts(1);
  std::string name, type;
  std::vector<uint8_t> value;
  while (ok) {
    if (!ReadName(file, name)) {
      ok = false;
      break;
    }
    if (name.empty()) {  // end of a header; a multi-part file ends its list with an empty one
      if (!multiPart) break;
      const int c = std::fgetc(file);
      if (c == 0) break;
      ok = c != EOF && std::ungetc(c, file) != EOF && parts.size() < 4096;
      parts.emplace_back();
      continue;
    }
    int32_t size;
    if (!ReadName(file, type) || std::fread(&size, 4, 1, file) != 1 || size < 0 ||
        size > end - ftello(file)) {
      ok = false;
      break;
    }
    value.resize(size_t(size));
    ok = std::fread(value.data(), 1, value.size(), file) == value.size() && ValueFillsSize(type, value);
    if (!ok) break;
    PartHeader& part = parts.back();
    if (name == "dataWindow" && type == "box2i") {
      int32_t box[4];
      std::memcpy(box, value.data(), 16);
      part.width = int64_t(box[2]) - box[0] + 1;
      part.height = int64_t(box[3]) - box[1] + 1;
      part.window = true;
    } else if (name == "compression" && type == "compression") {
      part.compression = value[0];
    } else if (name == "tiles" && type == "tiledesc") {
      uint32_t x, y;
      std::memcpy(&x, value.data(), 4);
      std::memcpy(&y, value.data() + 4, 4);
      part.tileX = x;
      part.tileY = y;
      ok = x != 0 && y != 0;
    } else if (name == "chunkCount" && type == "int") {
      int32_t n;
      std::memcpy(&n, value.data(), 4);
      part.chunkCount = n;
      ok = n >= 0;
    }
  }
  if (ok) {
    const int64_t room = (end - ftello(file)) / 8;  // offset table entries the rest can hold
    int64_t entries = 0;
    for (const PartHeader& part : parts) {
      const int64_t blocks = part.Blocks();
      const int64_t need = multiPart ? std::max(blocks, part.chunkCount) : blocks;
      ok = blocks >= 0 && (!multiPart || part.chunkCount >= 0) && need <= room - entries;
      if (!ok) break;
      entries += need;
    }
  }
  return fseeko(file, start, SEEK_SET) == 0 && ok;
}

// The most bytes a chunk of each compression can unpack to per byte it holds, at the
// compression's best: a run of 128 equal bytes in 2 (RLE); deflate's 258 bytes in 2 bits
// (ZIP), over samples that PXR24 stores in 3 bytes instead of 4; PIZ's Huffman code, 255
// repeats of a 16-bit value in a 1-bit run code and 8 bits; a flat 4 x 4 block of half in
// 3 bytes (B44); run-length coding under deflate (DWA). The tiled and scan-line chunks of a
// file are refused when they claim more pixel bytes than that, before the library makes its
// line and tile buffers for them.
uint64_t BestRatio(int compression) {
  switch (compression) {
    case EXR_COMPRESSION_NONE: return 1;
    case EXR_COMPRESSION_RLE: return 64;
    case EXR_COMPRESSION_ZIPS: case EXR_COMPRESSION_ZIP: return 1032;
    case EXR_COMPRESSION_PXR24: return 1376;
    case EXR_COMPRESSION_PIZ: return 454;
    case EXR_COMPRESSION_B44: case EXR_COMPRESSION_B44A: return 11;
    case EXR_COMPRESSION_DWAA: case EXR_COMPRESSION_DWAB: return uint64_t(1) << 17;
    default: return 0;
  }
}

// Chunks whose unpacking the OpenEXR library (3.1) does not check: it takes a chunk that
// unpacks to fewer bytes than its lines need and fills the rest from an old buffer. The
// others (PXR24, B44, DWA) fail on short data themselves.
bool UnpackedUnchecked(int compression) {
  return compression == EXR_COMPRESSION_RLE || compression == EXR_COMPRESSION_ZIPS ||
         compression == EXR_COMPRESSION_ZIP || compression == EXR_COMPRESSION_PIZ;
}

// The file as the library's core interface reads it: positions from where the OpenEXR data
// starts, read through the stream (the front end's, or one over memory).
struct CoreSource {
  FILE* file;
  int64_t start, end;
};

int64_t CoreRead(exr_const_context_t, void* source, void* buffer, uint64_t bytes, uint64_t offset,
                 exr_stream_error_func_ptr_t) {
  const auto* s = static_cast<const CoreSource*>(source);
  if (offset > uint64_t(s->end - s->start) || fseeko(s->file, s->start + off_t(offset), SEEK_SET) != 0)
    return -1;
  return int64_t(std::fread(buffer, 1, bytes, s->file));
}

int64_t CoreSize(exr_const_context_t, void* source) {
  const auto* s = static_cast<const CoreSource*>(source);
  return s->end - s->start;
}

void CoreQuiet(exr_const_context_t, exr_result_t, const char*) {}

// A context of the core interface and the one decoding pipeline it lends, released together.
class CoreFile {
 public:
  explicit CoreFile(CoreSource& source) {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &source;
    init.read_fn = CoreRead;
    init.size_fn = CoreSize;
    init.error_handler_fn = CoreQuiet;
    init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE | EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
    m_Open = exr_start_read(&m_Context, "stream", &init) == EXR_ERR_SUCCESS;  // the name only labels messages
  }
  ~CoreFile() {
    if (m_Decoding) exr_decoding_destroy(m_Context, &m_Decode);
    exr_finish(&m_Context);
  }
  CoreFile(const CoreFile&) = delete;
  CoreFile& operator=(const CoreFile&) = delete;

  bool IsOpen() const { return m_Open; }
  exr_const_context_t Context() const { return m_Context; }

  // Decompresses the chunk of part 0 (the library's own check of its length included),
  // without unpacking it into any channel.
  bool Unpacks(const exr_chunk_info_t& chunk) {
    if (!m_Decoding) {
      m_Decoding = true;
      if (exr_decoding_initialize(m_Context, 0, &chunk, &m_Decode) != EXR_ERR_SUCCESS ||
          exr_decoding_choose_default_routines(m_Context, 0, &m_Decode) != EXR_ERR_SUCCESS)
        return false;
    } else if (exr_decoding_update(m_Context, 0, &chunk, &m_Decode) != EXR_ERR_SUCCESS) {
      return false;
    }
    return exr_decoding_run(m_Context, 0, &m_Decode) == EXR_ERR_SUCCESS;
  }

 private:
  exr_context_t m_Context = nullptr;
  exr_decode_pipeline_t m_Decode{};  // all zero, as the library's initializer makes it
  bool m_Open = false;
  bool m_Decoding = false;
};

// Whether the chunks of the part the library reads (part 0, its first level) hold the pixels
// they cover: every chunk lies in the file with the lines or tile it names, and its packed
// size backs its pixel bytes at the compression's best ratio. With `unpack`, chunks that the
// library would not check are decompressed, and one that unpacks short fails the file. A
// header of a few hundred bytes may claim a window of millions of pixels a line, for which
// the library would make line buffers of gigabytes and then read a picture the file does not
// hold. The file position is put back.
bool ChunksHoldTheirPixels(FILE* file, bool unpack) {
  CoreSource source{file, ftello(file), -1};
  if (source.start < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
  source.end = ftello(file);
  bool ok = source.end >= source.start;
  if (ok) {
    CoreFile core(source);
    exr_const_context_t ctx = core.Context();
    exr_storage_t storage = EXR_STORAGE_LAST_TYPE;
    exr_compression_t compression = EXR_COMPRESSION_LAST_TYPE;
    exr_attr_box2i_t window{};
    ok = core.IsOpen() && exr_get_storage(ctx, 0, &storage) == EXR_ERR_SUCCESS &&
         exr_get_compression(ctx, 0, &compression) == EXR_ERR_SUCCESS &&
         exr_get_data_window(ctx, 0, &window) == EXR_ERR_SUCCESS &&
         (storage == EXR_STORAGE_SCANLINE || storage == EXR_STORAGE_TILED);
    const uint64_t ratio = BestRatio(compression);
    const bool check = unpack && UnpackedUnchecked(compression);
    auto holds = [&](const exr_chunk_info_t& chunk) {
      if ((unsigned __int128)chunk.packed_size * ratio < chunk.unpacked_size) return false;
      // A chunk at least as large as its pixels is stored as they are.
      return !check || chunk.packed_size >= chunk.unpacked_size || core.Unpacks(chunk);
    };
    exr_chunk_info_t chunk{};
    if (ok && storage == EXR_STORAGE_SCANLINE) {
      int32_t lines = 0;
      ok = exr_get_scanlines_per_chunk(ctx, 0, &lines) == EXR_ERR_SUCCESS && lines > 0;
      for (int64_t y = window.min.y; ok && y <= window.max.y; y += lines)
        ok = exr_read_scanline_chunk_info(ctx, 0, int(y), &chunk) == EXR_ERR_SUCCESS && holds(chunk);
    } else if (ok) {
      int32_t levelWidth = 0, levelHeight = 0, tileWidth = 0, tileHeight = 0;
      ok = exr_get_level_sizes(ctx, 0, 0, 0, &levelWidth, &levelHeight) == EXR_ERR_SUCCESS &&
           exr_get_tile_sizes(ctx, 0, 0, 0, &tileWidth, &tileHeight) == EXR_ERR_SUCCESS &&
           tileWidth > 0 && tileHeight > 0;
      const int64_t across = ok ? (int64_t(levelWidth) + tileWidth - 1) / tileWidth : 0;
      const int64_t down = ok ? (int64_t(levelHeight) + tileHeight - 1) / tileHeight : 0;
      for (int64_t ty = 0; ok && ty < down; ++ty)
        for (int64_t tx = 0; ok && tx < across; ++tx)
          ok = exr_read_tile_chunk_info(ctx, 0, int(tx), int(ty), 0, 0, &chunk) == EXR_ERR_SUCCESS &&
               holds(chunk);
    }
  }
  return fseeko(file, source.start, SEEK_SET) == 0 && ok;
}

// Pixels of four f64 into Imf::Rgba (r, g, b, a): f64 to f32 to half with rounding to
// nearest even at each step, as Imf::Rgba's own float constructor does. The input holds the
// channels b, g, r, a (the order of pixel_argbfp64) or, with `argb`, a, r, g, b (stored ARGB
// pixels without the order flag).
template <bool argb>
void ToRgbaPortable(const double* in, Imf::Rgba* out, size_t n) {
  constexpr int r = argb ? 1 : 2, g = argb ? 2 : 1, b = argb ? 3 : 0, a = argb ? 0 : 3;
  for (size_t x = 0; x < n; ++x, in += 4)
    out[x] = Imf::Rgba(static_cast<float>(in[r]), static_cast<float>(in[g]),
                       static_cast<float>(in[b]), static_cast<float>(in[a]));
}

// The same, two pixels at a time with the processor's conversion instructions, which round
// the same way (f64 to f32 under the default rounding mode, f32 to half with round to
// nearest even; NaNs arrive quiet from the f64 conversion, whose payload both keep alike).
template <bool argb>
__attribute__((target("avx,f16c"))) void ToRgbaF16c(const double* in, Imf::Rgba* out, size_t n) {
  static_assert(sizeof(Imf::Rgba) == 8);
  auto* dst = reinterpret_cast<uint8_t*>(out);
  size_t x = 0;
  for (; x + 2 <= n; x += 2) {
    const __m128 p0 = _mm256_cvtpd_ps(_mm256_loadu_pd(in + 4 * x));
    const __m128 p1 = _mm256_cvtpd_ps(_mm256_loadu_pd(in + 4 * x + 4));
    __m256 both = _mm256_insertf128_ps(_mm256_castps128_ps256(p0), p1, 1);
    if constexpr (argb)
      both = _mm256_shuffle_ps(both, both, _MM_SHUFFLE(0, 3, 2, 1));  // a r g b -> r g b a
    else
      both = _mm256_shuffle_ps(both, both, _MM_SHUFFLE(3, 0, 1, 2));  // b g r a -> r g b a
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * x),
                     _mm256_cvtps_ph(both, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  if (x < n) ToRgbaPortable<argb>(in + 4 * x, out + x, n - x);
}

// The half-float conversion instructions, asked of the processor itself (not every compiler
// knows "f16c" as a feature name of __builtin_cpu_supports).
bool CpuHasF16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

template <bool argb>
void ToRgba(const double* in, Imf::Rgba* out, size_t n) {
  static const bool f16c = __builtin_cpu_supports("avx") && CpuHasF16c();
  if (f16c) ToRgbaF16c<argb>(in, out, n);
  else ToRgbaPortable<argb>(in, out, n);
}

// OpenEXR works on the calling thread only.
int SingleThreaded() {
  Imf::setGlobalThreadCount(0);
  return Imf::globalThreadCount();
}

// Width and height of a data window; false when they do not fit the image's coordinates.
bool WindowSize(const Imath::Box2i& window, uint32_t& width, uint32_t& height) {
  const int64_t w = std::abs(int64_t(window.max.x) - window.min.x) + 1;
  const int64_t h = std::abs(int64_t(window.max.y) - window.min.y) + 1;
  if (w > INT32_MAX || h > INT32_MAX) return false;
  width = static_cast<uint32_t>(w);
  height = static_cast<uint32_t>(h);
  return true;
}

}  // namespace

bool RasterImage::PreReadExrFile(FILE* file) {
  m_Progress = 0;
  rasterimage::BusyScope busy(m_Busy);
  const int threads = SingleThreaded();
  if (!rasterimage::HasExrSignature(file)) return false;
  try {
    if (!HeadersFitFile(file) || !ChunksHoldTheirPixels(file, false)) return false;
    exrIStream stream(file);
    Imf::RgbaInputFile input(stream, threads);
    uint32_t width, height;
    if (!input.isComplete() || !WindowSize(input.dataWindow(), width, height)) return false;
    m_Width = width;
    m_Height = height;
    m_Colormodel = Colormodel::ARGBFP32;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool RasterImage::ReadExrFile(FILE* file) {
  rasterimage::BusyScope busy(m_Busy);
  if (!rasterimage::HasExrSignature(file)) return false;
  const int threads = SingleThreaded();
  bool ok = false;
  try {
    if (!HeadersFitFile(file) || !ChunksHoldTheirPixels(file, true)) return false;
    exrIStream stream(file);
    Imf::RgbaInputFile input(stream, threads);
    const Imath::Box2i window = input.dataWindow();
    uint32_t width, height;
    if (input.isComplete() && WindowSize(window, width, height)) {
      // Rows are made without touching them: the window may still be far larger than what
      // decodes (the record row comes after the first line).
      std::unique_ptr<Imf::Rgba[]> rgba(new Imf::Rgba[width]);
      std::vector<pixel_argbfp64> row;
      // One scan line at a time: pixel min.x + x of every line lands in element x (a y stride
      // of 0 keeps the base pointer next to the row, however far down the window lies).
      input.setFrameBuffer(rgba.get() - window.min.x, 1, 0);
      // The pixel block grows with the lines decoded, so a file that ends before its window
      // does fails with only those lines allotted.
      Empty();
      m_Width = width;
      m_Height = height;
      m_Colormodel = Colormodel::ARGBFP32;
      const uint64_t rowBytes = uint64_t(width) * sizeof(float) * 4;
      rasterimage::GrowingPixels pixels(m_Pixels, rowBytes * height, m_SwapThreshold);
      ok = true;
      for (uint32_t y = 0; y < height && ok; ++y) {
        m_Progress = static_cast<uint32_t>(uint64_t(y) * 1000 / height);
        input.readPixels(window.min.y + static_cast<int>(y));
        ok = pixels.Reach((uint64_t(y) + 1) * rowBytes);
        if (!ok) break;
        if (y == 0) row.resize(width);
        for (uint32_t x = 0; x < width; ++x) {
          row[x].r = static_cast<float>(rgba[x].r);
          row[x].g = static_cast<float>(rgba[x].g);
          row[x].b = static_cast<float>(rgba[x].b);
          row[x].a = static_cast<float>(rgba[x].a);
        }
        // Stored coordinates: orientation flags left on the image do not move or clip rows.
        ok = WriteHLine(row.data(), 0, static_cast<int32_t>(width) - 1, static_cast<int32_t>(y), true);
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) Empty();
  return ok;
}

bool RasterImage::WriteExrFile(FILE* file) {
  rasterimage::BusyScope busy(m_Busy);
  const int threads = SingleThreaded();
  if (!file || m_Width == 0 || m_Height == 0 || m_Width > INT32_MAX || m_Height > INT32_MAX)
    return false;
  // The offset table is written last, at a position taken first: a target that cannot tell
  // its position (a named pipe) fails before anything goes into it, as a TIFF write does.
  if (ftello(file) < 0) return false;
  const uint32_t width = m_Width, height = m_Height;
  exrOStream stream(file);
  bool ok = true;
  try {
    Imf::Header header(static_cast<int>(width), static_cast<int>(height), 1.0f,
                       Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, Imf::PIZ_COMPRESSION);
    // Completes the file (its line offset table included) when it goes out of scope.
    Imf::RgbaOutputFile output(stream, header, Imf::WRITE_RGBA, threads);
    // Rows go to the library a block of scan lines at a time (as many as PIZ compresses
    // together), so that it copies and compresses whole blocks.
    const uint32_t batch = std::min<uint32_t>(height, 32);
    std::vector<pixel_argbfp64> row(width);
    std::vector<Imf::Rgba> rgba(size_t(width) * batch);
    // Stored f64 pixels (a, r, g, b, or b, g, r, a with the order flag) are converted
    // straight from the pixel block, held for one block of scan lines at a time; other models
    // go through the storage layer, which loads an unloaded image and converts from any model.
    const uint64_t rowBytes = uint64_t(width) * sizeof(pixel_argbfp64);
    const bool stored = m_Colormodel == Colormodel::ARGBFP64 && m_Pixels.m_Size >= 0 &&
                        uint64_t(m_Pixels.m_Size) / rowBytes >= height;
    const bool argb = !m_OrderBGR;
    for (uint32_t y0 = 0; y0 < height && ok; y0 += batch) {
      const uint32_t rows = std::min(batch, height - y0);
      m_Progress = static_cast<uint32_t>(uint64_t(y0) * 1000 / height);
      if (stored) {
        ok = m_Pixels.EnterAccess() && m_Pixels.m_pData;
        if (ok) {
          const auto* from = reinterpret_cast<const double*>(m_Pixels.m_pData + y0 * rowBytes);
          if (argb) ToRgba<true>(from, rgba.data(), size_t(width) * rows);
          else ToRgba<false>(from, rgba.data(), size_t(width) * rows);
        }
        m_Pixels.LeaveAccess();
      }
      for (uint32_t k = 0; k < rows && ok && !stored; ++k) {
        const uint32_t y = y0 + k;
        ok = ReadHLine(row.data(), 0, static_cast<int32_t>(width) - 1, static_cast<int32_t>(y), true);
        if (ok) ToRgba<false>(&row[0].b, rgba.data() + size_t(k) * width, width);
      }
      if (!ok) break;
      // Scan line y0 + k lands in row k of the buffer.
      const auto base = reinterpret_cast<uintptr_t>(rgba.data()) -
                        uintptr_t(y0) * width * sizeof(Imf::Rgba);
      output.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, width);
      output.writePixels(static_cast<int>(rows));
    }
  } catch (const std::exception&) {
    ok = false;
  }
  return ok && !stream.Failed();
}

// ----- The module's entry ---------------------------------------------------------------

struct rasterimage::ExrCodec {
  static bool Read(RasterImage& image, FILE* file) { return image.ReadExrFile(file); }
  static bool PreRead(RasterImage& image, FILE* file) { return image.PreReadExrFile(file); }
  static bool Write(RasterImage& image, FILE* file) { return image.WriteExrFile(file); }
};

extern "C" RASTERIMAGE_EXPORT const rasterimage::ExrTable* RasterImageExr_Table() {
  static const rasterimage::ExrTable table{sizeof(rasterimage::ExrTable), &rasterimage::ExrCodec::Read,
                                           &rasterimage::ExrCodec::PreRead, &rasterimage::ExrCodec::Write};
  return &table;
}
