// The lens model base: attributes with set flags, derived state, rotation, correction steps
// and the 5 x 5 correction mesh.
#include "OpticModel/OpticModel.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

#include "OpticMath.h"
#include "OpticModelParts.h"
#include "Platform/Text.h"

// ---- attribute objects ----

OpticModel::NamedValue::NamedValue(const char* name) : m_Value(0.0), m_Set(false)
{
    // A name longer than the buffer is cut off, and the result still ends in a zero byte.
    std::snprintf(m_Name, sizeof(m_Name), "%s", name);
}

void OpticModel::NamedText::Clear()
{
    m_Narrow.clear();
    m_Wide.clear();
    m_Set = false;
}

void OpticModel::NamedText::SetUtf8(const char* text)
{
    // Clearing first means a null text leaves the object unset, while an empty string leaves it
    // set with empty text. The description getters keep that difference: nullptr against "".
    Clear();
    if (!text)
        return;
    m_Wide = platform::Utf8ToWide(text);
    // Bad UTF-8 sequences became U+FFFD in the wide copy; the narrow copy follows it so that
    // both hold the same text and a saved file stays well-formed.
    m_Narrow = platform::IsValidUtf8(text) ? std::string(text) : platform::WideToUtf8(m_Wide);
    m_Set = true;
}

void OpticModel::NamedText::SetWide(const wchar_t* text)
{
    Clear();
    if (!text)
        return;
    m_Narrow = platform::WideToUtf8(text);
    // Converted back from the narrow copy instead of taken from the argument, so that both members
    // hold the same text.
    m_Wide = platform::Utf8ToWide(m_Narrow);
    m_Set = true;
}

OpticModel::ValueElement::ValueElement(const char* elementName, int count)
{
    std::snprintf(m_Name, sizeof(m_Name), "%s", elementName);
    m_Values.reserve(count);
    for (int k = 0; k < count; ++k) {
        char name[16];
        // The values are named v0, v1 and so on. ReadNodeValue matches these names against XML
        // attributes, so changing the pattern would stop existing files from loading their mesh
        // points.
        std::snprintf(name, sizeof(name), "v%d", k);
        m_Values.emplace_back(name);
    }
}

void OpticModel::ValueElement::Clear()
{
    for (NamedValue& v : m_Values)
        v.Clear();
}

OpticModel::SizeElement::SizeElement(const char* elementName)
    : m_Name(elementName), m_Width("width"), m_Height("height")
{
}

// ---- construction ----

namespace {

// Declared ahead because RefreshDerivedState uses it before the definition further down. Both
// unnamed namespace blocks are the same namespace within this source.
template <typename Step>
void UpdateStep(Step& step, const OpticModel::NamedValue* x, const OpticModel::NamedValue* y);

// Mesh points run row by row, relative to the image centre, from -0.5 to 0.5. Index 7 is column 2
// of row 1, so it lies at (0, -0.25); index 12 is the centre.
double NominalX(int k) { return (k % 5) * 0.25 - 0.5; }
double NominalY(int k) { return (k / 5) * 0.25 - 0.5; }

void Identity(double m[3][3])
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = r == c ? 1.0 : 0.0;
}

// m = f x m
void MultiplyFromLeft(const double f[3][3], double m[3][3])
{
    // The product needs its own buffer, since m is still being read while the result is formed.
    double out[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r][c] = f[r][0] * m[0][c] + f[r][1] * m[1][c] + f[r][2] * m[2][c];
    // The size comes from out because m is a pointer here, and sizeof(m) would copy only a few
    // bytes.
    std::memcpy(m, out, sizeof(out));
}

// For a rotation the transpose is the inverse. The two arguments must be different arrays, or
// entries would be overwritten before they are read.
void Transpose(const double m[3][3], double t[3][3])
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            t[r][c] = m[c][r];
}

void RotY(double c, double s, double m[3][3])
{
    // The signs make a positive angle raise the x axis towards +z: (1, 0, 0) becomes (c, 0, s), so
    // a positive tilt looks up.
    const double r[3][3] = {{c, 0.0, -s}, {0.0, 1.0, 0.0}, {s, 0.0, c}};
    std::memcpy(m, r, sizeof(r));
}

