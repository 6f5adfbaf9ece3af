// Calibrated lens model: four two-variable polynomials fitted to measured calibration points.
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "Duduvur/Polynomial.h"
#include "Duduvur/Vector.h"
#include "OpticMath.h"
#include "OpticModelParts.h"
#include "Platform/Text.h"

namespace {

constexpr int kTableValues = 144; // at most 12 x 12 coefficients in a stored table
constexpr uint32_t kFitGrade = 6;
constexpr int kMinPoints = 10;    // a fit needs more distinct angle pairs than this
// The coefficients a fit of kFitGrade determines (those of total degree below the grade): a
// fit is usable only when its points determine every one of them.
constexpr uint32_t kFitUnknowns = kFitGrade * (kFitGrade + 1) / 2;
constexpr double kWayBackLimit = 5.0;

const char* const kTableNames[4] = {"hb_x", "hb_y", "hb_phi", "hb_theta"};

} // namespace

Calibrated::Calibrated()
    : m_pPhi(new duduvur::hyperbinom()),
      m_pTheta(new duduvur::hyperbinom()),
      m_pX(new duduvur::hyperbinom()),
      m_pY(new duduvur::hyperbinom()),
      m_ppPoints(nullptr),
      m_PointCount(0),
      m_UsableX0(0.0),
      m_UsableX1(1.0),
      m_UsableY0(0.0),
      m_UsableY1(1.0),
      m_Ready(false)
{
}

Calibrated::~Calibrated()
{
    ClearPoints();
    delete m_pPhi;
    delete m_pTheta;
    delete m_pX;
    delete m_pY;
}

const char* Calibrated::GetTypeName() { return "calibrated"; }

void Calibrated::ClearPoints()
{
    for (uint32_t i = 0; i < m_PointCount; ++i)
        delete m_ppPoints[i];
    delete[] m_ppPoints;
    m_ppPoints = nullptr;
    m_PointCount = 0;
}

namespace {

// Appends a point to an owned array of owned points. The array's room is the smallest power
// of two not below the count, so it is full exactly when the count is 0 or a power of two.
void AppendPoint(OpticModel::ValueElement**& points, uint32_t& count,
                 OpticModel::ValueElement* point)
{
    if ((count & (count - 1)) == 0) {
        const uint32_t grown = count == 0 ? 1 : count * 2;
        auto** bigger = new OpticModel::ValueElement*[grown];
        for (uint32_t i = 0; i < count; ++i)
            bigger[i] = points[i];
        delete[] points;
        points = bigger;
    }
    points[count++] = point;
}

} // namespace

void Calibrated::SetUsableArea()
{
    m_UsableX0 = 0.0;
    m_UsableX1 = 1.0;
    m_UsableY0 = 0.0;
    m_UsableY1 = 1.0;
    if (m_pSensorWidth->m_Set && m_pSensorHeight->m_Set && m_pSensorUsableWidth->m_Set &&
        m_pSensorUsableHeight->m_Set) {
        m_UsableX0 = (1.0 - m_pSensorUsableWidth->m_Value / m_pSensorWidth->m_Value) / 2.0;
        m_UsableX1 = 1.0 - m_UsableX0;
        m_UsableY0 = (1.0 - m_pSensorUsableHeight->m_Value / m_pSensorHeight->m_Value) / 2.0;
        m_UsableY1 = 1.0 - m_UsableY0;
    }
}

bool Calibrated::Save(void* writer)
{
    if (!writer)
        return false;
    const bool ok = SaveAttributes(writer);
    SaveMesh(writer);
    for (uint32_t i = 0; i < m_PointCount; ++i) {
        const ValueElement& point = *m_ppPoints[i];
        const NamedValue* values[4];
        for (int k = 0; k < 4; ++k)
            values[k] = &point.m_Values[k];
        opticxml::WriteElement(writer, point.m_Name, values, 4);
    }
    if (m_Ready) {
        const duduvur::hyperbinom* const tables[4] = {m_pX, m_pY, m_pPhi, m_pTheta};
        for (int t = 0; t < 4; ++t) {
            ValueElement table(kTableNames[t], kTableValues);
            const uint32_t n = tables[t]->getgrade();
            for (uint32_t j = 0; j < n; ++j)
                for (uint32_t i = 0; i < n; ++i) {
                    const uint64_t index = i + uint64_t(n) * j;
                    if (index < kTableValues)
                        table.m_Values[index].Set(tables[t]->get(i, j));
                }
            std::vector<const NamedValue*> values;
            for (const NamedValue& v : table.m_Values)
                values.push_back(&v);
            opticxml::WriteElement(writer, table.m_Name, values.data(), kTableValues);
        }
    }
    return ok;
}

