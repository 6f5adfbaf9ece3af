// The lens model base: attributes and set flags, steps, rotation, mesh, assignment, text.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "OpticTestUtil.h"
#include "Probe.h"

using optictest::RectProbe;

namespace {

// Checks the behaviour that the lens kinds share through OpticModel, using Rectilinear,
// Equidistant and a RectProbe whose single correction steps can be called directly. Expected
// values are worked out apart from the model: by hand, with Weight, or by a Python script. The
// grid functions number the 25 control points of the undistorted mesh with x running fastest, in
// coordinates centred on the image: 0 is (-0.5, -0.5), 12 is (0, 0) and 24 is (0.5, 0.5). Mesh
// tests start from that grid and shift points. Tests build their own models, so they share no
// state.
double NominalX(int k) { return (k % 5) * 0.25 - 0.5; }
// Integer division yields the row: k = 7 is row 1, so y = -0.25, while its column 2 gives x = 0.
double NominalY(int k) { return (k / 5) * 0.25 - 0.5; }

// The mesh weight as the model defines it, computed here on its own.
double Weight(double d2)
{
    // The squared distance is rounded to thousandths before it is weighted, so expectations must
    // round too. For d2 = 0.5 the index is 500 and the weight 6^-2.5, about 0.0113.
    const long index = std::lround(std::floor(d2 * 1000.0 + 0.5));
    // Squared distances that round to 4.000 or more have no influence at all.
    if (index >= 4000)
        return 0.0;
    // index is negated and divided by a double, so no integer division cuts the exponent to 0.
    return std::pow(std::pow(6.0, -index / 1000.0), 5.0);
}

void NominalMesh(double x[25], double y[25])
{
    for (int k = 0; k < 25; ++k) {
        x[k] = NominalX(k);
        y[k] = NominalY(k);
    }
}

} // namespace

TEST(OpticModelBase, NewModelDefaults)
{
    RectProbe m;
    double r[3][3];
    // Zero angles must give the exact identity, hence EXPECT_EQ rather than a tolerance.
    m.Rotation(r);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(r[i][j], i == j ? 1.0 : 0.0);
    EXPECT_EQ(m.GetZoom(), 1.0);
    EXPECT_EQ(m.GetInnerPan(), 0.0);
    EXPECT_EQ(m.GetInnerTilt(), 0.0);
    EXPECT_EQ(m.GetPan(), 0.0);
    EXPECT_EQ(m.GetTilt(), 0.0);
    EXPECT_EQ(m.GetRoll(), 0.0);
    EXPECT_EQ(m.GetOffsetX(), 0.0);
    EXPECT_EQ(m.GetShearY(), 0.0);
    EXPECT_EQ(m.GetFocalLength(), 0.0);
    EXPECT_EQ(m.GetSensorXRes(), 0.0);
    EXPECT_EQ(m.GetDescriptionA(), nullptr);
    EXPECT_EQ(m.GetDescriptionW(), nullptr);
    // Zoom is set to 1 here, yet its step stays inactive: being set and having an effect are
    // separate things.
    EXPECT_FALSE(m.ZoomActive() || m.OffsetActive() || m.ShearActive() || m.MeshActive());
    double x[25], y[25];
    m.GetMesh(x, y);
    for (int k = 0; k < 25; ++k) {
        // Grid coordinates are multiples of 0.25, which a double holds exactly, so exact
        // comparison is sound.
        EXPECT_EQ(x[k], NominalX(k));
        EXPECT_EQ(y[k], NominalY(k));
    }
    // Zoom, inner pan and inner tilt count as set: they are the only attributes saved.
    const std::string xml = optictest::SaveToText(m);
    EXPECT_NE(xml.find("ZOOM=\"1.000000000E+00\""), std::string::npos);
    EXPECT_NE(xml.find("INNER_PAN=\"0.000000000E+00\""), std::string::npos);
    EXPECT_NE(xml.find("INNER_TILT=\"0.000000000E+00\""), std::string::npos);
    // The leading blank matters: without it the search would also hit INNER_PAN=.
    EXPECT_EQ(xml.find(" PAN="), std::string::npos);
}

