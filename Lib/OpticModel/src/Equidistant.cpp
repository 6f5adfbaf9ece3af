// Equidistant (fisheye) lens model.
#include <cmath>

#include "OpticMath.h"
#include "OpticModelParts.h"

Equidistant::Equidistant()
    : m_pOwnFocalLength(new NamedValue("focal_length")),
      m_pSensorSize(new SizeElement("sensor_size")),
      m_pFov(new SizeElement("fov")),
      m_pCenter(new ValueElement("center", 2)),
      m_Base{0.0, 0.0, 0.0},
      m_XVec{0.0, 0.0, 0.0},
      m_YVec{0.0, 0.0, 0.0},
      m_ScaleX(0.0),
      m_ScaleY(0.0),
      m_CenterX(0.5),
      m_CenterY(0.5),
      m_Ready(false)
{
}

Equidistant::~Equidistant()
{
    delete m_pOwnFocalLength;
    delete m_pSensorSize;
    delete m_pFov;
    delete m_pCenter;
}

const char* Equidistant::GetTypeName() { return "equidistant"; }

bool Equidistant::Save(void* writer)
{
    if (!writer)
        return false;
    const bool ok = SaveAttributes(writer);
    // libxml2's writer takes attributes only while the start tag is open, so the focal length must
    // go out before SaveMesh begins the child elements.
    opticxml::WriteValue(writer, *m_pOwnFocalLength);
    SaveMesh(writer);
    opticxml::SaveLensChildren(writer, *m_pSensorSize, *m_pFov, *m_pCenter);
    return ok;
}

bool Equidistant::Load(void* reader)
{
    if (!OpticModel::Load(reader))
        return false;
    // The base Load has already refreshed m_TiltCos and m_TiltSin, which PrepareProjection reads.
    // The lens values must also be in place before that call, whose result tells whether they are
    // enough to map points.
    opticxml::ReadValue(reader, *m_pOwnFocalLength);
    opticxml::LoadLensChildren(reader, *m_pSensorSize, *m_pFov, *m_pCenter);
    return PrepareProjection();
}

OpticModel* Equidistant::operator=(OpticModel* source)
{
    auto* other = dynamic_cast<Equidistant*>(source);
    if (!other || !optic::SameKind(this, source))
        return this;
    OpticModel::operator=(source);
    optic::CopyLensValues(*m_pOwnFocalLength, *m_pSensorSize, *m_pFov, *m_pCenter,
                          *other->m_pOwnFocalLength, *other->m_pSensorSize, *other->m_pFov,
                          *other->m_pCenter);
    PrepareProjection();
    return this;
}

bool Equidistant::PrepareProjection()
{
    m_Ready = false;
    // Lengths and angles of 0 or less count as not given (see Rectilinear).
    if (m_pOwnFocalLength->IsPositive() && m_pSensorSize->BothPositive()) {
        // Both branches give radians across the full image: width 36 with focal length 18 gives
        // 2.0, a field of view of 180 gives pi. If both sources are present the lengths win, but
        // the field of view still limits ImageToDirection.
        m_ScaleX = m_pSensorSize->m_Width.m_Value / m_pOwnFocalLength->m_Value;
        m_ScaleY = m_pSensorSize->m_Height.m_Value / m_pOwnFocalLength->m_Value;
    } else if (m_pFov->BothPositive()) {
        m_ScaleX = m_pFov->m_Width.m_Value * optic::kPi / 180.0;
        m_ScaleY = m_pFov->m_Height.m_Value * optic::kPi / 180.0;
    } else {
        return false;
    }

    m_CenterX = 0.5;
    m_CenterY = 0.5;
    if (m_pCenter->PairSet()) {
        // The stored pair is an offset from the image middle: 0.1 puts the centre at 0.6.
        m_CenterX += m_pCenter->m_Values[0].m_Value;
        m_CenterY += m_pCenter->m_Values[1].m_Value;
    }

    const double ct = m_TiltCos;
    const double st = m_TiltSin;
    // The optical axis, image right and image down as perpendicular unit vectors, with tilt
    // applied but not pan. At tilt 0 they are (1, 0, 0), (0, 1, 0) and (0, 0, -1).
    m_Base[0] = ct;
    m_Base[1] = 0.0;
    m_Base[2] = st;
    m_XVec[0] = 0.0;
    m_XVec[1] = 1.0;
    m_XVec[2] = 0.0;
    m_YVec[0] = st;
    m_YVec[1] = 0.0;
    m_YVec[2] = -ct;
    m_Ready = true;
    return true;
}

