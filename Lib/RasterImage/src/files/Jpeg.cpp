// JPEG files through libjpeg: 8-bit grey and 8-bit RGB, read whole, as a rectangle or as a
// header only, and written with quantisation step 1, float DCT and optimised Huffman tables.
//
// libjpeg reports fatal errors through its error manager, whose standard exit ends the
// process. Ours prints libjpeg's message and long-jumps back to the operation, which releases
// the libjpeg object and its buffers (all taken from libjpeg's own pools), restores the busy
// count and fails. The functions that set the jump point hold no C++ objects with
// destructors, so the jump skips nothing that would need cleaning up.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "FileSupport.h"
#include "ImageInternals.h"
#include "Platform/ImageCodec.h"

namespace {

struct JpegErrorManager {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf jump;
  bool fileEnded = false;  // libjpeg met the end of the file and made up an end marker
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Ends the operation for a reason of our own (a claim the file cannot back, scans lost at the
// end of the file): nothing is printed, since libjpeg's last message is not about it (it
// would be a trace line such as the parameters of the last scan header).
[[noreturn]] void JpegFail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Corrupt compressed data is a failed read, where libjpeg would only warn and make up the
// pixels: a scan that needs bits beyond its data, a code that no table holds (Huffman or
// arithmetic), restart markers out of order. Each fails at once, before the picture grows
// any further. The end of the file alone is remembered for Huffman data: it is harmless when
// only the end marker is missing behind a single complete scan, but a file of several scans
// may have lost some. An arithmetic decoder that reaches the end of the file goes on with
// made-up zeros without a word, so that a file cut anywhere would read as a whole picture:
// for arithmetic data the end of the file fails at once. Damaged arithmetic data seldom
// meets an invalid code; it decodes to other symbols and leaves bytes unread behind its
// scan, which libjpeg reports as extraneous bytes: a failed read for arithmetic data. Behind
// Huffman data such bytes are padding that some writers leave, and the file reads.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  const bool arithmetic =
      cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->arith_code;
  if (level < 0) {
    switch (err->pub.msg_code) {
      case JWRN_HIT_MARKER:
      case JWRN_HUFF_BAD_CODE:
      case JWRN_ARITH_BAD_CODE:
      case JWRN_MUST_RESYNC:
        JpegErrorExit(cinfo);
        break;
      case JWRN_JPEG_EOF:
        err->fileEnded = true;
        if (arithmetic) JpegErrorExit(cinfo);
        break;
      case JWRN_EXTRANEOUS_DATA:
        if (arithmetic) JpegErrorExit(cinfo);
        break;
      default:
        break;
    }
  }
  jpeg_error_mgr standard;
  jpeg_std_error(&standard);
  (*standard.emit_message)(cinfo, level);
}

void InstallErrorManager(j_common_ptr cinfo, JpegErrorManager& err) {
  cinfo->err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = JpegEmitMessage;
}

// Start of image followed by an APP0 (JFIF) or APP1 (Exif) marker. The file is left at its
// start on a match, and `size` holds its length.
bool HasJpegSignature(FILE* file, uint64_t& size) {
  uint8_t b[4];
  if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(b, 1, 4, file) != 4) return false;
  if (b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF || (b[3] != 0xE0 && b[3] != 0xE1)) return false;
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(file);
  size = end > 0 ? uint64_t(end) : 0;
  return std::fseek(file, 0, SEEK_SET) == 0;
}

// Whether the picture the header claims is backed. Huffman-coded data spends at least one bit
// on every 8 x 8 block of every component (its DC code), so a file of n bytes holds at most
// 8 n blocks. Arithmetic coding has no such bound: once its probability estimates have
// settled, a flat picture costs a few bytes per million blocks (and the decoder makes up
// zeros where its data ends), so a valid file of a few hundred bytes may claim a picture of
// gigabytes. Such claims are held to the limit the platform's decoders set for pictures whose
// size nothing else bounds; within it the picture grows with the rows decoded, and corrupt or
// missing data fails as soon as the decoder meets it.
bool SizeIsBacked(const jpeg_decompress_struct& cinfo, uint64_t fileSize) {
  if (cinfo.arith_code)
    return uint64_t(cinfo.image_width) * cinfo.image_height <= platform::kMaxDecodedPixels;
  uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c)
    blocks += uint64_t(cinfo.comp_info[c].width_in_blocks) * cinfo.comp_info[c].height_in_blocks;
  return blocks <= 8 * fileSize;
}