void RotZ(double c, double s, double m[3][3])
{
    const double r[3][3] = {{c, -s, 0.0}, {s, c, 0.0}, {0.0, 0.0, 1.0}};
    std::memcpy(m, r, sizeof(r));
}

void RotX(double c, double s, double m[3][3])
{
    const double r[3][3] = {{1.0, 0.0, 0.0}, {0.0, c, -s}, {0.0, s, c}};
    std::memcpy(m, r, sizeof(r));
}

// Mesh weights: T[i] = 6^(-i/1000), i = 0..4000; the weight of a squared distance d2 is
// T[round(d2 * 1000)]^5, 0 from index 4000 on.
struct WeightTable
{
    double t[4001];
    WeightTable()
    {
        for (int i = 0; i <= 4000; ++i)
            t[i] = std::pow(6.0, -i / 1000.0);
    }
};

const WeightTable& Weights()
{
    // Built on the first call and kept from then on. C++ guarantees that the initialisation runs
    // once, even if several threads arrive together.
    static const WeightTable table;
    return table;
}

} // namespace

double optic::MeshWeight(double d2)
{
    // Adding 0.5 before the cut to an integer rounds to the nearest entry. For d2 = 0.25 the index
    // is 250, the entry about 0.639 and its fifth power about 0.107.
    const double index = d2 * 1000.0 + 0.5;
    // Also catches huge and NaN distances before the conversion to an integer.
    if (!(index < 4000.0))
        return 0.0;
    if (index < 0.0)
        return 0.0;
    const double t = Weights().t[static_cast<int>(index)];
    const double t2 = t * t;
    return t2 * t2 * t;
}

double optic::WrapAngle(double angle)
{
    if (!std::isfinite(angle))
        return angle;
    // Bring huge angles into range first so that the loops below end.
    if (angle > 1e6 || angle < -1e6)
        angle = std::fmod(angle, 360.0);
    // The comparisons are strict, so 540 becomes 180 and stays there, while 190 becomes -170.
    // After the fmod one pass is enough; just under the threshold it takes fewer than 2800.
    while (angle > 180.0)
        angle -= 360.0;
    while (angle < -180.0)
        angle += 360.0;
    return angle;
}

OpticModel::OpticModel()
{
    m_pPan = new NamedValue("PAN");
    m_pTilt = new NamedValue("TILT");
    m_pRoll = new NamedValue("ROLL");
    m_pOffsetX = new NamedValue("OFFSET_X");
    m_pOffsetY = new NamedValue("OFFSET_Y");
    m_pShearX = new NamedValue("SHEAR_X");
    m_pShearY = new NamedValue("SHEAR_Y");
    m_pZoom = new NamedValue("ZOOM");
    // Zoom starts as 1 because 0 would have no reciprocal. It and the two inner angles are marked
    // as set from the start, unlike the attributes created before them.
    m_pZoom->Set(1.0);
    m_pInnerPan = new NamedValue("INNER_PAN");
    m_pInnerPan->Set(0.0);
    m_pInnerTilt = new NamedValue("INNER_TILT");
    m_pInnerTilt->Set(0.0);
    for (int k = 0; k < 25; ++k) {
        char name[32];
        std::snprintf(name, sizeof(name), "mesh_v%d", k);
        m_pMesh[k] = new ValueElement(name, 2);
        // The points start on their nominal positions, so PrepareMesh finds no displacement and
        // leaves the mesh step off until a point is moved.
        m_pMesh[k]->m_Values[0].Set(NominalX(k));
        m_pMesh[k]->m_Values[1].Set(NominalY(k));
    }

    m_TiltCos = m_PanCos = m_RollCos = m_InnerTiltCos = m_InnerPanCos = 1.0;
    m_TiltSin = m_PanSin = m_RollSin = m_InnerTiltSin = m_InnerPanSin = 0.0;
    m_Offset = {false, 0.0, 0.0};
    m_Shear = {false, 0.0, 0.0};
    // Here x is the zoom factor for both axes and y is its reciprocal, not a separate vertical
    // factor.
    m_Zoom = {false, 1.0, 1.0};
    m_MeshActive = false;
    for (int k = 0; k < 25; ++k) {
        m_MeshNominalX[k] = m_MeshPlacedX[k] = NominalX(k);
        m_MeshNominalY[k] = m_MeshPlacedY[k] = NominalY(k);
    }
    Identity(m_Rotation);
    Identity(m_InverseRotation);

    m_pDescription = new NamedText();
    m_pFocalLength = new NamedValue("FLENGTH");
    m_pSensorWidth = new NamedValue("WIDTH");
    m_pSensorHeight = new NamedValue("HEIGHT");
    m_pSensorUsableWidth = new NamedValue("USE_WIDTH");
    m_pSensorUsableHeight = new NamedValue("USE_HEIGHT");
    m_pSensorXRes = new NamedValue("XRES");
    m_pSensorYRes = new NamedValue("YRES");

    // Both calls need the cosines, sines and mesh points set above. The qualified names select the
    // base versions, the only ones that can run while a derived part is not yet constructed.
    OpticModel::PrepareTransMatrix();
    OpticModel::PrepareMesh();
}