bool Calibrated::ReadTable(void* reader, duduvur::hyperbinom* polynomial)
{
    ValueElement table("table", kTableValues);
    for (NamedValue& v : table.m_Values)
        opticxml::ReadValue(reader, v);
    int count = 0;
    while (count < kTableValues && table.m_Values[count].m_Set)
        ++count;
    const int n = static_cast<int>(std::sqrt(static_cast<float>(count)));
    if (n * n != count)
        return false;
    polynomial->empty();
    // A table without values would map every point to 0 (the optical axis): it is no table.
    if (n == 0)
        return false;
    polynomial->create(static_cast<uint32_t>(n));
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            polynomial->set(i, j, table.m_Values[i + n * j].m_Value);
    return true;
}

bool Calibrated::Load(void* reader)
{
    if (!OpticModel::Load(reader))
        return false;
    ClearPoints();
    duduvur::hyperbinom* const tables[4] = {m_pX, m_pY, m_pPhi, m_pTheta};
    bool loaded[4] = {false, false, false, false};
    opticxml::WalkContent(reader, [&](void* r, const char* name) {
        if (platform::CompareNoCase(name, "lut") == 0) {
            auto* point = new ValueElement("lut", 4);
            for (NamedValue& v : point->m_Values)
                opticxml::ReadValue(r, v);
            AppendPoint(m_ppPoints, m_PointCount, point);
            return true;
        }
        for (int t = 0; t < 4; ++t) {
            if (platform::CompareNoCase(name, kTableNames[t]) == 0) {
                if (ReadTable(r, tables[t]))
                    loaded[t] = true;
                return true;
            }
        }
        return false;
    });
    if (loaded[0] && loaded[1] && loaded[2] && loaded[3]) {
        SetUsableArea();
        m_Ready = true;
    } else {
        PrepareProjection();
    }
    return true;
}

OpticModel* Calibrated::operator=(OpticModel* source)
{
    auto* other = dynamic_cast<Calibrated*>(source);
    if (!other || !optic::SameKind(this, source))
        return this;
    OpticModel::operator=(source);
    ClearPoints();
    for (uint32_t i = 0; i < other->m_PointCount; ++i) {
        auto* point = new ValueElement("lut", 4);
        for (int k = 0; k < 4; ++k)
            point->m_Values[k].CopyAsSet(other->m_ppPoints[i]->m_Values[k]);
        AppendPoint(m_ppPoints, m_PointCount, point);
    }
    *m_pPhi = *other->m_pPhi;
    *m_pTheta = *other->m_pTheta;
    *m_pX = *other->m_pX;
    *m_pY = *other->m_pY;
    m_UsableX0 = other->m_UsableX0;
    m_UsableX1 = other->m_UsableX1;
    m_UsableY0 = other->m_UsableY0;
    m_UsableY1 = other->m_UsableY1;
    // The copy can map exactly when its source can: empty polynomials map nothing.
    m_Ready = other->m_Ready;
    return this;
}