TEST(OpticModelBase, AngleWrapping)
{
    // Whole turns are removed until the pan lies in -180..180, and both ends are kept: 540 becomes
    // 180, -540 becomes -180, and 181 becomes -179.
    struct Case
    {
        double in, pan;
    } cases[] = {{540, 180}, {-190, 170}, {180, 180}, {-180, -180}, {181, -179},
                 {-540, -180}, {725, 5}, {0, 0}};
    for (const Case& c : cases) {
        Rectilinear m;
        m.SetPan(c.in);
        EXPECT_DOUBLE_EQ(m.GetPan(), c.pan) << c.in;
        m.SetInnerPan(c.in);
        EXPECT_DOUBLE_EQ(m.GetInnerPan(), c.pan) << c.in;
    }
    Rectilinear m;
    // Tilt and inner tilt are stored as given; wrapping applies to the pans.
    m.SetTilt(100);
    EXPECT_EQ(m.GetTilt(), 100.0);
    m.SetInnerTilt(-200);
    EXPECT_EQ(m.GetInnerTilt(), -200.0);
    // The combined setter wraps the pan as SetPan does: 370 becomes 10.
    m.SetCamDirection(370, 10, 5);
    EXPECT_DOUBLE_EQ(m.GetPan(), 10.0);
    EXPECT_EQ(m.GetTilt(), 10.0);
    EXPECT_EQ(m.GetRoll(), 5.0);
}

TEST(OpticModelBase, HugeAndInfiniteAnglesDoNotHang)
{
    Rectilinear m;
    // At 1e300 subtracting 360 leaves the double unchanged, so a loop that takes off one turn at a
    // time would not end. Just the range is checked.
    m.SetPan(1e300);
    EXPECT_GE(m.GetPan(), -180.0);
    EXPECT_LE(m.GetPan(), 180.0);
    // This is 100000 full turns below -90, so -90 must remain.
    m.SetPan(-3.6e7 - 90.0);
    EXPECT_NEAR(m.GetPan(), -90.0, 1e-6);
    // An infinite angle has no remainder; it is kept as it is instead of being wrapped.
    m.SetInnerPan(INFINITY);
    EXPECT_TRUE(std::isinf(m.GetInnerPan()));
    m.SetCamDirection(-INFINITY, 0, 0);
    EXPECT_TRUE(std::isinf(m.GetPan()));
}

TEST(OpticModelBase, ZoomOffsetShearSteps)
{
    RectProbe m;
    // A zoom of 0, which has no inverse, is ignored and the former value stays: first the default
    // 1, further down the 2.
    m.SetZoom(0);
    EXPECT_EQ(m.GetZoom(), 1.0);
    EXPECT_FALSE(m.ZoomActive());
    m.SetZoom(1);
    EXPECT_FALSE(m.ZoomActive());
    m.SetZoom(2);
    EXPECT_TRUE(m.ZoomActive());
    EXPECT_EQ(m.InverseZoom(), 0.5);
    m.SetZoom(0);
    EXPECT_EQ(m.GetZoom(), 2.0);

    // One nonzero component is enough to activate the offset step. X goes back to 0 before Y is
    // set, so each is seen acting alone.
    m.SetOffsetX(0.1);
    EXPECT_TRUE(m.OffsetActive());
    m.SetOffsetX(0);
    EXPECT_FALSE(m.OffsetActive());
    m.SetOffsetY(-0.2);
    EXPECT_TRUE(m.OffsetActive());

    m.SetShearY(0.05);
    EXPECT_TRUE(m.ShearActive());
    m.SetShearY(0);
    EXPECT_FALSE(m.ShearActive());
}