OpticModel::~OpticModel()
{
    // The model owns each attribute object. A new one has to be added here, in the constructor, in
    // both arrays of operator= and in the lists used by SaveAttributes and Load.
    delete m_pPan;
    delete m_pTilt;
    delete m_pRoll;
    delete m_pOffsetX;
    delete m_pOffsetY;
    delete m_pShearX;
    delete m_pShearY;
    delete m_pZoom;
    delete m_pInnerPan;
    delete m_pInnerTilt;
    for (ValueElement* point : m_pMesh)
        delete point;
    delete m_pDescription;
    delete m_pFocalLength;
    delete m_pSensorWidth;
    delete m_pSensorHeight;
    delete m_pSensorUsableWidth;
    delete m_pSensorUsableHeight;
    delete m_pSensorXRes;
    delete m_pSensorYRes;
}

// ---- assignment ----

OpticModel* OpticModel::operator=(OpticModel* source)
{
    // Copying a model onto itself changes nothing.
    if (!optic::SameKind(this, source))
        return this;

    // The two arrays are paired by position, so they must keep the same order and length. A swap
    // in just one of them would copy a value into the wrong attribute without any error.
    NamedValue* const own[] = {m_pPan, m_pTilt, m_pRoll, m_pOffsetX, m_pOffsetY, m_pShearX,
                               m_pShearY, m_pZoom, m_pInnerPan, m_pInnerTilt, m_pFocalLength,
                               m_pSensorWidth, m_pSensorHeight, m_pSensorUsableWidth,
                               m_pSensorUsableHeight, m_pSensorXRes, m_pSensorYRes};
    const NamedValue* const other[] = {
        source->m_pPan, source->m_pTilt, source->m_pRoll, source->m_pOffsetX,
        source->m_pOffsetY, source->m_pShearX, source->m_pShearY, source->m_pZoom,
        source->m_pInnerPan, source->m_pInnerTilt, source->m_pFocalLength,
        source->m_pSensorWidth, source->m_pSensorHeight, source->m_pSensorUsableWidth,
        source->m_pSensorUsableHeight, source->m_pSensorXRes, source->m_pSensorYRes};
    for (size_t i = 0; i < sizeof(own) / sizeof(own[0]); ++i)
        own[i]->CopyAsSet(*other[i]);
    // A source without a description returns nullptr, which clears the one held here.
    SetDescription(source->GetDescriptionW());
    for (int k = 0; k < 25; ++k)
        for (int v = 0; v < 2; ++v)
            m_pMesh[k]->m_Values[v].CopyAsSet(source->m_pMesh[k]->m_Values[v]);
    // Cosines, steps and matrices are not copied but worked out again from the attributes just
    // taken over.
    RefreshDerivedState();
    return this;
}

void OpticModel::RefreshDerivedState()
{
    const double rad = optic::kDegToRad;
    // The angles are used as stored, without WrapAngle. That makes no difference to the rotation,
    // since 190 and -170 have the same cosine and sine.
    m_PanCos = std::cos(GetPan() * rad);
    m_PanSin = std::sin(GetPan() * rad);
    m_TiltCos = std::cos(GetTilt() * rad);
    m_TiltSin = std::sin(GetTilt() * rad);
    m_RollCos = std::cos(GetRoll() * rad);
    m_RollSin = std::sin(GetRoll() * rad);
    m_InnerPanCos = std::cos(GetInnerPan() * rad);
    m_InnerPanSin = std::sin(GetInnerPan() * rad);
    m_InnerTiltCos = std::cos(GetInnerTilt() * rad);
    m_InnerTiltSin = std::sin(GetInnerTilt() * rad);

    UpdateStep(m_Offset, m_pOffsetX, m_pOffsetY);
    UpdateStep(m_Shear, m_pShearX, m_pShearY);
    double zoom = GetZoom();
    // A zoom of 0 acts as 1 in the mapping, which keeps the reciprocal finite; the attribute
    // itself is left as it is.
    if (zoom == 0.0)
        zoom = 1.0;
    m_Zoom.x = zoom;
    m_Zoom.y = 1.0 / zoom;
    m_Zoom.active = zoom != 1.0;

    // This must follow the cosines and sines above, because the matrices are built from those and
    // not from the angle attributes.
    PrepareTransMatrix();
    PrepareMesh();
}

