#pragma once
// RasterImage: the one image type of the system. Width, height, one colour-model byte, the
// pixels in a MemBlockDesc (which may live in a swap file), orientation flags and a channel
// order flag that change how the public accessors see the stored pixels, an affine
// coordinate transform, a tone look-up table, the remembered file name, a scratch line
// buffer and an optional cache of converted rows.
//
// The member order and the order of the virtual operations are part of the interface.
//
// Threads: build, empty, copy and destroy an image from one thread at a time. Several
// threads may read and write pixels of one image at the same time (the row cache is
// guarded by m_Lock, which is never held while pixels move). A row must not be written by
// one thread while another reads it with the cache on. m_Abort may be set from any thread;
// m_Busy and m_Progress may be read from any thread.
//
// Failures are values: result codes (RasterImageResult) or bool; nothing throws.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "BlockStoreMT/MemBlockDesc.h"
#include "RasterImage/LookUpTable.h"
#include "RasterImage/PixelTypes.h"
#include "RasterImage/RasterImageExport.h"

namespace platform {
class Bitmap;
}
namespace rasterimage {
struct ExrCodec;
}

class RASTERIMAGE_EXPORT RasterImage {
 public:
  template <uint32_t N>
  class linecache;  // the optional cache of converted rows (slot = row mod N)

  // --- Members in declared order -----------------------------------------------------
  bool m_SwapXY = false;    // public accessors exchange x and y
  bool m_MirrorX = false;   // public accessors reflect x
  bool m_MirrorY = false;   // public accessors reflect y
  bool m_OrderBGR = false;  // stored channels lie b, g, r (a): the layout of the pixel records
  double m_PreScaleX = 1.0;
  double m_PreScaleY = 1.0;
  double m_PostScaleX = 1.0;
  double m_PostScaleY = 1.0;
  double m_CrossX = 0.0;
  double m_CrossY = 0.0;
  double m_Angle = 0.0;  // radians
  double m_OffsetX = 0.0;
  double m_OffsetY = 0.0;
  RasterImageRawInfo m_RawInfo;          // exposure time, f-number, ISO from a raw file
                                         // (the exposure time of an image is read here)
  std::atomic<bool> m_Abort{false};      // abort request polled by long operations
  std::atomic<uint32_t> m_Busy{0};       // running long operations on this image
  std::atomic<uint32_t> m_Progress{0};   // per mille of the current long operation
  uint32_t m_SwapThreshold = 0xFFFFFFFF; // blocks larger than this go to a swap file
  MemBlockDesc m_Pixels;                 // GetBitmapSize(width, height, model) bytes
  LookUpTable m_Lut;                     // tone curve of the exposure operations

 protected:
  wchar_t* m_Name = nullptr;  // file the pixels came from (malloc'd), or null
  uint32_t m_Width = 0;       // stored width
  uint32_t m_Height = 0;      // stored height
  uint8_t m_Colormodel = 0;
  uint8_t m_TransformActive = 0;
  double m_Forward[6] = {1, 0, 0, 0, 1, 0};
  double m_Inverse[6] = {1, 0, 0, 0, 1, 0};
  MemBlockDesc m_LineBuffer;              // kept empty: the storage layer converts rows in a
                                          // scratch line of the calling thread instead
  linecache<1000>* m_LineCache = nullptr; // owned; null = caching off
  std::mutex m_Lock;                      // guards m_LineCache and its content

 public:
  RasterImage();
  explicit RasterImage(RasterImage* source);  // copy of pixels, size, model, flags, transform
  RasterImage(RasterImage& source);           // copy of every member, owned parts duplicated

  // --- Virtual operations, in table order ----------------------------------------------
  // Makes a blank (zero-filled) image. 0; RasterImageResult::NoMemory when the pixel block
  // could not be allotted (the image is then empty). An unknown model allots nothing and
  // returns 0 with an image that is not ready.
  virtual uint64_t Create(uint32_t width, uint32_t height, uint8_t colormodel);
  virtual ~RasterImage();
  virtual RasterImage& operator=(RasterImage* source);
  virtual RasterImage& operator=(RasterImage& source);