TEST(OpticModelBase, SensorSettersClearOnNonPositive)
{
    Rectilinear m;
    using Set = void (OpticModel::*)(double);
    using Get = double (OpticModel::*)();
    // A call through a pointer to a base member still dispatches virtually, so a setter that
    // Rectilinear overrides is reached as well.
    const std::pair<Set, Get> pairs[] = {
        {&OpticModel::SetSensorWidth, &OpticModel::GetSensorWidth},
        {&OpticModel::SetSensorHeight, &OpticModel::GetSensorHeight},
        {&OpticModel::SetSensorUsableWidth, &OpticModel::GetSensorUsableWidth},
        {&OpticModel::SetSensorUsableHeight, &OpticModel::GetSensorUsableHeight},
        {&OpticModel::SetSensorXRes, &OpticModel::GetSensorXRes},
        {&OpticModel::SetSensorYRes, &OpticModel::GetSensorYRes},
        {&OpticModel::SetFocalLength, &OpticModel::GetFocalLength}};
    for (const auto& [set, get] : pairs) {
        (m.*set)(4.5);
        EXPECT_EQ((m.*get)(), 4.5);
        (m.*set)(-1);
        // Unlike the zoom, a value of 0 or less does not keep the old one: the getter falls back
        // to 0.
        EXPECT_EQ((m.*get)(), 0.0);
        (m.*set)(2);
        (m.*set)(0);
        EXPECT_EQ((m.*get)(), 0.0);
    }
    // Cleared attributes are not written.
    const std::string xml = optictest::SaveToText(m);
    // This search covers USE_WIDTH= too, since that name ends in the same text.
    EXPECT_EQ(xml.find("WIDTH="), std::string::npos);
    EXPECT_EQ(xml.find("FLENGTH="), std::string::npos);
}

TEST(OpticModelBase, MeshActivation)
{
    RectProbe m;
    double x[25], y[25];
    NominalMesh(x, y);
    m.SetMesh(x, y);
    // Activation depends on the values, not on the call: handing over the nominal grid leaves the
    // step off.
    EXPECT_FALSE(m.MeshActive());
    // One coordinate of one control point is enough to switch the step on.
    x[7] += 0.01;
    m.SetMesh(x, y);
    EXPECT_TRUE(m.MeshActive());
    double gx[25], gy[25];
    m.GetMesh(gx, gy);
    EXPECT_EQ(gx[7], x[7]);
    EXPECT_EQ(gy[24], y[24]);
}

TEST(OpticModelBase, MeshTransformWeights)
{
    RectProbe m;
    double x[25], y[25];
    NominalMesh(x, y);
    // Control point 12 is the middle of the grid, at (0, 0) in mesh coordinates.
    x[12] += 0.01;
    m.SetMesh(x, y);

    // The centre point moves by 0.01 times the centre control point's share of the weights.
    auto expectedShift = [](double u, double v, int k) {
        // The shift is a weighted mean over all 25 points, so the weight of k is divided by the
        // sum. Distances are measured to the nominal positions, not to the shifted ones.
        double sum = 0.0;
        for (int j = 0; j < 25; ++j) {
            const double dx = u - NominalX(j), dy = v - NominalY(j);
            sum += Weight(dx * dx + dy * dy);
        }
        const double dx = u - NominalX(k), dy = v - NominalY(k);
        return Weight(dx * dx + dy * dy) / sum;
    };
    // Image coordinates run from 0 to 1 and mesh coordinates are 0.5 less, so this point is mesh
    // (0, 0).
    double px = 0.5, py = 0.5;
    m.MeshTransform(px, py);
    EXPECT_NEAR(px - 0.5, 0.01 * expectedShift(0.0, 0.0, 12), 1e-15);
    EXPECT_EQ(py, 0.5);
    const double centreShift = px - 0.5;

    // Points farther away move less.
    double fx = 0.1, fy = 0.1;
    // Here the squared distance to the centre point is 0.32, which gives it weight 6^-1.6, about
    // 0.057, instead of 1.
    m.MeshTransform(fx, fy);
    EXPECT_NEAR(fx - 0.1, 0.01 * expectedShift(-0.4, -0.4, 12), 1e-15);
    EXPECT_LT(fx - 0.1, centreShift);

    // Squared distance 0.5 from control point 0: weight T[500]^5.
    NominalMesh(x, y);
    // The grid was refilled first, so the earlier shift of point 12 no longer adds to the result.
    x[0] += 0.02;
    m.SetMesh(x, y);
    px = 0.5;
    py = 0.5;
    m.MeshTransform(px, py);
    double sum = 0.0;
    for (int j = 0; j < 25; ++j)
        sum += Weight(NominalX(j) * NominalX(j) + NominalY(j) * NominalY(j));
    EXPECT_NEAR(px - 0.5, 0.02 * std::pow(6.0, -2.5) / sum, 1e-15);

    // Squared distance 4 from control point 0 gives weight 0: only that point is moved, so
    // (2.0, 0.0) stays where it is although other points still have weight.
    px = 2.0;
    // In mesh coordinates this is (1.5, -0.5), exactly 2 to the right of point 0. The index is
    // 4000, the first one with weight 0.
    py = 0.0;
    m.MeshTransform(px, py);
    EXPECT_DOUBLE_EQ(px, 2.0);
    EXPECT_DOUBLE_EQ(py, 0.0);
}