bool Calibrated::PrepareProjection()
{
    m_Ready = false;
    if (m_PointCount == 0)
        return false;

    std::vector<duduvur::vector3d> toPhi, toTheta, toX, toY;
    std::set<std::pair<double, double>> seen;
    for (uint32_t i = 0; i < m_PointCount; ++i) {
        const ValueElement& point = *m_ppPoints[i];
        const double phi = optic::WrapAngle(point.m_Values[0].Get());
        const double theta = optic::WrapAngle(point.m_Values[1].Get());
        const double x = point.m_Values[2].Get();
        const double y = point.m_Values[3].Get();
        // Exact repeats of an angle pair are left out (NaN never equals anything; -0 == 0).
        if (!std::isnan(phi) && !std::isnan(theta) &&
            !seen.insert({phi + 0.0, theta + 0.0}).second)
            continue;
        toPhi.emplace_back(x, y, phi);
        toTheta.emplace_back(x, y, theta);
        toX.emplace_back(phi, theta, x);
        toY.emplace_back(phi, theta, y);
    }

    const uint32_t count = static_cast<uint32_t>(toPhi.size());
    if (count > kMinPoints) {
        // All four are fitted, whatever one of them gives.
        duduvur::hyperbinom* const fits[4] = {m_pPhi, m_pTheta, m_pX, m_pY};
        const std::vector<duduvur::vector3d>* const data[4] = {&toPhi, &toTheta, &toX, &toY};
        uint32_t rank[4] = {0, 0, 0, 0};
        bool fitted = true;
        for (int k = 0; k < 4; ++k)
            fitted = fits[k]->create(data[k]->data(), nullptr, count, kFitGrade, &rank[k]) && fitted;
        // A fit fails when no point is usable (all values non-finite). One that leaves
        // coefficients free (fewer points than coefficients, or points on a line or a
        // conic, or too few distinct columns or rows of a grid) is an arbitrary choice among
        // many surfaces through the points and maps between them wrongly: not ready.
        bool determined = true;
        for (uint32_t r : rank)
            determined = determined && r == kFitUnknowns;
        m_Ready = fitted && determined;
    }
    SetUsableArea();
    return true;
}

bool Calibrated::ImageToDirection(double x, double y, double& dx, double& dy, double& dz)
{
    if (!m_Ready)
        return false;
    if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0))
        return false;
    ApplyCorrections(x, y);
    const double a = m_pPhi->func(x, y) * optic::kDegToRad;
    const double b = m_pTheta->func(x, y) * optic::kDegToRad;
    const double v[3] = {std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b)};
    double d[3];
    Rotate(v, d);
    dx = d[0];
    dy = d[1];
    dz = d[2];
    return true;
}

bool Calibrated::ImageToAngles(double x, double y, double& pan, double& tilt)
{
    double d[3];
    if (!ImageToDirection(x, y, d[0], d[1], d[2]))
        return false;
    optic::DirectionAngles(d[0], d[1], d[2], 1.0, pan, tilt);
    pan = optic::WrapAngle(pan);
    return true;
}

bool Calibrated::DirectionToImage(double dx, double dy, double dz, double& x, double& y)
{
    if (!m_Ready)
        return false;
    double e[3];
    InverseRotate(dx, dy, dz, e);

    double phi, theta;
    if (e[0] == 0.0 && e[1] == 0.0) {
        phi = 0.0;
        theta = e[2] > 0.0 ? 90.0 : (e[2] < 0.0 ? -90.0 : 0.0);
    } else if (e[2] >= 1.0) {
        phi = 0.0;
        theta = 90.0;
    } else if (e[2] <= -1.0) {
        phi = 0.0;
        theta = -90.0;
    } else {
        optic::DirectionAngles(e[0], e[1], e[2], 1.0, phi, theta);
        phi = optic::WrapAngle(phi);
    }
    if (std::isnan(phi) || std::isnan(theta))
        return false;

    double ix = m_pX->func(phi, theta);
    if (!(ix >= m_UsableX0 && ix <= m_UsableX1))
        return false;
    double iy = m_pY->func(phi, theta);
    if (!(iy >= m_UsableY0 && iy <= m_UsableY1))
        return false;
    // The polynomials must agree on the way back.
    if (!(std::fabs(m_pPhi->func(ix, iy) - phi) <= kWayBackLimit) ||
        !(std::fabs(m_pTheta->func(ix, iy) - theta) <= kWayBackLimit))
        return false;
    if (!UndoCorrections(ix, iy))
        return false;
    x = ix;
    y = iy;
    return true;
}

bool Calibrated::AnglesToImage(double pan, double tilt, double& x, double& y)
{
    double d[3];
    optic::PanTiltDirection(pan, tilt, d);
    return DirectionToImage(d[0], d[1], d[2], x, y);
}
