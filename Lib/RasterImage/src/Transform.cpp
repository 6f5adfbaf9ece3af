// The affine coordinate transform: matrices and the mapping between real coordinates and
// pixel positions.
#include <cmath>

#include "ImageInternals.h"

// Derives both matrices from the angle, scales and offsets, so it has to run again after any of
// these change, before points are mapped. Scales divide: with angle 0, m_PreScaleX 2, the other
// scales 1 and m_OffsetX 10, x = 6 maps to pixel 13.
bool RasterImage::TransformSetup() {
  const double c = std::cos(m_Angle), s = std::sin(m_Angle);
  m_Forward[0] = c / (m_PreScaleX * m_PostScaleX);
  m_Forward[1] = -s / (m_PreScaleY * m_PostScaleX);
  m_Forward[2] = m_OffsetX;
  m_Forward[3] = s / (m_PreScaleX * m_PostScaleY);
  m_Forward[4] = c / (m_PreScaleY * m_PostScaleY);
  m_Forward[5] = m_OffsetY;
  const double d = m_Forward[0] * m_Forward[4] - m_Forward[1] * m_Forward[3];
  m_Inverse[0] = m_Forward[4] / d;
  m_Inverse[1] = -m_Forward[1] / d;
  // Plain negated offsets suffice because PixelToCoord adds them before it multiplies: 13 - 10 =
  // 3, then 3 * 2 = 6.
  m_Inverse[2] = -m_OffsetX;
  m_Inverse[3] = -m_Forward[3] / d;
  m_Inverse[4] = m_Forward[0] / d;
  m_Inverse[5] = -m_OffsetY;
  // A NaN fails every comparison and so leaves the transform active.
  const bool identity = m_PreScaleX == 1.0 && m_PreScaleY == 1.0 && m_PostScaleX == 1.0 &&
                        m_PostScaleY == 1.0 && m_CrossX == 0.0 && m_CrossY == 0.0 && m_Angle == 0.0;
  // Offsets play no part in this choice, since CoordToPixel adds them on its inactive path too.
  m_TransformActive = identity ? 0 : 1;
  return true;
}

void RasterImage::CoordToPixel(double& x, double& y) {
  if (m_TransformActive) {
    const double u = m_Forward[0] * x + m_Forward[1] * y;
    const double v = m_Forward[3] * x + m_Forward[4] * y;
    // The cross terms scale each axis by the other's position before the offset: m_CrossX 0.01, u
    // 100 and v 50 give 150.
    x = (m_CrossX * v + 1.0) * u + m_Forward[2];
    y = (m_CrossY * u + 1.0) * v + m_Forward[5];
  } else {
    x += m_OffsetX;
    y += m_OffsetY;
  }
}

void RasterImage::PixelToCoord(double& x, double& y) {
  const double px = x + m_Inverse[2], py = y + m_Inverse[5];
  x = m_Inverse[0] * px + m_Inverse[1] * py;
  y = m_Inverse[3] * px + m_Inverse[4] * py;
}