// ---- orientation ----

namespace {

// Stores an angle in degrees and its cosine and sine.
void StoreAngle(OpticModel::NamedValue* attribute, double degrees, double& c, double& s)
{
    // The attribute and its cached cosine and sine change together here. The matrices are then out
    // of date until the caller runs PrepareTransMatrix.
    attribute->Set(degrees);
    c = std::cos(degrees * optic::kDegToRad);
    s = std::sin(degrees * optic::kDegToRad);
}

} // namespace

void OpticModel::SetCamDirection(double pan, double tilt, double roll)
{
    // Only pan is wrapped, so 270 is stored as -90; tilt and roll keep the given value. All three
    // are stored before the single matrix rebuild.
    StoreAngle(m_pPan, optic::WrapAngle(pan), m_PanCos, m_PanSin);
    StoreAngle(m_pTilt, tilt, m_TiltCos, m_TiltSin);
    StoreAngle(m_pRoll, roll, m_RollCos, m_RollSin);
    PrepareTransMatrix();
}

void OpticModel::SetPan(double pan)
{
    StoreAngle(m_pPan, optic::WrapAngle(pan), m_PanCos, m_PanSin);
    PrepareTransMatrix();
}

void OpticModel::SetTilt(double tilt)
{
    StoreAngle(m_pTilt, tilt, m_TiltCos, m_TiltSin);
    PrepareTransMatrix();
}

void OpticModel::SetRoll(double roll)
{
    StoreAngle(m_pRoll, roll, m_RollCos, m_RollSin);
    PrepareTransMatrix();
}

void OpticModel::SetInnerPan(double pan)
{
    StoreAngle(m_pInnerPan, optic::WrapAngle(pan), m_InnerPanCos, m_InnerPanSin);
    PrepareTransMatrix();
}

void OpticModel::SetInnerTilt(double tilt)
{
    StoreAngle(m_pInnerTilt, tilt, m_InnerTiltCos, m_InnerTiltSin);
    PrepareTransMatrix();
}

// ---- corrections ----

namespace {

// A two-value step takes both attributes and is active when either is not 0.
template <typename Step>
void UpdateStep(Step& step, const OpticModel::NamedValue* x, const OpticModel::NamedValue* y)
{
    // Both halves are read again even if just one attribute changed, because the active flag
    // depends on the pair: setting x back to 0 must not switch off a nonzero y.
    step.x = x->Get();
    step.y = y->Get();
    step.active = step.x != 0.0 || step.y != 0.0;
}

} // namespace

void OpticModel::SetOffsetX(double offset)
{
    m_pOffsetX->Set(offset);
    UpdateStep(m_Offset, m_pOffsetX, m_pOffsetY);
    PrepareTransMatrix();
}

void OpticModel::SetOffsetY(double offset)
{
    m_pOffsetY->Set(offset);
    UpdateStep(m_Offset, m_pOffsetX, m_pOffsetY);
    PrepareTransMatrix();
}

void OpticModel::SetShearX(double shear)
{
    m_pShearX->Set(shear);
    UpdateStep(m_Shear, m_pShearX, m_pShearY);
    PrepareTransMatrix();
}

void OpticModel::SetShearY(double shear)
{
    m_pShearY->Set(shear);
    UpdateStep(m_Shear, m_pShearX, m_pShearY);
    PrepareTransMatrix();
}

void OpticModel::SetZoom(double zoom)
{
    // A zoom of 0 is ignored and the previous one stays in force, since UndoCorrections needs the
    // reciprocal.
    if (zoom == 0.0)
        return;
    m_pZoom->Set(zoom);
    m_Zoom.x = zoom;
    m_Zoom.y = 1.0 / zoom;
    m_Zoom.active = zoom != 1.0;
    PrepareTransMatrix();
}