// Example tables of the JPEG standard (ITU-T T.81, Annex K), in natural order. Scaled by 0
// every step becomes 1.
const unsigned int kLuminanceTable[DCTSIZE2] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const unsigned int kChrominanceTable[DCTSIZE2] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

enum class DecodeMode { Header, Whole, Rect };

struct Rect {
  uint32_t x0, y0, x1, y1;
};

struct Header {
  uint32_t width = 0, height = 0;
  uint8_t model = 0;
};

// Sets the width, height and model of an image that a reader fills.
using ShapeSetter = void (*)(RasterImage& image, uint32_t width, uint32_t height, uint8_t model);

// The three readers. The header reader only fills `header`; the others fill the image's
// pixels, whose block grows with the rows decoded. The busy count is raised and lowered here.
bool Decode(RasterImage& image, FILE* file, DecodeMode mode, Rect rect, Header& header,
            ShapeSetter shape) {
  if (mode != DecodeMode::Header && image.m_Abort) return false;
  ++image.m_Busy;
  uint64_t fileSize = 0;
  if (!file || !HasJpegSignature(file, fileSize)) {
    --image.m_Busy;
    return false;
  }

  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof(cinfo));  // so that a failed create leaves nothing to destroy
  JpegErrorManager err;
  InstallErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    if (mode != DecodeMode::Header) image.Empty();
    --image.m_Busy;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);

  if (mode == DecodeMode::Header) {
    header.width = cinfo.image_width;
    header.height = cinfo.image_height;
    header.model = cinfo.out_color_space == JCS_GRAYSCALE ? Colormodel::GREY8 : Colormodel::RGB8;
    jpeg_destroy_decompress(&cinfo);
    --image.m_Busy;
    return true;
  }

  // A picture its file cannot back fails before anything is allotted for it; a file of
  // several scans is read whole by the start, and must not end early.
  if (!SizeIsBacked(cinfo, fileSize)) JpegFail(reinterpret_cast<j_common_ptr>(&cinfo));
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  cinfo.dct_method = JDCT_FLOAT;
  cinfo.do_block_smoothing = TRUE;
  jpeg_start_decompress(&cinfo);
  const bool severalScans = jpeg_has_multiple_scans(&cinfo);
  if (severalScans && err.fileEnded) JpegFail(reinterpret_cast<j_common_ptr>(&cinfo));
  if (image.m_Abort) {
    jpeg_destroy_decompress(&cinfo);
    image.Empty();
    --image.m_Busy;
    return false;
  }

  const uint32_t width = cinfo.output_width, height = cinfo.output_height;
  const uint32_t bpp = grey ? 1 : 3;
  uint32_t first = 0, last = height;  // rows kept: first <= row < last
  uint32_t left = 0, cols = width;    // columns kept: left <= x < left + cols
  if (mode == DecodeMode::Rect) {
    // x1 and y1 are exclusive; bounds beyond the edges are pulled onto them.
    const uint32_t x0 = rect.x0 < width ? rect.x0 : width;
    const uint32_t x1 = rect.x1 < width ? rect.x1 : width;
    const uint32_t y0 = rect.y0 < height ? rect.y0 : height;
    const uint32_t y1 = rect.y1 < height ? rect.y1 : height;
    if (x1 <= x0 || y1 <= y0) {
      jpeg_destroy_decompress(&cinfo);
      image.Empty();
      --image.m_Busy;
      return false;
    }
    first = y0;
    last = y1;
    left = x0;
    cols = x1 - x0;
  }
  image.Empty();
  shape(image, cols, last - first, grey ? Colormodel::GREY8 : Colormodel::RGB8);
  const uint64_t rowBytes = uint64_t(cols) * bpp;
  rasterimage::GrowingPixels pixels(image.m_Pixels, rowBytes * (last - first), image.m_SwapThreshold);

  const JDIMENSION batch = cinfo.min_DCT_scaled_size > 0 ? JDIMENSION(cinfo.min_DCT_scaled_size) : 1;
  JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                width * bpp, batch);
  image.m_Progress = 0;
  bool stored = true;
  while (cinfo.output_scanline < last && !image.m_Abort && stored) {
    const uint32_t done = cinfo.output_scanline;
    // Never beyond the first kept row while skipping, nor beyond the last kept row.
    const uint32_t stop = done < first ? first : last;
    const JDIMENSION want = stop - done < batch ? stop - done : batch;
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, want);
    if (got == 0) break;  // cannot happen with a file source; guards the loop
    if (done + got > first) stored = pixels.Reach((done + got - first) * rowBytes);
    for (JDIMENSION k = 0; k < got && stored; ++k) {
      const uint32_t row = done + k;
      if (row < first) continue;
      const int64_t at = int64_t(row - first) * cols * bpp;
      stored = image.m_Pixels.Write(rows[k] + size_t(left) * bpp, at, cols * bpp);
    }
    image.m_Progress = static_cast<uint32_t>((uint64_t(done) + 1) * 1000 / last);
  }

  const bool complete = stored && cinfo.output_scanline >= last && !image.m_Abort &&
                        !(severalScans && err.fileEnded);
  if (complete && last == height) jpeg_finish_decompress(&cinfo);
  // Otherwise the remaining rows are not decoded: destroying abandons the decompression.
  jpeg_destroy_decompress(&cinfo);
  if (!complete) image.Empty();
  --image.m_Busy;
  return complete;
}

}  // namespace