TEST(OpticModelBase, MeshFarPointsStayUnchanged)
{
    RectProbe m;
    double x[25], y[25];
    NominalMesh(x, y);
    // With all points shifted, a weight left over from any of them would move the result.
    for (int k = 0; k < 25; ++k)
        x[k] += 0.01;
    m.SetMesh(x, y);
    // No control point within reach: the weight sum is 0 and the point does not move.
    double px = 10.0, py = 10.0;
    // The nearest control point is (0.5, 0.5), at squared distance 162. With a weight sum of 0, an
    // unguarded mean would divide by zero.
    m.MeshTransform(px, py);
    EXPECT_EQ(px, 10.0);
    EXPECT_EQ(py, 10.0);
    px = -8.0;
    py = 0.5;
    // The inverse needs the same guard; here the nearest points are 8 away.
    m.MeshInvTransform(px, py);
    EXPECT_EQ(px, -8.0);
    EXPECT_EQ(py, 0.5);
    // NaN fails ordinary range comparisons, so it needs a case of its own; x has to stay NaN.
    px = NAN;
    py = 0.5;
    m.MeshTransform(px, py);
    EXPECT_TRUE(std::isnan(px));
}

TEST(OpticModelBase, MeshInverseUndoesSmallDisplacements)
{
    RectProbe m;
    double x[25], y[25];
    NominalMesh(x, y);
    // Different factors for x and y make neighbouring points move in different directions, by at
    // most 0.003 on each axis.
    for (int k = 0; k < 25; ++k) {
        x[k] += 0.003 * std::sin(k * 1.3);
        y[k] += 0.003 * std::cos(k * 0.7);
    }
    m.SetMesh(x, y);
    // 0.125 is exact in binary, so the loops reach 1.0 itself and cover 9 x 9 points.
    for (double u = 0.0; u <= 1.0; u += 0.125)
        for (double v = 0.0; v <= 1.0; v += 0.125) {
            double px = u, py = v;
            m.MeshTransform(px, py);
            m.MeshInvTransform(px, py);
            EXPECT_NEAR(px, u, 5e-4);
            EXPECT_NEAR(py, v, 5e-4);
        }
}