void OpticModel::SetMesh(const double x[25], const double y[25])
{
    for (int k = 0; k < 25; ++k) {
        // The arrays hold positions relative to the image centre, not displacements, in the row
        // order of NominalX and NominalY. To move the top left point right by 0.1, x[0] is -0.4.
        m_pMesh[k]->m_Values[0].Set(x[k]);
        m_pMesh[k]->m_Values[1].Set(y[k]);
    }
    PrepareMesh();
}

void OpticModel::GetMesh(double x[25], double y[25])
{
    for (int k = 0; k < 25; ++k) {
        // A point without a complete pair is reported at its nominal position, the same fallback
        // PrepareMesh uses, so callers see the mesh that is applied.
        const bool placed = m_pMesh[k]->PairSet();
        x[k] = placed ? m_pMesh[k]->m_Values[0].m_Value : NominalX(k);
        y[k] = placed ? m_pMesh[k]->m_Values[1].m_Value : NominalY(k);
    }
}

// ---- getters ----

double OpticModel::GetPan() { return m_pPan->Get(); }
double OpticModel::GetTilt() { return m_pTilt->Get(); }
double OpticModel::GetRoll() { return m_pRoll->Get(); }
double OpticModel::GetOffsetX() { return m_pOffsetX->Get(); }
double OpticModel::GetOffsetY() { return m_pOffsetY->Get(); }
double OpticModel::GetShearX() { return m_pShearX->Get(); }
double OpticModel::GetShearY() { return m_pShearY->Get(); }
// The fallback is 1.0, the factor that changes nothing, where the other getters rely on the
// default of Get.
double OpticModel::GetZoom() { return m_pZoom->Get(1.0); }
double OpticModel::GetInnerPan() { return m_pInnerPan->Get(); }
double OpticModel::GetInnerTilt() { return m_pInnerTilt->Get(); }

// ---- description ----

void OpticModel::SetDescription(const wchar_t* text) { m_pDescription->SetWide(text); }

void OpticModel::SetDescription(const char* text) { m_pDescription->SetUtf8(text); }

const char* OpticModel::GetDescriptionA()
{
    // The pointer refers to the stored string, so it is good only until the description changes
    // through SetDescription, Load or an assignment. GetDescriptionW has the same limit.
    return m_pDescription->m_Set ? m_pDescription->m_Narrow.c_str() : nullptr;
}

const wchar_t* OpticModel::GetDescriptionW()
{
    return m_pDescription->m_Set ? m_pDescription->m_Wide.c_str() : nullptr;
}

// ---- sensor data ----

namespace {

void SetPositive(OpticModel::NamedValue* value, double v)
{
    // Zero, negative and NaN values all fail this test and clear the attribute, so passing 0 is
    // the way to remove a sensor value.
    if (v > 0.0)
        value->Set(v);
    else
        value->Clear();
}

} // namespace

double OpticModel::GetSensorWidth() { return m_pSensorWidth->Get(); }
double OpticModel::GetSensorHeight() { return m_pSensorHeight->Get(); }
void OpticModel::SetSensorWidth(double width) { SetPositive(m_pSensorWidth, width); }
void OpticModel::SetSensorHeight(double height) { SetPositive(m_pSensorHeight, height); }
double OpticModel::GetSensorUsableWidth() { return m_pSensorUsableWidth->Get(); }
double OpticModel::GetSensorUsableHeight() { return m_pSensorUsableHeight->Get(); }
void OpticModel::SetSensorUsableWidth(double width) { SetPositive(m_pSensorUsableWidth, width); }
void OpticModel::SetSensorUsableHeight(double height)
{
    SetPositive(m_pSensorUsableHeight, height);
}
double OpticModel::GetSensorXRes() { return m_pSensorXRes->Get(); }
double OpticModel::GetSensorYRes() { return m_pSensorYRes->Get(); }
void OpticModel::SetSensorXRes(double res) { SetPositive(m_pSensorXRes, res); }
void OpticModel::SetSensorYRes(double res) { SetPositive(m_pSensorYRes, res); }
double OpticModel::GetFocalLength() { return m_pFocalLength->Get(); }
void OpticModel::SetFocalLength(double focalLength) { SetPositive(m_pFocalLength, focalLength); }