bool RasterImage::PreReadJPEG(FILE* file) {
  Header header;
  if (!Decode(*this, file, DecodeMode::Header, {}, header, nullptr)) return false;
  m_Width = header.width;
  m_Height = header.height;
  m_Colormodel = header.model;
  return true;
}

bool RasterImage::ReadJPEG(FILE* file) {
  Header unused;
  const ShapeSetter shape = [](RasterImage& im, uint32_t w, uint32_t h, uint8_t model) {
    im.m_Width = w;
    im.m_Height = h;
    im.m_Colormodel = model;
  };
  return Decode(*this, file, DecodeMode::Whole, {}, unused, shape);
}

bool RasterImage::ReadRectJPEG(FILE* file, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  Header unused;
  const ShapeSetter shape = [](RasterImage& im, uint32_t w, uint32_t h, uint8_t model) {
    im.m_Width = w;
    im.m_Height = h;
    im.m_Colormodel = model;
  };
  return Decode(*this, file, DecodeMode::Rect, {x0, y0, x1, y1}, unused, shape);
}

namespace {

// Encodes `height` rows of `width` pixels with `components` bytes each, each row fetched by
// `fetch(image, y, buffer, width)`. False after a libjpeg error, a row that could not be
// fetched or an abort; the file then holds a partial stream.
bool Encode(RasterImage& image, FILE* file, uint32_t width, uint32_t height, int components,
            bool (*fetch)(RasterImage&, uint32_t, JSAMPLE*, uint32_t)) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof(cinfo));
  JpegErrorManager err;
  InstallErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_add_quant_table(&cinfo, 0, kLuminanceTable, 0, FALSE);
  jpeg_add_quant_table(&cinfo, 1, kChrominanceTable, 0, FALSE);
  cinfo.dct_method = JDCT_FLOAT;
  cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  if (image.m_Abort) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                               width * JDIMENSION(components), 1);
  image.m_Progress = 0;
  bool fetched = true;
  for (uint32_t y = 0; y < height && !image.m_Abort; ++y) {
    fetched = fetch(image, y, row[0], width);
    if (!fetched) break;
    jpeg_write_scanlines(&cinfo, row, 1);
    std::fflush(file);
    image.m_Progress = static_cast<uint32_t>((uint64_t(y) + 1) * 1000 / height);
  }
  // An abort or a missing row leaves an image the encoder cannot complete: fail.
  const bool complete = fetched && cinfo.next_scanline >= height;
  if (complete) jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return complete;
}

}  // namespace

bool RasterImage::WriteJPEG(FILE* file) {
  if (m_Abort) return false;
  ++m_Busy;
  int components;
  if (m_Colormodel == Colormodel::GREY8) components = 1;
  else if (m_Colormodel == Colormodel::RGB8) components = 3;
  else {
    --m_Busy;
    return false;
  }
  Reload();
  // A stored row; b, g, r pixels are reversed in the copy so the encoder gets r, g, b.
  auto fetch = [](RasterImage& image, uint32_t y, JSAMPLE* out, uint32_t width) -> bool {
    const uint32_t bpp = image.GetColormodel() == Colormodel::GREY8 ? 1 : 3;
    if (!image.m_Pixels.Read(out, int64_t(y) * width * bpp, width * bpp)) return false;
    if (image.m_OrderBGR) FlipByteOrder(out, width, bpp);
    return true;
  };
  const bool ok = file && m_Width && m_Height && Encode(*this, file, m_Width, m_Height, components, fetch);
  --m_Busy;
  return ok;
}
