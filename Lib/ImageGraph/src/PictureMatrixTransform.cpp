// The polynomial angle model of one camera image.
#include "ImageGraph/PictureMatrixTransform.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr uint32_t kGrade = 10;

// A zero of p in [from, to]; -1 when there is none.
double Zero(const duduvur::binom& p, double from, double to, double step, double precision) {
  return p.find_zero(from, to, step, precision);
}

}  // namespace

PlaneToSphere_Batch::PlaneToSphere_Batch()
    : image(nullptr), direction(0, 0, 0), rotate1(0), rotate2(0), rotate3(0), hfov(0), vfov(0), lens(nullptr) {}

// A focal value of 0 stands for no model. Angles are in radians; both polynomials turn an angle
// into a distance in the image.
PictureMatrixTransform::PictureMatrixTransform()
    : m_LastHAngle(0), m_LastVAngle(0), m_HMin(0), m_HMax(0), m_VMin(0), m_VMax(0), m_Focal(0) {}

PictureMatrixTransform::PictureMatrixTransform(const PictureMatrixTransform& other) = default;

PictureMatrixTransform& PictureMatrixTransform::operator=(const PictureMatrixTransform& other) {
  // Without this test, Reset would empty the source as well. The last angles are not assigned,
  // whereas the copy constructor takes them over.
  if (this == &other) return *this;
  Reset();
  m_Focal = other.m_Focal;
  m_HMin = other.m_HMin;
  m_HMax = other.m_HMax;
  m_VMin = other.m_VMin;
  m_VMax = other.m_VMax;
  m_HPoly.copy(other.m_HPoly);
  m_VPoly.copy(other.m_VPoly);
  return *this;
}

PictureMatrixTransform::~PictureMatrixTransform() {
  m_HPoly.empty();
  m_VPoly.empty();
}

// The four limits and the last angles keep their values.
void PictureMatrixTransform::Reset() {
  m_HPoly.empty();
  m_VPoly.empty();
  m_Focal = 0;
}

// Turns the length of the point into an angle, and the polynomial's value at that angle into the
// new length. With a focal value of 1000, a length of 1000 gives atan(1), about 0.785. The result
// is set even when the return value says that the angle is outside m_HMin to m_HMax. Without
// polynomials the point passes through unchanged.
bool PictureMatrixTransform::Get(duduvur::vector& point, duduvur::vector& result) {
  // A copy, so that point and result may be the same object.
  const duduvur::vector in = point;
  double a;
  if (m_HPoly.getcofcnt() < m_VPoly.getcofcnt()) {
    a = std::atan(in.lenld() / m_Focal);
    m_LastVAngle = a;
    result = in.resize(m_VPoly.func(a));
  } else if (m_HPoly.getcofcnt() > 0) {
    a = std::atan(in.lenld() / m_Focal);
    m_LastHAngle = a;
    result = in.resize(m_HPoly.func(a));
  } else {
    m_LastHAngle = 0;
    result = in;
    return true;
  }
  return a >= m_HMin && a <= m_HMax;
}

// The opening angle of a span centred on the axis: 2000 pixels at a focal value of 1000 give 2 *
// atan(1), about 1.571. Without a model it is -1.
double PictureMatrixTransform::GetHAngle(uint32_t pixels) {
  if (m_Focal == 0) return -1;
  return 2 * std::atan(0.5 * pixels / m_Focal);
}

double PictureMatrixTransform::GetVAngle(uint32_t pixels) { return GetHAngle(pixels); }

// Each angle array must have as many entries as its samples; a null array counts as no samples.
// The horizontal samples are fitted twice: first as angle over position, to read the angles at the
// image edges, then turned round as position over angle for m_HPoly.
void PictureMatrixTransform::Create(duduvur::vectormat& hSamples, double* hAngles, duduvur::vectormat& vSamples,
                                    double* vAngles, uint32_t width) {
  Reset();
  duduvur::vectormat h;
  for (uint32_t i = 0; i < hSamples.count && hAngles; ++i) h.add(duduvur::vector(hSamples.items[i].x, hAngles[i]));
  duduvur::binom f;
  f.create(h.items, h.count, kGrade);
  m_HMin = f.func(-0.5 * width);
  m_HMax = f.func(0.5 * width);
  const double q = static_cast<double>(width / 4);
  // The mean of half the width over the tangent of each edge angle. With a width of 4000 and
  // limits of -pi/4 and pi/4, q is 1000 and the sum 2000.
  m_Focal = q / std::tan(m_HMax) - q / std::tan(m_HMin);
  h.flip();
  h.sort();
  m_HPoly.createtan(h.items, h.count, kGrade);
  duduvur::vectormat v;
  for (uint32_t i = 0; i < vSamples.count && vAngles; ++i) v.add(duduvur::vector(vAngles[i], vSamples.items[i].y));
  m_VPoly.createtan(v.items, v.count, kGrade);
  duduvur::binom d;
  m_VPoly.func_1(d);
  // The vertical limits lie where the derivative is zero, so where the polynomial turns back.
  m_VMin = Zero(d, -kPi / 2, 0, kPi / 10, 1e-5);
  m_VMax = Zero(d, 0, kPi / 2, kPi / 10, 1e-5);
  if (m_VMax == 0) m_VMax = kPi / 2;
}

