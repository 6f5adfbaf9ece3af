// Rectilinear (pinhole) lens model.
#include <cmath>

#include "OpticMath.h"
#include "OpticModelParts.h"

// Creates the four attribute objects this class owns, none of them holding lens data yet. The
// mapping methods return false until PrepareProjection has found enough values and set m_Ready.
Rectilinear::Rectilinear()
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

Rectilinear::~Rectilinear()
{
    delete m_pOwnFocalLength;
    delete m_pSensorSize;
    delete m_pFov;
    delete m_pCenter;
}

const char* Rectilinear::GetTypeName() { return "rectilinear"; }

bool Rectilinear::Save(void* writer)
{
    if (!writer)
        return false;
    // XML attributes can only be written while the start tag is open, so the attributes and the
    // focal length come before the child elements.
    const bool ok = SaveAttributes(writer);
    opticxml::WriteValue(writer, *m_pOwnFocalLength);
    SaveMesh(writer);
    opticxml::SaveLensChildren(writer, *m_pSensorSize, *m_pFov, *m_pCenter);
    return ok;
}

bool Rectilinear::Load(void* reader)
{
    if (!OpticModel::Load(reader))
        return false;
    // The focal length is an attribute of the start tag, so it has to be read before
    // LoadLensChildren moves the reader into the content.
    opticxml::ReadValue(reader, *m_pOwnFocalLength);
    opticxml::LoadLensChildren(reader, *m_pSensorSize, *m_pFov, *m_pCenter);
    // When the element gives no focal length of its own, the one held by the base class is used.
    // This must come before PrepareProjection, which looks only at the own value.
    if (!m_pOwnFocalLength->m_Set && m_pFocalLength->m_Set)
        m_pOwnFocalLength->Set(m_pFocalLength->m_Value);
    // False here means that neither focal length with sensor size nor fov was given; the values
    // that were read stay in the model.
    return PrepareProjection();
}

OpticModel* Rectilinear::operator=(OpticModel* source)
{
    // The cast gives null for a null source or another class, and SameKind then also demands an
    // equal type name and a different object. In each of these cases the model is left unchanged.
    auto* other = dynamic_cast<Rectilinear*>(source);
    if (!other || !optic::SameKind(this, source))
        return this;
    OpticModel::operator=(source);
    optic::CopyLensValues(*m_pOwnFocalLength, *m_pSensorSize, *m_pFov, *m_pCenter,
                          *other->m_pOwnFocalLength, *other->m_pSensorSize, *other->m_pFov,
                          *other->m_pCenter);
    // The scales and direction vectors are not copied by this class but worked out again from the
    // copied values.
    PrepareProjection();
    return this;
}

void Rectilinear::SetFocalLength(double focalLength)
{
    // The own and the base class focal length are changed together. 0, a negative number or NaN
    // fails the test and clears both.
    if (focalLength > 0.0) {
        m_pOwnFocalLength->Set(focalLength);
        m_pFocalLength->Set(focalLength);
    } else {
        m_pOwnFocalLength->Clear();
        m_pFocalLength->Clear();
    }
    PrepareProjection();
}

bool Rectilinear::SetSensorSize(double width, double height)
{
    // Both sizes must be positive, as one alone gives no usable scale. Otherwise the pair is
    // cleared and the projection falls back to the fov, if there is one.
    if (width > 0.0 && height > 0.0) {
        m_pSensorSize->m_Width.Set(width);
        m_pSensorSize->m_Height.Set(height);
        m_pSensorWidth->Set(width);
        m_pSensorHeight->Set(height);
    } else {
        m_pSensorSize->m_Width.Clear();
        m_pSensorSize->m_Height.Clear();
    }
    return PrepareProjection();
}

bool Rectilinear::SetCenter(double x, double y)
{
    if (x > 0.0 && y > 0.0) {
        m_pCenter->m_Values[0].Set(x);
        m_pCenter->m_Values[1].Set(y);
    } else {
        // Clearing brings back the default centre of 0.5, 0.5 in PrepareProjection.
        m_pCenter->Clear();
    }
    return PrepareProjection();
}