// ---- rotation ----

void OpticModel::PrepareTransMatrix()
{
    double f[3][3];
    double t[3][3];

    // M = Rz(pan) Ry(tilt) Rx(roll) Rz(inner pan) Ry(inner tilt), inner tilt applied first.
    Identity(m_Rotation);
    // Each factor is multiplied from the left, so the order of these blocks is the order in which
    // a direction is turned. Swapping two of them changes the meaning of every stored angle.
    RotY(m_InnerTiltCos, m_InnerTiltSin, f);
    MultiplyFromLeft(f, m_Rotation);
    RotZ(m_InnerPanCos, m_InnerPanSin, f);
    MultiplyFromLeft(f, m_Rotation);
    RotX(m_RollCos, m_RollSin, f);
    MultiplyFromLeft(f, m_Rotation);
    RotY(m_TiltCos, m_TiltSin, f);
    MultiplyFromLeft(f, m_Rotation);
    RotZ(m_PanCos, m_PanSin, f);
    MultiplyFromLeft(f, m_Rotation);

    // The inverse from the transposed factors, pan's first.
    Identity(m_InverseRotation);
    // The inverse of a product is the product of the inverses in reverse order. Pan, applied last
    // in the forward matrix, is therefore undone first, and any change to the order above must be
    // mirrored here.
    RotZ(m_PanCos, m_PanSin, f);
    Transpose(f, t);
    MultiplyFromLeft(t, m_InverseRotation);
    RotY(m_TiltCos, m_TiltSin, f);
    Transpose(f, t);
    MultiplyFromLeft(t, m_InverseRotation);
    RotX(m_RollCos, m_RollSin, f);
    Transpose(f, t);
    MultiplyFromLeft(t, m_InverseRotation);
    RotZ(m_InnerPanCos, m_InnerPanSin, f);
    Transpose(f, t);
    MultiplyFromLeft(t, m_InverseRotation);
    RotY(m_InnerTiltCos, m_InnerTiltSin, f);
    Transpose(f, t);
    MultiplyFromLeft(t, m_InverseRotation);
}

void OpticModel::InverseRotate(double dx, double dy, double dz, double e[3]) const
{
    // The result is in camera axes, with e[0] along the optical axis. The input comes by value, so
    // e may be the array the components were taken from.
    for (int r = 0; r < 3; ++r)
        e[r] = m_InverseRotation[r][0] * dx + m_InverseRotation[r][1] * dy +
               m_InverseRotation[r][2] * dz;
}

void OpticModel::Rotate(const double v[3], double d[3]) const
{
    // Here v and d must be different arrays, because d[0] is written before v[0] is read for the
    // next row.
    for (int r = 0; r < 3; ++r)
        d[r] = m_Rotation[r][0] * v[0] + m_Rotation[r][1] * v[1] + m_Rotation[r][2] * v[2];
}

// ---- mesh ----

void OpticModel::PrepareMesh()
{
    m_MeshActive = false;
    for (int k = 0; k < 25; ++k) {
        m_MeshNominalX[k] = NominalX(k);
        m_MeshNominalY[k] = NominalY(k);
        const bool placed = m_pMesh[k]->PairSet();
        m_MeshPlacedX[k] = placed ? m_pMesh[k]->m_Values[0].m_Value : m_MeshNominalX[k];
        m_MeshPlacedY[k] = placed ? m_pMesh[k]->m_Values[1].m_Value : m_MeshNominalY[k];
        // Exact comparison works because the nominal positions are multiples of 0.25, which a
        // double holds without rounding. One displaced point is enough to turn the step on.
        if (m_MeshPlacedX[k] != m_MeshNominalX[k] || m_MeshPlacedY[k] != m_MeshNominalY[k])
            m_MeshActive = true;
    }
}