// Writes five doubles, then for each polynomial a 4-byte count and its coefficients. With 3 and 2
// coefficients that is 40 + 4 + 24 + 4 + 16 = 88 bytes. Restore depends on this order.
MemBlockDesc PictureMatrixTransform::Dump() {
  MemBlockDesc block;
  block.Add(m_Focal);
  block.Add(m_HMin);
  block.Add(m_HMax);
  block.Add(m_VMin);
  block.Add(m_VMax);
  for (const duduvur::binom* p : {&m_HPoly, &m_VPoly}) {
    block.Add(p->getcofcnt());
    for (uint32_t i = 0; i < p->getcofcnt(); ++i) block.Add(p->get(i));
  }
  return block;
}

bool PictureMatrixTransform::Restore(MemBlockDesc& block) {
  // Check the counts against the block before anything changes.
  const int64_t size = block.m_Size;
  int64_t pos = 40;
  const uint32_t nH = block.Read(pos, uint32_t{0});
  // Dividing the remaining size instead of multiplying the count avoids overflow. For 88 bytes up
  // to 5 coefficients pass here, and the second count is then held against what is left.
  if (size < 44 || (size - 44) / 8 < nH) return false;
  pos = 44 + 8 * int64_t{nH};
  if (size < pos + 4) return false;
  const uint32_t nV = block.Read(pos, uint32_t{0});
  if ((size - pos) / 8 < nV) return false;

  Reset();
  pos = 0;
  m_Focal = block.Read(pos, 0.0);
  m_HMin = block.Read(pos, 0.0);
  m_HMax = block.Read(pos, 0.0);
  m_VMin = block.Read(pos, 0.0);
  m_VMax = block.Read(pos, 0.0);
  for (duduvur::binom* p : {&m_HPoly, &m_VPoly}) {
    const uint32_t n = block.Read(pos, uint32_t{0});
    // A failure here comes after Reset, so the former model is already gone.
    if (!p->create(n)) return false;
    for (uint32_t i = 0; i < n; ++i) p->set(i, block.Read(pos, 0.0));
  }
  // A stored limit of 0 counts as unset and is replaced.
  if (m_HMin == 0) m_HMin = -kPi / 2;
  if (m_HMax == 0) m_HMax = kPi / 2;
  duduvur::binom d;
  m_VPoly.func_1(d);
  if (m_VMin == 0) m_VMin = Zero(d, -kPi / 2, 0, kPi / 10, 1e-5);
  if (m_VMax == 0) m_VMax = Zero(d, 0, kPi / 2, kPi / 10, 1e-5);
  if (m_VMax == 0) m_VMax = kPi / 2;
  return true;
}

// Replaces all four limits and returns true even if one is not found; that limit is then -1.
bool PictureMatrixTransform::FindBorders(int32_t width, int32_t height) {
  // One limit: the zero of the derivative, or, when there is none or it maps outside the
  // image, the zero of the polynomial shifted by half the image size (first one way, then
  // the other).
  auto limit = [](duduvur::binom& poly, int32_t size, bool lower, double& out, double shiftedPrecision) {
    duduvur::binom d;
    poly.func_1(d);
    const double from = lower ? -kPi / 2 : 0, to = lower ? 0 : kPi / 2;
    double z = -1.0;
    bool found = d.find_zero(from, to, kPi / 100, 1e-5, z);
    out = found ? z : -1.0;
    if (size == 0 || poly.getcofcnt() == 0) return;
    const double v = poly.func(out);
    if (found && v >= -0.5 * size && v <= 0.5 * size) return;
    const double half = size / 2;
    // Shifting turns the search for an image edge into a search for a zero: for a size of 1000 the
    // polynomial is moved by 500 one way and, if that finds nothing, by 500 the other.
    for (double shift : {lower ? half : -half, lower ? -half : half}) {
      duduvur::binom shifted(poly);
      shifted.shift_v(shift);
      z = -1.0;
      found = shifted.find_zero(from, to, kPi / 100, shiftedPrecision, z);
      out = found ? z : -1.0;
      if (found) return;
    }
  };
  limit(m_HPoly, width, true, m_HMin, 1e-6);
  limit(m_HPoly, width, false, m_HMax, 1e-5);
  limit(m_VPoly, height, true, m_VMin, 1e-6);
  limit(m_VPoly, height, false, m_VMax, 1e-5);
  return true;
}