bool Rectilinear::PrepareProjection()
{
    // Reset first, so that a failed preparation makes the mappings refuse instead of using vectors
    // from earlier values.
    m_Ready = false;
    // Lengths and angles of 0 or less count as not given: operator= copies unset values as
    // 0, and such a copy must map as its source does.
    if (m_pOwnFocalLength->IsPositive() && m_pSensorSize->BothPositive()) {
        // The scales are the image's width and height at distance 1. A sensor of 6.4 by 4.8 with
        // focal length 8 gives 0.8 and 0.6. This pair takes precedence over the fov.
        m_ScaleX = m_pSensorSize->m_Width.m_Value / m_pOwnFocalLength->m_Value;
        m_ScaleY = m_pSensorSize->m_Height.m_Value / m_pOwnFocalLength->m_Value;
    } else if (m_pFov->BothPositive()) {
        // Dividing by 360 halves the angle and turns degrees into radians in one step: a fov of 90
        // gives 2 * tan(45 degrees) = 2.
        m_ScaleX = 2.0 * std::tan(m_pFov->m_Width.m_Value * optic::kPi / 360.0);
        m_ScaleY = 2.0 * std::tan(m_pFov->m_Height.m_Value * optic::kPi / 360.0);
    } else {
        return false;
    }

    // A centre at or left of / above the image corner is no centre (as SetCenter rules).
    double cx = 0.5, cy = 0.5;
    if (m_pCenter->PairSet() && m_pCenter->m_Values[0].m_Value > 0.0 &&
        m_pCenter->m_Values[1].m_Value > 0.0) {
        cx = m_pCenter->m_Values[0].m_Value;
        cy = m_pCenter->m_Values[1].m_Value;
    }

    const double ct = m_TiltCos;
    const double st = m_TiltSin;
    // m_Base is the direction of image point (0, 0), and the two vectors are the change over the
    // full width and height. With scales 0.8 and 0.6, no tilt and centre 0.5, 0.5, the base is (1,
    // -0.4, 0.3), and the image centre gives (1, 0, 0). Tilt is folded in here, so a new tilt
    // counts only after this method has run again; pan is applied later, by the mappings.
    m_Base[0] = ct - m_ScaleY * cy * st;
    m_Base[1] = -m_ScaleX * cx;
    m_Base[2] = st + m_ScaleY * cy * ct;
    m_XVec[0] = 0.0;
    m_XVec[1] = m_ScaleX;
    m_XVec[2] = 0.0;
    m_YVec[0] = m_ScaleY * st;
    m_YVec[1] = 0.0;
    m_YVec[2] = -m_ScaleY * ct;
    m_CenterX = cx;
    m_CenterY = cy;
    m_Ready = true;
    return true;
}

bool Rectilinear::ImageToDirection(double x, double y, double& dx, double& dy, double& dz)
{
    if (!m_Ready)
        return false;
    // x and y are passed by value, so correcting them here does not touch the caller's variables.
    ApplyCorrections(x, y);
    double d[3];
    for (int i = 0; i < 3; ++i)
        d[i] = m_Base[i] + x * m_XVec[i] + y * m_YVec[i];
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (n == 0.0)
        return false;
    for (double& c : d)
        c /= n;
    // The vectors hold only the tilt, so pan follows as a turn about the vertical axis.
    if (m_pPan->m_Set)
        optic::TurnAboutZ(d, m_PanCos, m_PanSin);
    dx = d[0];
    dy = d[1];
    dz = d[2];
    return true;
}

bool Rectilinear::ImageToAngles(double x, double y, double& pan, double& tilt)
{
    if (!m_Ready)
        return false;
    double d[3];
    for (int i = 0; i < 3; ++i)
        d[i] = m_Base[i] + x * m_XVec[i] + y * m_YVec[i];
    // Straight up or down has no horizontal part, so the model's pan is not added.
    if (d[0] == 0.0 && d[1] == 0.0) {
        optic::DirectionAngles(d[0], d[1], d[2], 1.0, pan, tilt);
    } else {
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (n <= 0.0)
            return false;
        optic::DirectionAngles(d[0], d[1], d[2], n, pan, tilt);
        if (m_pPan->m_Set)
            pan += m_pPan->m_Value;
    }
    // The angles are filled in for points outside the image too; the result tells whether the
    // point lies within 0 to 1 on both axes.
    return x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0;
}

bool Rectilinear::DirectionToImage(double dx, double dy, double dz, double& x, double& y)
{
    if (!m_Ready)
        return false;
    double e[3];
    // Brings the direction into camera axes: e[0] points forward, e[1] towards growing x and e[2]
    // up, against growing y.
    InverseRotate(dx, dy, dz, e);
    // Behind the camera, or perpendicular to the view (no image point).
    if (!(e[0] > 0.0))
        return false;
    // Dividing by the forward part projects onto the plane at distance 1. With scale 0.8 and
    // centre 0.5, e = (1, 0.2, 0) gives ix = 0.2 / 0.8 + 0.5 = 0.75.
    double ix = e[1] / (m_ScaleX * e[0]) + m_CenterX;
    double iy = m_CenterY - e[2] / (m_ScaleY * e[0]);
    // Half an image of margin is allowed on each side, because undoing the corrections can still
    // move a point into the image. Points further out, and NaN, return with x and y untouched.
    if (!(ix >= -0.5 && ix <= 1.5 && iy >= -0.5 && iy <= 1.5))
        return false;
    const bool undone = UndoCorrections(ix, iy);
    x = ix;
    y = iy;
    // x and y have been written by now even when the result is false, so a caller can see where a
    // point just outside the image landed.
    return undone && ix >= 0.0 && ix <= 1.0 && iy >= 0.0 && iy <= 1.0;
}

bool Rectilinear::AnglesToImage(double pan, double tilt, double& x, double& y)
{
    double d[3];
    // Only the form of the input differs; the limits and results are those of DirectionToImage.
    optic::PanTiltDirection(pan, tilt, d);
    return DirectionToImage(d[0], d[1], d[2], x, y);
}