namespace {

// Moves (x, y) by the displacements (to - from) of the control points, each weighted by the
// Gaussian of the distance to its "from" position and normalised by the weight sum.
void MeshShift(double& x, double& y, const double fromX[25], const double fromY[25],
               const double toX[25], const double toY[25])
{
    // Mesh positions are relative to the centre while x and y run from the corner, hence the 0.5
    // taken off here and added back at the end.
    const double u = x - 0.5;
    const double v = y - 0.5;
    double sx = 0.0, sy = 0.0, sw = 0.0;
    for (int k = 0; k < 25; ++k) {
        const double ddx = u - fromX[k];
        const double ddy = v - fromY[k];
        // A control point one grid step away, d2 = 0.0625, still weighs about 0.57, so neighbours
        // overlap strongly.
        const double w = optic::MeshWeight(ddx * ddx + ddy * ddy);
        sx += (toX[k] - fromX[k]) * w;
        sy += (toY[k] - fromY[k]) * w;
        sw += w;
    }
    // Far from every control point no weight remains: the point stays where it is.
    if (sw == 0.0)
        return;
    // Dividing by the weight sum makes this a weighted mean. If all points move by 0.1 the image
    // point moves by 0.1; if only the centre point does, the image centre moves by just about
    // 0.018.
    x = u + sx / sw + 0.5;
    y = v + sy / sw + 0.5;
}

} // namespace

void OpticModel::MeshTransform(double& x, double& y)
{
    MeshShift(x, y, m_MeshNominalX, m_MeshNominalY, m_MeshPlacedX, m_MeshPlacedY);
}

void OpticModel::MeshInvTransform(double& x, double& y)
{
    // The roles are swapped: weights are taken around the placed positions and the displacements
    // change sign. A round trip is exact, up to rounding, for a uniform shift and approximate for
    // an uneven one.
    MeshShift(x, y, m_MeshPlacedX, m_MeshPlacedY, m_MeshNominalX, m_MeshNominalY);
}

void OpticModel::ApplyCorrections(double& x, double& y)
{
    if (m_Shear.active) {
        // Both formulas need the unsheared point. Using the new x for y would give a different
        // mapping from the one UndoCorrections inverts.
        const double x0 = x;
        const double y0 = y;
        x = x0 - (y0 - 0.5) * m_Shear.x;
        y = y0 - (x0 - 0.5) * m_Shear.y;
    }
    if (m_Offset.active) {
        x -= m_Offset.x;
        y -= m_Offset.y;
    }
    if (m_Zoom.active) {
        // Zoom scales about the corner (0, 0), while shear works about the middle. With zoom 2 the
        // point (0.5, 0.5) goes to (1, 1).
        x *= m_Zoom.x;
        y *= m_Zoom.x;
    }
    if (m_MeshActive)
        MeshTransform(x, y);
}

bool OpticModel::UndoCorrections(double& x, double& y)
{
    // The steps are undone in the reverse order of ApplyCorrections. Offset and zoom do not
    // commute, so a step added or moved there needs the matching change here.
    if (m_MeshActive)
        MeshInvTransform(x, y);
    if (m_Zoom.active) {
        x *= m_Zoom.y;
        y *= m_Zoom.y;
    }
    if (m_Offset.active) {
        x += m_Offset.x;
        y += m_Offset.y;
    }
    if (m_Shear.active) {
        // Shear is the matrix (1, -x; -y, 1) about the centre, and this is its determinant. With
        // both shears 0.5 it is 0.75, and the sheared point (1, 0.25) returns to (1, 0.5).
        const double det = 1.0 - m_Shear.x * m_Shear.y;
        // A singular shear has no inverse: the point cannot be placed.
        if (det == 0.0)
            return false;
        const double d = 1.0 / det;
        const double sx = x - 0.5;
        const double sy = y - 0.5;
        x = (sx + m_Shear.x * sy) * d + 0.5;
        y = (sy + m_Shear.y * sx) * d + 0.5;
    }
    return true;
}

// ---- XML, base part ----