TEST(OpticModelBase, CorrectionStepsFormulas)
{
    RectProbe m;
    m.SetShearX(0.1);
    m.SetShearY(-0.05);
    m.SetOffsetX(0.02);
    m.SetOffsetY(-0.03);
    m.SetZoom(1.25);
    const double x = 0.7, y = 0.2;
    double cx = x, cy = y;
    m.ApplyCorrections(cx, cy);
    // Both shears start from the uncorrected x and y and act about the centre 0.5: x1 = 0.7 + 0.03
    // = 0.73 and y1 = 0.2 + 0.01 = 0.21.
    const double x1 = x - (y - 0.5) * 0.1, y1 = y - (x - 0.5) * -0.05;
    // The order is shear, offset, zoom, and the zoom scales about the corner (0, 0): (0.73 - 0.02)
    // * 1.25 = 0.8875. Another order gives other numbers.
    EXPECT_DOUBLE_EQ(cx, (x1 - 0.02) * 1.25);
    EXPECT_DOUBLE_EQ(cy, (y1 + 0.03) * 1.25);
    // Undoing runs the steps backwards; the shear part is solvable because 1 - 0.1 * -0.05 = 1.005
    // is not 0.
    EXPECT_TRUE(m.UndoCorrections(cx, cy));
    EXPECT_NEAR(cx, x, 1e-15);
    EXPECT_NEAR(cy, y, 1e-15);
}

TEST(OpticModelBase, SingularShearCannotBeUndone)
{
    RectProbe m;
    // The shear is a 2 x 2 linear map with determinant 1 - 2.0 * 0.5 = 0, so it has no inverse.
    m.SetShearX(2.0);
    m.SetShearY(0.5);
    double x = 0.3, y = 0.6;
    EXPECT_FALSE(m.UndoCorrections(x, y));
    // A failed undo leaves the caller's point as it was.
    EXPECT_EQ(x, 0.3);
    EXPECT_EQ(y, 0.6);
    // With a usable lens in place, the failure below comes from the shear and not from missing
    // lens data.
    m.SetSensorSize(6, 4);
    m.SetFocalLength(5);
    double ix = -1, iy = -1;
    EXPECT_FALSE(m.DirectionToImage(1, 0, 0, ix, iy));
    EXPECT_FALSE(std::isnan(ix));

}

TEST(OpticModelBase, RotationMatchesIndependentComposition)
{
    if (!optictest::HaveNumpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is missing";
    struct Case
    {
        double pan, tilt, roll, innerPan, innerTilt;
    } cases[] = {{30, 20, 10, 5, -7}, {-150, 75, -40, 12, 3}, {0, -89, 0, 0, 45},
                 {179, 0, 90, -90, 0}};
    optictest::TempDir dir;
    // The script multiplies the rotations from the outside in: pan, tilt, roll, inner pan, inner
    // tilt. A vector therefore meets the inner angles first.
    std::string script =
        "import numpy as np\n"
        "from scipy.spatial.transform import Rotation as R\n"
        "cases = [\n";
    for (const Case& c : cases)
        script += "  (" + std::to_string(c.pan) + "," + std::to_string(c.tilt) + "," +
                  std::to_string(c.roll) + "," + std::to_string(c.innerPan) + "," +
                  std::to_string(c.innerTilt) + "),\n";
    // Tilt raises the view (x towards z): a rotation about y by minus the tilt in the
    // right-handed sense. Roll turns about the view axis x; pans turn about z.
    script +=
        "]\n"
        "for p, t, r, ip, it in cases:\n"
        "  rot = (R.from_euler('z', p, degrees=True) * R.from_euler('y', -t, degrees=True) *\n"
        "         R.from_euler('x', r, degrees=True) * R.from_euler('z', ip, degrees=True) *\n"
        "         R.from_euler('y', -it, degrees=True))\n"
        "  m = rot.as_matrix()\n"
        "  print(' '.join(repr(float(v)) for v in m.flatten()))\n";
    const std::vector<double> expected = optictest::RunPython(dir, script);
    // Each case prints nine numbers, row by row; the count is asserted before they are indexed.
    ASSERT_EQ(expected.size(), 9u * (sizeof(cases) / sizeof(cases[0])));
    size_t at = 0;
    for (const Case& c : cases) {
        RectProbe m;
        m.SetCamDirection(c.pan, c.tilt, c.roll);
        m.SetInnerPan(c.innerPan);
        m.SetInnerTilt(c.innerTilt);
        double r[3][3], inv[3][3];
        m.Rotation(r);
        m.InverseRotation(inv);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(r[i][j], expected[at + 3 * i + j], 1e-12) << c.pan << " " << i << j;
                // The inverse of a rotation is its transpose, hence the swapped indices.
                EXPECT_NEAR(inv[j][i], expected[at + 3 * i + j], 1e-12);
            }
        at += 9;
    }
}