  // Image files (the file front end).
  virtual uint64_t Read(const wchar_t* path, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
  virtual uint64_t Read(const char* path, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
  virtual uint64_t Read(FILE* file, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
  virtual uint64_t Read(const wchar_t* path);
  virtual uint64_t Read(const char* path);
  virtual uint64_t Read(FILE* file);
  virtual uint64_t PreRead(const wchar_t* path);
  virtual uint64_t PreRead(const char* path);
  virtual uint64_t Write(const wchar_t* path, const wchar_t* format);
  virtual uint64_t Write(const char* path, const char* format);
  virtual uint64_t Unload();   // drops the pixels of an image that has a name
  virtual uint64_t Reload();   // loads them again by the name when they are absent

  // Serialisation into a memory block.
  virtual uint64_t Save(MemBlockDesc& out);
  virtual uint64_t Restore(MemBlockDesc& in, int64_t& position);
  virtual uint64_t PointerDuplicate(RasterImage* target);  // target shares the pixel bytes

  virtual void Empty();

  // Display bitmap (32 bits, rows top to bottom, b, g, r, a); the caller owns it and
  // deletes it. Null on failure, for an empty request and on abort.
  virtual platform::Bitmap* GetWindowsBitmap(int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                             uint32_t width, uint32_t height, bool smooth);
  virtual platform::Bitmap* GetWindowsBitmap(uint32_t width, uint32_t height, bool smooth);
  // Mean squared grey difference of bilinear samples of both images over a real rectangle.
  virtual double Compare(RasterImage& other, double x0, double x1, double y0, double y1);
  virtual bool AutoExposure();
  virtual bool SetExposure(double strength);
  virtual bool SetExposure(double black, double mid, double white);
  virtual bool SetExposure(double black, double white);

  // Smooths in place for a later reduction by fx and fy with a kernel (codes below).
  virtual bool LowPass(double fx, double fy, uint8_t kernel, double param);

  // Single pixels, means and bilinear samples in public (oriented) coordinates.
  virtual uint8_t GetPixelGREY8(int32_t x0, int32_t x1, int32_t y0, int32_t y1);
  virtual uint8_t GetPixelGREY8(int32_t x, int32_t y);
  virtual double GetPixelGREYFP64(int32_t x, int32_t y);
  virtual pixel_argb8 GetPixelARGB8(double x0, double x1, double y0, double y1);
  virtual pixel_argb8 GetPixelARGB8(double x, double y);
  virtual pixel_argb8 GetPixelARGB8(int32_t x0, int32_t x1, int32_t y0, int32_t y1);
  virtual pixel_argb8 GetPixelARGB8(int32_t x, int32_t y);
  virtual pixel_argb16 GetPixelARGB16(double x, double y);
  virtual pixel_argb16 GetPixelARGB16(int32_t x, int32_t y);
  virtual pixel_argbfp64 GetPixelARGBFP64(double x, double y);
  virtual pixel_argbfp64 GetPixelARGBFP64(int32_t x, int32_t y);
  virtual void SetPixel(int32_t x, int32_t y, double a, double r, double g, double b);
  virtual void SetPixel(int32_t x, int32_t y, const pixel_argbfp64& value);
  virtual void SetPixel(int32_t x, int32_t y, uint16_t a, uint16_t r, uint16_t g, uint16_t b);
  virtual void SetPixel(int32_t x, int32_t y, const pixel_argb16& value);
  virtual void SetPixel(int32_t x, int32_t y, uint8_t a, uint8_t r, uint8_t g, uint8_t b);
  virtual void SetPixel(int32_t x, int32_t y, const pixel_argb8& value);
  virtual void SetPixel(int32_t x, int32_t y, double grey);
  virtual void SetPixel(int32_t x, int32_t y, uint8_t grey);

  // Kernel codes: 0 nearest, 1 box, 2 tent, 3 Gaussian, 5 Lanczos 2, 6 Lanczos 3,
  // 7 Lanczos of order `param` (> 0); 4 and above 7 act as 3.
  virtual bool StretchBlt(RasterImage& destination, int32_t dx0, int32_t dx1, int32_t dy0,
                          int32_t dy1, int32_t sx0, int32_t sx1, int32_t sy0, int32_t sy1,
                          uint8_t kernel, double param);
  virtual bool Crop(int32_t x0, int32_t x1, int32_t y0, int32_t y1);

  // Rows and columns of the public image; x1 < x0 runs backwards. Reads outside the image
  // are reflected; writes are clipped. False only for a null buffer.
  virtual void DrawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t a, uint8_t r,
                        uint8_t g, uint8_t b);
  virtual bool GetHLine(pixel_argbfp64* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool GetHLine(pixel_argb16* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool GetHLine(pixel_argb8* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool GetHLine(double* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool GetHLine(uint8_t* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool GetVLine(pixel_argbfp64* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool GetVLine(pixel_argb16* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool GetVLine(pixel_argb8* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool GetVLine(double* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool GetVLine(uint8_t* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool SetHLine(pixel_argbfp64* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool SetHLine(pixel_argb16* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool SetHLine(pixel_argb8* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool SetHLine(double* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool SetHLine(uint8_t* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool SetVLine(pixel_argbfp64* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool SetVLine(pixel_argb16* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool SetVLine(pixel_argb8* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool SetVLine(double* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool SetVLine(uint8_t* data, int32_t y0, int32_t y1, int32_t x);

  virtual uint32_t GetWidth();    // public width (stored height when m_SwapXY)
  virtual uint32_t GetHeight();
  virtual uint16_t GetColordepth();  // bits per pixel
  virtual uint8_t GetColormodel();

  virtual const wchar_t* GetName();  // remembered file name (owned by the image) or null

  // Rebuilds the forward and inverse matrices from the transform members; true.
  virtual bool TransformSetup();

 protected:
  virtual uint64_t GetBitmapSize(uint32_t width, uint32_t height, uint8_t colormodel);

  // Line operations (8- or 16-bit lines chosen by the model, whichever form is called).
  virtual bool mirror(void* line, uint32_t count, uint8_t colormodel);
  virtual bool resample(uint16_t* dst, uint32_t dst_count, uint16_t* src, uint32_t src_count,
                        int8_t colormodel, uint8_t kernel, double param);
  virtual bool resample(uint8_t* dst, uint32_t dst_count, uint8_t* src, uint32_t src_count,
                        int8_t colormodel, uint8_t kernel, double param);
  virtual bool lowpass(uint16_t* dst, uint16_t* src, uint32_t count, double factor,
                       int8_t colormodel, uint8_t kernel, double param);
  virtual bool lowpass(uint8_t* dst, uint8_t* src, uint32_t count, double factor,
                       int8_t colormodel, uint8_t kernel, double param);

  // Storage layer, in stored coordinates; `order` set = records in b, g, r, a memory order.
  virtual bool ReadPixel(pixel_argbfp64& out, int32_t x, int32_t y, bool order);
  virtual bool ReadPixel(pixel_rggb12& out, int32_t x, int32_t y, bool order);
  virtual bool ReadPixel(pixel_argb16& out, int32_t x, int32_t y, bool order);
  virtual bool ReadPixel(pixel_argb8& out, int32_t x, int32_t y, bool order);
  virtual bool ReadPixel(double& out, int32_t x, int32_t y);
  virtual bool ReadPixel(uint8_t& out, int32_t x, int32_t y);
  virtual bool WritePixel(int32_t x, int32_t y, double a, double r, double g, double b, bool order);
  virtual bool WritePixel(const pixel_argbfp64& value, int32_t x, int32_t y, bool order);
  virtual bool WritePixel(const pixel_rggb12& value, int32_t x, int32_t y, bool order);
  virtual bool WritePixel(int32_t x, int32_t y, uint16_t a, uint16_t r, uint16_t g, uint16_t b,
                          bool order);
  virtual bool WritePixel(const pixel_argb16& value, int32_t x, int32_t y, bool order);
  virtual bool WritePixel(int32_t x, int32_t y, uint8_t a, uint8_t r, uint8_t g, uint8_t b,
                          bool order);
  virtual bool WritePixel(const pixel_argb8& value, int32_t x, int32_t y, bool order);
  virtual bool WritePixel(const double& value, int32_t x, int32_t y);
  virtual bool WritePixel(const uint8_t& value, int32_t x, int32_t y);
  virtual bool ReadHLine(pixel_argbfp64* data, int32_t x0, int32_t x1, int32_t y, bool order);
  virtual bool ReadHLine(pixel_rggb12* data, int32_t x0, int32_t x1, int32_t y, bool order);
  virtual bool ReadHLine(pixel_argb16* data, int32_t x0, int32_t x1, int32_t y, bool order);
  virtual bool ReadHLine(pixel_argb8* data, int32_t x0, int32_t x1, int32_t y, bool order);
  virtual bool ReadHLine(double* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool ReadHLine(uint8_t* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool ReadVLine(pixel_argbfp64* data, int32_t y0, int32_t y1, int32_t x, bool order);
  virtual bool ReadVLine(pixel_rggb12* data, int32_t y0, int32_t y1, int32_t x, bool order);
  virtual bool ReadVLine(pixel_argb16* data, int32_t y0, int32_t y1, int32_t x, bool order);
  virtual bool ReadVLine(pixel_argb8* data, int32_t y0, int32_t y1, int32_t x, bool order);
  virtual bool ReadVLine(double* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool ReadVLine(uint8_t* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool WriteHLine(pixel_argbfp64* data, int32_t x0, int32_t x1, int32_t y, bool order);
  virtual bool WriteHLine(pixel_rggb12* data, int32_t x0, int32_t x1, int32_t y, bool order);
  virtual bool WriteHLine(pixel_argb16* data, int32_t x0, int32_t x1, int32_t y, bool order);
  virtual bool WriteHLine(pixel_argb8* data, int32_t x0, int32_t x1, int32_t y, bool order);
  virtual bool WriteHLine(double* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool WriteHLine(uint8_t* data, int32_t x0, int32_t x1, int32_t y);
  virtual bool WriteVLine(pixel_argbfp64* data, int32_t y0, int32_t y1, int32_t x, bool order);
  virtual bool WriteVLine(pixel_rggb12* data, int32_t y0, int32_t y1, int32_t x, bool order);
  virtual bool WriteVLine(pixel_argb16* data, int32_t y0, int32_t y1, int32_t x, bool order);
  virtual bool WriteVLine(pixel_argb8* data, int32_t y0, int32_t y1, int32_t x, bool order);
  virtual bool WriteVLine(double* data, int32_t y0, int32_t y1, int32_t x);
  virtual bool WriteVLine(uint8_t* data, int32_t y0, int32_t y1, int32_t x);

  // Format readers and writers (file layer): each positions the open file itself and
  // returns false without pixels when the file is not of its format.
  virtual bool ReadRectTIFF(FILE* file, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
  virtual bool ReadTIFF(FILE* file);
  virtual bool PreReadTIFF(FILE* file);
  virtual bool WriteTIFF(FILE* file);
  virtual bool ReadEXR(FILE* file);
  virtual bool PreReadEXR(FILE* file);
  virtual bool WriteEXR(FILE* file);
  virtual bool ReadORF(FILE* file);
  virtual bool PreReadORF(FILE* file);
  virtual bool ReadRectJPEG(FILE* file, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
  virtual bool ReadJPEG(FILE* file);
  virtual bool PreReadJPEG(FILE* file);
  virtual bool WriteJPEG(FILE* file);

  virtual void CoordToPixel(double& x, double& y);
  virtual void PixelToCoord(double& x, double& y);

 public:
  // --- Non-virtual members -------------------------------------------------------------
  // Pixels or a remembered name, and a nonzero size and byte count.
  bool GetReady();
  bool IsColored();  // false for the bilevel and grey models
  void EnableCache(bool on);

  // Format keys "tif", "jpg", "tga", each ended by a zero, and one more zero.
  static const wchar_t* GetFileFormats();
  static const char* GetFileFormatDesc(const char* format);
  static const wchar_t* GetFileFormatDesc(const wchar_t* format);

 protected:
  static uint8_t FormatStringToID(const char* format);
  static uint8_t FormatStringToID(const wchar_t* format);
  // Reverses the byte order of each of `count` items of `size` bytes in place.
  static void* FlipByteOrder(void* data, uint32_t count, uint32_t size);

 private:
  // Shared by the row operations of the storage layer.
  template <class T>
  bool ReadHLineT(T* data, int32_t x0, int32_t x1, int32_t y, bool order);
  template <class T>
  bool WriteHLineT(T* data, int32_t x0, int32_t x1, int32_t y, bool order);
  template <class T>
  bool ReadPixelT(T& out, int32_t x, int32_t y, bool order);
  template <class T>
  bool WritePixelT(const T& value, int32_t x, int32_t y, bool order);
  template <class T>
  bool ReadVLineT(T* data, int32_t y0, int32_t y1, int32_t x, bool order);
  template <class T>
  bool WriteVLineT(T* data, int32_t y0, int32_t y1, int32_t x, bool order);
  template <class T>
  bool GetLineT(T* data, int32_t a0, int32_t a1, int32_t at, bool row);
  template <class T>
  bool SetLineT(T* data, int32_t a0, int32_t a1, int32_t at, bool row);
  bool LineToStored(bool row, int32_t& a0, int32_t& a1, int32_t& at);
  template <class T>
  T GetPixelT(int32_t x, int32_t y);
  template <class T>
  void SetPixelT(int32_t x, int32_t y, const T& value);
  template <class T>
  T SampleT(double x, double y);
  bool EnsurePixels();
  void TakeShape(const RasterImage& source);  // size, model, the four flags, transform values
  void PublicToStored(int32_t& x, int32_t& y);
  void InvalidateCacheRow(uint32_t row);
  void ClearCache();
  // The OpenEXR codec lives in a module of its own (RasterImageExr.so, loaded the first time a
  // file needs it): ReadEXR, PreReadEXR and WriteEXR call these there.
  friend struct rasterimage::ExrCodec;
  bool ReadExrFile(FILE* file);
  bool PreReadExrFile(FILE* file);
  bool WriteExrFile(FILE* file);
};

// Allocates and default-constructs one image; null when memory runs out.
extern "C" RASTERIMAGE_EXPORT RasterImage* new_RasterImage();
// Destroys an image made by new_RasterImage; null is ignored.
extern "C" RASTERIMAGE_EXPORT void delete_RasterImage(RasterImage* image);