bool OpticModel::SaveAttributes(void* writer)
{
    if (!writer)
        return false;
    auto* w = static_cast<xmlTextWriterPtr>(writer);
    bool ok = true;
    const char* type = GetTypeName();
    if (xmlTextWriterWriteAttribute(w, BAD_CAST "type", BAD_CAST(type ? type : "")) < 0)
        ok = false;
    const NamedValue* const first[] = {m_pPan, m_pTilt, m_pRoll, m_pOffsetX,
                                       m_pOffsetY, m_pShearX, m_pShearY, m_pZoom};
    // The write stands to the left of && so that it runs even after an earlier failure; one failed
    // attribute does not stop the rest.
    for (const NamedValue* v : first)
        ok = opticxml::WriteValue(writer, *v) && ok;
    if (m_pDescription->m_Set) {
        const std::string text = opticxml::XmlText(m_pDescription->m_Wide);
        if (xmlTextWriterWriteAttribute(w, BAD_CAST m_pDescription->m_Name,
                                        BAD_CAST text.c_str()) < 0)
            ok = false;
    }
    const NamedValue* const second[] = {m_pFocalLength,       m_pSensorWidth,
                                        m_pSensorHeight,      m_pSensorUsableWidth,
                                        m_pSensorUsableHeight, m_pSensorXRes,
                                        m_pSensorYRes,        m_pInnerPan,
                                        m_pInnerTilt};
    for (const NamedValue* v : second)
        ok = opticxml::WriteValue(writer, *v) && ok;
    return ok;
}

void OpticModel::SaveMesh(void* writer)
{
    if (!writer)
        return;
    for (const ValueElement* point : m_pMesh) {
        // These are child elements, so they may be written only after the last attribute of the
        // model's own element.
        const NamedValue* const values[] = {&point->m_Values[0], &point->m_Values[1]};
        opticxml::WriteElement(writer, point->m_Name, values, 2);
    }
}

bool OpticModel::Save(void* writer)
{
    if (!writer)
        return false;
    // The caller must already have opened the element, since attributes are written straight into
    // its start tag.
    const bool ok = SaveAttributes(writer);
    SaveMesh(writer);
    return ok;
}

namespace {

// First direct child element of node whose name equals name, ignoring case.
xmlNodePtr FindChild(xmlNodePtr node, const char* name)
{
    for (xmlNodePtr child = node->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE && child->name &&
            platform::CompareNoCase(reinterpret_cast<const char*>(child->name), name) == 0)
            return child;
    return nullptr;
}

// Clears the value, then sets it from the first attribute whose name matches ignoring case.
void ReadNodeValue(xmlNodePtr node, OpticModel::NamedValue& value)
{
    // If the attribute is missing the value stays cleared, the pair is incomplete and PrepareMesh
    // puts the point back on its nominal position.
    value.Clear();
    for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
        if (!attr->name ||
            platform::CompareNoCase(reinterpret_cast<const char*>(attr->name), value.m_Name) != 0)
            continue;
        xmlChar* text = xmlNodeListGetString(node->doc, attr->children, 1);
        value.Set(opticxml::ParseNumber(reinterpret_cast<const char*>(text)));
        xmlFree(text);
        return;
    }
}

} // namespace

bool OpticModel::Load(void* reader)
{
    if (!reader)
        return false;
    auto* r = static_cast<xmlTextReaderPtr>(reader);

    NamedValue* const values[] = {m_pPan, m_pTilt, m_pRoll, m_pOffsetX, m_pOffsetY, m_pShearX,
                                  m_pShearY, m_pZoom, m_pFocalLength, m_pSensorWidth,
                                  m_pSensorHeight, m_pSensorUsableWidth, m_pSensorUsableHeight,
                                  m_pSensorXRes, m_pSensorYRes, m_pInnerPan, m_pInnerTilt};
    for (NamedValue* v : values)
        opticxml::ReadValue(reader, *v);
    xmlChar* description = xmlTextReaderGetAttribute(r, BAD_CAST m_pDescription->m_Name);
    // A missing attribute arrives as nullptr and clears any earlier description. The text is
    // copied before libxml2's buffer is freed.
    m_pDescription->SetUtf8(reinterpret_cast<const char*>(description));
    xmlFree(description);

    // The mesh points are looked up among the element's direct children; expanding keeps the
    // reader on the start tag.
    if (opticxml::OnStartTag(reader)) {
        // The expanded node belongs to the reader and holds only until it moves on, so it is
        // searched at once and not freed here.
        if (xmlNodePtr node = xmlTextReaderExpand(r)) {
            for (ValueElement* point : m_pMesh) {
                // A mesh point with no child element keeps the position it had before the load.
                if (xmlNodePtr child = FindChild(node, point->m_Name)) {
                    ReadNodeValue(child, point->m_Values[0]);
                    ReadNodeValue(child, point->m_Values[1]);
                }
            }
        }
    }

    // This must come after all attributes and mesh points are read, because the mapping methods
    // use only the derived values.
    RefreshDerivedState();
    return true;
}