bool Equidistant::ImageToDirection(double x, double y, double& dx, double& dy, double& dz)
{
    if (!m_Ready)
        return false;
    ApplyCorrections(x, y);
    const double u = (x - m_CenterX) * m_ScaleX;
    const double v = (y - m_CenterY) * m_ScaleY;
    // In this projection the scaled distance from the centre is itself the angle from the axis, in
    // radians. At exactly 0 there is no direction to normalise, so the axis is used and 0 / 0 is
    // avoided.
    const double r = std::sqrt(u * u + v * v);
    double d[3];
    if (r == 0.0) {
        for (int i = 0; i < 3; ++i)
            d[i] = m_Base[i];
    } else {
        const double un = u / r;
        const double vn = v / r;
        if (m_pFov->BothPositive()) {
            const double fw = m_pFov->m_Width.m_Value;
            const double fh = m_pFov->m_Height.m_Value;
            // Half the field of view along this image direction, in degrees. For 180 x 120 it is
            // 90 sideways, 60 vertically and about 76.5 where un and vn are equal.
            const double limit = std::sqrt((fh * vn / 2.0) * (fh * vn / 2.0) +
                                           (fw * un / 2.0) * (fw * un / 2.0));
            if (r * optic::kRadToDeg > limit)
                return false;
        }
        const double cr = std::cos(r);
        const double sr = std::sin(r);
        for (int i = 0; i < 3; ++i)
            d[i] = m_Base[i] * cr + (m_XVec[i] * un + m_YVec[i] * vn) * sr;
    }
    if (m_pPan->m_Set)
        optic::TurnAboutZ(d, m_PanCos, m_PanSin);
    dx = d[0];
    dy = d[1];
    dz = d[2];
    return true;
}

bool Equidistant::ImageToAngles(double x, double y, double& pan, double& tilt)
{
    double d[3];
    if (!ImageToDirection(x, y, d[0], d[1], d[2]))
        return false;
    optic::DirectionAngles(d[0], d[1], d[2], 1.0, pan, tilt);
    return true;
}

bool Equidistant::DirectionToImage(double dx, double dy, double dz, double& x, double& y)
{
    if (!m_Ready)
        return false;
    double e[3];
    InverseRotate(dx, dy, dz, e);
    // The first camera component is the cosine of the angle to the axis, so the input must have
    // unit length.
    const double theta = optic::ClampedAcos(e[0]);
    double ix = m_CenterX;
    double iy = m_CenterY;
    if (theta != 0.0) {
        const double s = std::sin(theta);
        // Dividing by the sine leaves a unit direction in the image plane, which theta then
        // stretches. With e = (0, 1, 0) and a scale of pi, x is 0.5 + (pi / 2) / pi = 1.0, the
        // right edge.
        ix = m_CenterX + theta * e[1] / (s * m_ScaleX);
        iy = m_CenterY - theta * e[2] / (s * m_ScaleY);
    }
    const bool undone = UndoCorrections(ix, iy);
    x = ix;
    y = iy;
    return undone;
}

bool Equidistant::AnglesToImage(double pan, double tilt, double& x, double& y)
{
    double d[3];
    optic::PanTiltDirection(pan, tilt, d);
    return DirectionToImage(d[0], d[1], d[2], x, y);
}
