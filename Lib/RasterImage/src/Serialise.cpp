// An image in a memory block (by name when it came from a file), and images that share
// the pixel bytes of another.
#include <algorithm>
#include <new>
#include <vector>

#include "ImageInternals.h"

using namespace rasterimage;

uint64_t RasterImage::Save(MemBlockDesc& out) {
  // The sequence and types of these fields are the format: Restore reads them back in the same
  // order, so a change here needs the same change there.
  out.Add(m_Width);
  out.Add(m_Height);
  out.Add(uint8_t(m_Colormodel));
  // A named image is stored as marker 0xFF and its name, without pixels; the marker 0 announces a
  // byte count and the pixels themselves.
  if (m_Name) {
    out.Add(uint8_t(0xFF));
    out.Add(static_cast<const wchar_t*>(m_Name));
  } else {
    out.Add(uint8_t(0));
    // The count tells what follows: an image's bytes, or fewer when its block holds fewer
    // (an image left without pixels by a failed read); Restore refuses such a record.
    const int64_t n = static_cast<int64_t>(BitmapBytes(m_Width, m_Height, m_Colormodel));
    const int64_t have = std::max<int64_t>(std::min<int64_t>(m_Pixels.m_Size, n), 0);
    out.Add(have);
    if (have > 0) out.AddPart(m_Pixels, 0, have);
  }
  out.Add(uint8_t(m_MirrorX ? 0xFF : 0));
  out.Add(uint8_t(m_MirrorY ? 0xFF : 0));
  out.Add(uint8_t(m_SwapXY ? 0xFF : 0));
  out.Add(uint8_t(m_OrderBGR ? 0xFF : 0));
  // Nine doubles, which Restore reads in this same order.
  for (double v : {m_OffsetX, m_OffsetY, m_PreScaleX, m_PreScaleY, m_PostScaleX, m_PostScaleY,
                   m_CrossX, m_CrossY, m_Angle})
    out.Add(v);
  return m_Lut.Save(out) ? RasterImageResult::Ok : RasterImageResult::NoFormat;
}

uint64_t RasterImage::Restore(MemBlockDesc& in, int64_t& position) {
  // The old content goes first, so it is lost even if the record turns out to be unusable.
  Empty();
  const uint32_t width = in.Read(position, uint32_t(0));
  const uint32_t height = in.Read(position, uint32_t(0));
  const uint8_t model = in.Read(position, uint8_t(0));
  m_Width = width;
  m_Height = height;
  m_Colormodel = model;
  // Save writes only 0xFF or 0 here, so the default 0x80 stands for a record that ends before its
  // marker.
  const uint8_t marker = in.Read(position, uint8_t(0x80));
  if (marker == 0x80) return RasterImageResult::NoFormat;
  if (marker == 0xFF) {
    wchar_t name[512];
    in.Read(position, name, 512);
    m_Name = DupName(name);
  } else {
    const uint64_t expected = BitmapBytes(width, height, model);
    const int64_t n = in.Read(position, static_cast<int64_t>(expected));
    // The count comes from outside: it must match the image and lie inside the block.
    if (n < 0 || static_cast<uint64_t>(n) != expected || n > in.m_Size - position) {
      // Size and model are cleared together, so the refused image does not claim pixels it lacks.
      m_Width = m_Height = 0;
      m_Colormodel = 0;
      return RasterImageResult::NoFormat;
    }
    // A byte count that fits 32 bits is read in one call. A larger one is copied through a buffer
    // of 1 << 24 bytes, since each step is a 32-bit count.
    if (n <= int64_t(UINT32_MAX)) {
      if (n > 0) in.Read(m_Pixels, position, static_cast<uint32_t>(n));
    } else if (m_Pixels.Create(n, true)) {
      std::vector<uint8_t> chunk;
      try {
        chunk.resize(1 << 24);
      } catch (const std::bad_alloc&) {
        m_Pixels.Delete();
        m_Width = m_Height = 0;
        m_Colormodel = 0;
        return RasterImageResult::NoFormat;
      }
      for (int64_t done = 0; done < n;) {
        const uint32_t step = static_cast<uint32_t>(std::min<int64_t>(n - done, chunk.size()));
        in.Read(chunk.data(), position + done, step);
        m_Pixels.Write(chunk.data(), done, step);
        done += step;
      }
    }
    // The chunk reads are given a temporary offset, so position is moved past the pixels here,
    // once for both branches.
    position += n;
  }
  // Any nonzero byte counts as set, not only the 0xFF that Save writes.
  m_MirrorX = in.Read(position, uint8_t(0)) != 0;
  m_MirrorY = in.Read(position, uint8_t(0)) != 0;
  m_SwapXY = in.Read(position, uint8_t(0)) != 0;
  m_OrderBGR = in.Read(position, uint8_t(0)) != 0;
  m_OffsetX = in.Read(position, 0.0);
  m_OffsetY = in.Read(position, 0.0);
  // The scales default to 1 and the offsets to 0, so missing values leave coordinates unscaled and
  // unshifted.
  m_PreScaleX = in.Read(position, 1.0);
  m_PreScaleY = in.Read(position, 1.0);
  m_PostScaleX = in.Read(position, 1.0);
  m_PostScaleY = in.Read(position, 1.0);
  m_CrossX = in.Read(position, 0.0);
  m_CrossY = in.Read(position, 0.0);
  m_Angle = in.Read(position, 0.0);
  // This has to wait until all nine values above are in place.
  TransformSetup();
  return m_Lut.Restore(in, position) ? RasterImageResult::Ok : RasterImageResult::NoFormat;
}

uint64_t RasterImage::PointerDuplicate(RasterImage* target) {
  // Passing this image itself must stop here, because the Empty below would wipe the source; both
  // cases report Ok.
  if (!target || target == this) return RasterImageResult::Ok;
  target->Empty();
  m_Pixels.PointerDuplicate(&target->m_Pixels);
  target->TakeShape(*this);
  // The transform is copied as it stands instead of being set up again in the target.
  std::copy(m_Forward, m_Forward + 6, target->m_Forward);
  std::copy(m_Inverse, m_Inverse + 6, target->m_Inverse);
  target->m_TransformActive = m_TransformActive;
  target->m_SwapThreshold = m_SwapThreshold;
  target->m_Lut = m_Lut;
  // The target gets a name string of its own, while the pixel block is shared.
  target->m_Name = DupName(m_Name);
  // Abort flag, busy count and progress describe work under way on one image, so the target starts
  // with fresh ones.
  target->m_Abort = false;
  target->m_Busy = 0;
  target->m_Progress = 0;
  return RasterImageResult::Ok;
}
