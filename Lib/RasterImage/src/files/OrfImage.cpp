// ORF raw files of an image: header-only read and whole read. The decoder writes straight
// into the pixel block, which therefore stays in memory.
#include "FileSupport.h"
#include "ImageInternals.h"
#include "OrfDecoder.h"

using namespace rasterimage;

namespace {

void TakeRawInfo(RasterImageRawInfo& info, const CRaw_ORF& orf) {
  info.ExposureTimeNum = orf.m_ExposureNum;
  info.ExposureTimeDen = orf.m_ExposureDen;
  info.FNumberNum = orf.m_FNumberNum;
  info.FNumberDen = orf.m_FNumberDen;
  info.ISOSpeed = orf.m_Iso;
}

}  // namespace

bool RasterImage::PreReadORF(FILE* file) {
  BusyScope busy(m_Busy);
  CRaw_ORF orf(&m_Progress);
  if (!orf.ReadHeader(file)) return false;
  m_Colormodel = Colormodel::RGB16;
  m_Width = orf.m_Width;
  m_Height = orf.m_Height;
  TakeRawInfo(m_RawInfo, orf);
  return true;
}

bool RasterImage::ReadORF(FILE* file) {
  if (m_Abort) return false;
  BusyScope busy(m_Busy);
  CRaw_ORF orf(&m_Progress);
  if (!orf.ReadHeader(file)) return false;

  const uint64_t size = BitmapBytes(orf.m_Width, orf.m_Height, Colormodel::RGB16);
  m_Pixels.UnSwap();
  if (!m_Pixels.Create(static_cast<int64_t>(size), true) || m_Pixels.IsSwapped()) {
    m_Pixels.Delete();
    return false;
  }
  m_Colormodel = Colormodel::RGB16;
  m_Width = orf.m_Width;
  m_Height = orf.m_Height;
  TakeRawInfo(m_RawInfo, orf);

  bool decoded = false;
  if (m_Pixels.EnterAccess()) {
    decoded = orf.Decode(file, reinterpret_cast<uint16_t*>(m_Pixels.m_pData),
                         static_cast<uint64_t>(m_Pixels.m_Size));
    m_Pixels.LeaveAccess();
  }
  if (!decoded) {
    // No undecoded block is handed out as a picture.
    m_Pixels.Delete();
    m_Width = m_Height = 0;
    m_Colormodel = 0;
    m_RawInfo = RasterImageRawInfo{};
    return false;
  }
  return true;
}