TEST(OpticModelBase, AssignmentBetweenKinds)
{
    Rectilinear source;
    source.SetPan(12);
    source.SetShearX(0.01);
    source.SetDescription("lens");
    Equidistant other;
    const std::string before = optictest::SaveToText(other);
    // Assignment takes a pointer. A source of another kind, or null, changes nothing and still
    // returns the target.
    EXPECT_EQ(other.operator=(&source), &other);
    EXPECT_EQ(optictest::SaveToText(other), before);
    EXPECT_EQ(other.operator=(nullptr), &other);
    EXPECT_EQ(optictest::SaveToText(other), before);

    // Same kind: every attribute becomes set, 0 where the source's was unset.
    Rectilinear copy;
    copy.operator=(&source);
    EXPECT_EQ(copy.GetPan(), 12.0);
    EXPECT_EQ(copy.GetShearX(), 0.01);
    EXPECT_STREQ(copy.GetDescriptionA(), "lens");
    const std::string xml = optictest::SaveToText(copy);
    for (const char* name : {"TILT", "ROLL", "OFFSET_X", "OFFSET_Y", "SHEAR_Y", "FLENGTH",
                             "WIDTH", "HEIGHT", "USE_WIDTH", "USE_HEIGHT", "XRES", "YRES"})
        EXPECT_NE(xml.find(std::string(" ") + name + "=\"0.000000000E+00\""), std::string::npos)
            << name;

    // Assigning a model to itself changes nothing.
    Rectilinear self;
    // Few attributes are set here, so a self-assignment that ran the full copy would show up as
    // extra zero attributes in the text.
    self.SetDescription("keep");
    const std::string selfBefore = optictest::SaveToText(self);
    self.operator=(&self);
    EXPECT_EQ(optictest::SaveToText(self), selfBefore);
}

TEST(OpticModelBase, DescriptionTexts)
{
    Rectilinear m;
    m.SetDescription("Objektiv f\xC3\xBCr Kuppel");
    EXPECT_EQ(std::wstring(m.GetDescriptionW()), L"Objektiv f\u00FCr Kuppel");
    // The last character lies beyond U+FFFF and takes four bytes in UTF-8.
    m.SetDescription(L"\u00C5ngstr\u00F6m \U0001F4F7");
    EXPECT_STREQ(m.GetDescriptionA(), "\xC3\x85ngstr\xC3\xB6m \xF0\x9F\x93\xB7");
    // The cast selects the narrow overload; null clears both the narrow and the wide text.
    m.SetDescription(static_cast<const char*>(nullptr));
    EXPECT_EQ(m.GetDescriptionA(), nullptr);
    EXPECT_EQ(m.GetDescriptionW(), nullptr);

    // Invalid UTF-8: bad bytes become U+FFFD in both copies, the rest is kept.
    m.SetDescription("ab\xFF" "c\xC3");
    // The final byte 0xC3 starts a two-byte sequence that never finishes, so it counts as one bad
    // byte.
    EXPECT_EQ(std::wstring(m.GetDescriptionW()), L"ab\uFFFDc\uFFFD");
    // The narrow text is the repaired one, not the bytes passed in. The literal is split because c
    // would otherwise be read as part of the hex escape.
    EXPECT_STREQ(m.GetDescriptionA(), "ab\xEF\xBF\xBD" "c\xEF\xBF\xBD");

    m.SetDescription(L"");
    // An empty description is still a description and differs from the null one above.
    ASSERT_NE(m.GetDescriptionA(), nullptr);
    EXPECT_STREQ(m.GetDescriptionA(), "");
}
