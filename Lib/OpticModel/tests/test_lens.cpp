// Rectilinear and equidistant models: worked cases, outside oracles and round trips.
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "OpticTestUtil.h"
#include "Probe.h"

namespace {

// Checks how the rectilinear and equidistant kinds map image points to directions or angles and
// back. Models are loaded from small XML texts or built with setters, then compared with
// hand-worked values, with numpy and scipy results, or with their own inverse. Image coordinates
// run from 0 to 1 with y downwards; directions have x along the view, y to the right and z up. A
// changed tilt reaches the image-to-direction mapping after the next preparation, so tests that
// tilt a model mostly call PrepareProjection before mapping.
constexpr double kEps = 1e-12;

// The attributes go on the root element and the children inside it, so a test can supply lens data
// in either place.
std::unique_ptr<OpticModel> Load(const std::string& type, const std::string& attributes,
                                  const std::string& children)
{
    return optictest::LoadFromText("<OPTIC_MODEL type=\"" + type + "\" " + attributes + ">" +
                                   children + "</OPTIC_MODEL>");
}

// The field of view is the full angle in degrees across the image, so 90 puts the edges 45 degrees
// from the axis.
std::unique_ptr<OpticModel> Fov(const std::string& type, double w, double h,
                                 const std::string& more = "")
{
    return Load(type, "",
                "<fov width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
                    "\"/>" + more);
}

// ASSERT_TRUE returns from this helper alone; the calling test goes on after a failure.
void ExpectDirection(OpticModel& m, double x, double y, double ex, double ey, double ez,
                     double tol = kEps)
{
    // Starting from NaN makes the comparisons fail for any output that the call leaves unwritten.
    double dx = NAN, dy = NAN, dz = NAN;
    ASSERT_TRUE(m.ImageToDirection(x, y, dx, dy, dz)) << x << " " << y;
    EXPECT_NEAR(dx, ex, tol) << x << " " << y;
    EXPECT_NEAR(dy, ey, tol) << x << " " << y;
    EXPECT_NEAR(dz, ez, tol) << x << " " << y;
}

} // namespace

TEST(Rectilinear, FieldOfView90)
{
    auto m = Fov("rectilinear", 90, 90);
    ASSERT_TRUE(m);
    const double s = std::sqrt(0.5);
    // At the right edge the tangent is 1, so the direction is (1, 1, 0) divided by the square root
    // of 2.
    ExpectDirection(*m, 1.0, 0.5, s, s, 0.0);
    ExpectDirection(*m, 0.5, 0.5, 1.0, 0.0, 0.0);
    // y = 0 is the top of the image, so z is positive.
    ExpectDirection(*m, 0.5, 0.0, s, 0.0, s);
    double pan = NAN, tilt = NAN;
    EXPECT_TRUE(m->ImageToAngles(1.0, 0.5, pan, tilt));
    EXPECT_NEAR(pan, 45.0, kEps);
    EXPECT_NEAR(tilt, 0.0, kEps);
    double x = NAN, y = NAN;
    EXPECT_TRUE(m->AnglesToImage(45, 0, x, y));
    EXPECT_NEAR(x, 1.0, kEps);
    EXPECT_NEAR(y, 0.5, kEps);
    // This direction is exactly opposite to the right edge. Dividing by the depth alone would give
    // x = 1.0 again, so directions behind the camera need their own check.
    EXPECT_FALSE(m->AnglesToImage(-135, 0, x, y));
}

TEST(Rectilinear, FocalLengthAndSensor)
{
    Rectilinear m;
    m.SetFocalLength(8);
    m.SetSensorSize(8, 6);
    ExpectDirection(m, 0.5, 0.5, 1.0, 0.0, 0.0);
    // Scale 1 and 0.75: the right edge lies at tan = 0.5, the top edge at tan = 0.375.
    const double n1 = std::sqrt(1.0 + 0.25), n2 = std::sqrt(1.0 + 0.375 * 0.375);
    ExpectDirection(m, 1.0, 0.5, 1.0 / n1, 0.5 / n1, 0.0);
    ExpectDirection(m, 0.5, 0.0, 1.0 / n2, 0.0, 0.375 / n2);
    // The sensor size and focal length used for the projection can also be read back through the
    // general getters.
    EXPECT_EQ(m.GetFocalLength(), 8.0);
    EXPECT_EQ(m.GetSensorWidth(), 8.0);
    EXPECT_EQ(m.GetSensorHeight(), 6.0);
}

TEST(Rectilinear, PanAndPointsOutside)
{
    auto m = Fov("rectilinear", 60, 40);
    // The pan acts at once, without another preparation, which is not so for the tilt.
    m->SetPan(30);
    double pan = NAN, tilt = NAN;
    EXPECT_TRUE(m->ImageToAngles(0.5, 0.5, pan, tilt));
    EXPECT_NEAR(pan, 30.0, kEps);
    EXPECT_NEAR(tilt, 0.0, kEps);
    pan = tilt = NAN;
    // A point outside the image returns false but still fills in the angles. The tangent is 1.4 *
    // tan 30 = 0.808, about 39 degrees, so the pan is near 69.
    EXPECT_FALSE(m->ImageToAngles(1.2, 0.5, pan, tilt));
    EXPECT_GT(pan, 30.0 + 30.0);
    EXPECT_NEAR(tilt, 0.0, kEps);
}

// The rectilinear ImageToAngles maps the given point itself; ImageToDirection corrects it.
TEST(Rectilinear, ImageToAnglesAppliesNoCorrections)
{
    auto m = Fov("rectilinear", 90, 90);
    m->SetOffsetX(0.1);
    m->SetZoom(1.2);
    double pan = NAN, tilt = NAN;
    // Neither the offset nor the zoom moves the result: the middle stays at pan 0 and the right
    // edge at 45.
    ASSERT_TRUE(m->ImageToAngles(0.5, 0.5, pan, tilt));
    EXPECT_NEAR(pan, 0.0, kEps);
    EXPECT_NEAR(tilt, 0.0, kEps);
    ASSERT_TRUE(m->ImageToAngles(1.0, 0.5, pan, tilt));
    EXPECT_NEAR(pan, 45.0, kEps);
    // Corrected, (0.5, 0.5) becomes ((0.5 - 0.1) * 1.2, 0.5 * 1.2).
    const double u = 2.0 * (0.48 - 0.5), v = 2.0 * (0.6 - 0.5);
    // u is -0.04 and v is 0.2; v enters the direction with a minus sign because image y points
    // down.
    const double n = std::sqrt(1.0 + u * u + v * v);
    ExpectDirection(*m, 0.5, 0.5, 1.0 / n, u / n, -v / n);
}

TEST(Rectilinear, NotReadyWithoutLensData)
{
    optictest::Reader r("<OPTIC_MODEL type=\"rectilinear\" PAN=\"5\"/>");
    Rectilinear m;
    // Load reports false when the element has attributes but nothing to build a projection from.
    EXPECT_FALSE(m.Load(r.reader));
    // The 7s are markers: a model that is not ready must leave the outputs untouched.
    double a = 7, b = 7, c = 7;
    EXPECT_FALSE(m.ImageToDirection(0.5, 0.5, a, b, c));
    EXPECT_FALSE(m.ImageToAngles(0.5, 0.5, a, b));
    EXPECT_FALSE(m.DirectionToImage(1, 0, 0, a, b));
    EXPECT_FALSE(m.AnglesToImage(0, 0, a, b));
    EXPECT_EQ(a, 7.0);
    EXPECT_EQ(b, 7.0);
    EXPECT_EQ(c, 7.0);
    // Clearing the lens data makes a ready model not ready again.
    m.SetFocalLength(8);
    m.SetSensorSize(8, 6);
    EXPECT_TRUE(m.ImageToDirection(0.5, 0.5, a, b, c));
    // A focal length of 0 clears the value, and the sensor size alone does not define a
    // projection.
    m.SetFocalLength(0);
    EXPECT_FALSE(m.ImageToDirection(0.5, 0.5, a, b, c));
}

TEST(Rectilinear, SetCenterAndSensorSizeClearing)
{
    Rectilinear m;
    m.SetFocalLength(10);
    EXPECT_TRUE(m.SetSensorSize(10, 10));
    // For this kind the centre is the absolute image position of the optical axis.
    EXPECT_TRUE(m.SetCenter(0.6, 0.5));
    ExpectDirection(m, 0.6, 0.5, 1.0, 0.0, 0.0);
    EXPECT_TRUE(m.SetCenter(0, 0.4)); // clears the centre: back to the middle
    ExpectDirection(m, 0.5, 0.5, 1.0, 0.0, 0.0);
    // A bad size returns false and makes the model unusable, yet the width and height getters keep
    // the last good values.
    EXPECT_FALSE(m.SetSensorSize(-1, 4));
    EXPECT_EQ(m.GetSensorWidth(), 10.0);
    EXPECT_EQ(m.GetSensorHeight(), 10.0);
    double a, b, c;
    EXPECT_FALSE(m.ImageToDirection(0.5, 0.5, a, b, c));
    const std::string xml = optictest::SaveToText(m);
    // Cleared sizes and centres are still written, as elements without attributes.
    EXPECT_NE(xml.find("<sensor_size/>"), std::string::npos);
    EXPECT_NE(xml.find("<center/>"), std::string::npos);
}

TEST(Rectilinear, ForwardMappingKeepsTiltOfLastPreparation)
{
    Rectilinear m;
    m.SetFocalLength(8);
    m.SetSensorSize(8, 6);
    // SetTilt stores the angle but does not prepare again, so the next check still gets the
    // untilted direction.
    m.SetTilt(20);
    ExpectDirection(m, 0.5, 0.5, 1.0, 0.0, 0.0);
    const double t = 20 * M_PI / 180;
    double x = NAN, y = NAN;
    // The way back uses the new tilt at once: a direction 20 degrees up lands in the middle. Until
    // the next preparation the two mappings therefore do not undo each other.
    ASSERT_TRUE(m.DirectionToImage(std::cos(t), 0.0, std::sin(t), x, y));
    EXPECT_NEAR(x, 0.5, kEps);
    EXPECT_NEAR(y, 0.5, kEps);
    // Setting the same size again is enough to prepare the projection, and the tilt then shows.
    m.SetSensorSize(8, 6);
    ExpectDirection(m, 0.5, 0.5, std::cos(t), 0.0, std::sin(t));
}

TEST(Rectilinear, DirectionsThatCannotBeMapped)
{
    auto m = Fov("rectilinear", 90, 90);
    double x = 3, y = 3;
    // The depth along the view is 0 here, so the perspective division has no result.
    EXPECT_FALSE(m->DirectionToImage(0, 1, 0, x, y));   // perpendicular to the view
    EXPECT_FALSE(m->DirectionToImage(0, 0, 0, x, y));   // no direction
    EXPECT_FALSE(m->DirectionToImage(-1, 0, 0, x, y));  // behind
    EXPECT_FALSE(m->DirectionToImage(NAN, 0, 0, x, y));
    // This would land at x = 0.5 + 2.5 / 2 = 1.75.
    EXPECT_FALSE(m->DirectionToImage(1, 2.5, 0, x, y)); // far outside
    // This would land at x = 0.5 + 1.2 / 2 = 1.1.
    EXPECT_FALSE(m->DirectionToImage(1, 1.2, 0, x, y)); // inside -0.5..1.5, outside 0..1
}

TEST(Equidistant, FieldOfView180)
{
    auto m = Fov("equidistant", 180, 180);
    // The angle grows in proportion to the distance from the centre: half the image width stands
    // for 90 degrees, so the right edge looks straight along y. A pinhole model could not reach
    // that angle.
    ExpectDirection(*m, 1.0, 0.5, 0.0, 1.0, 0.0);
    ExpectDirection(*m, 0.5, 0.5, 1.0, 0.0, 0.0);
    ExpectDirection(*m, 0.5, 0.0, 0.0, 0.0, 1.0);
    double x = NAN, y = NAN;
    EXPECT_TRUE(m->DirectionToImage(1, 0, 0, x, y));
    EXPECT_NEAR(x, 0.5, kEps);
    EXPECT_NEAR(y, 0.5, kEps);
    // A direction a rounding step longer than 1 still maps (acos argument clamped).
    EXPECT_TRUE(m->DirectionToImage(1.0000000000000002, 0, 0, x, y));
    // Without the clamp the arccosine would be NaN. The clamped angle is exactly 0, so the result
    // is exactly the centre.
    EXPECT_EQ(x, 0.5);
    EXPECT_EQ(y, 0.5);
    // Straight behind has no range check and no division by zero.
    EXPECT_TRUE(m->DirectionToImage(-1, 0, 0, x, y));
    // The direction in which to leave the centre is undefined at 180 degrees, so the test asks for
    // finite values and not for a certain point.
    EXPECT_TRUE(std::isfinite(x) && std::isfinite(y));
}

// The equidistant kind keeps the base SetFocalLength: only "FLENGTH" changes, its own focal
// length stays unset and the projection is not recomputed.
TEST(Equidistant, SetFocalLengthChangesOnlyTheBaseAttribute)
{
    // The sensor size is present so that a focal length, if it were used, would complete a second
    // way to define the lens.
    auto m = Load("equidistant", "", "<sensor_size width=\"8\" height=\"8\"/><fov width=\"180\" height=\"180\"/>");
    ASSERT_TRUE(m);
    m->SetFocalLength(8);
    EXPECT_EQ(m->GetFocalLength(), 8.0);
    // Had the 8 been used, the edge would lie at 4 / 8 = 0.5 radians instead of 90 degrees.
    ExpectDirection(*m, 1.0, 0.5, 0.0, 1.0, 0.0);
    // An explicit preparation shows that the value is not merely waiting to be picked up.
    m->PrepareProjection();
    ExpectDirection(*m, 1.0, 0.5, 0.0, 1.0, 0.0); // still the field of view, not 8 / 8
    const std::string xml = optictest::SaveToText(*m);
    // The blank and the capitals pick out the general attribute; the lens's own focal length has a
    // different name, checked next.
    EXPECT_NE(xml.find(" FLENGTH=\"8.000000000E+00\""), std::string::npos);
    EXPECT_EQ(xml.find("focal_length="), std::string::npos);

    // The rectilinear kind takes it as its own focal length and prepares again.
    auto r = Load("rectilinear", "", "<sensor_size width=\"8\" height=\"8\"/><fov width=\"90\" height=\"90\"/>");
    ASSERT_TRUE(r);
    // For this kind the focal length wins over the field of view: half the sensor, 4, over 16
    // gives a tangent of 0.25 instead of 1.
    r->SetFocalLength(16);
    const double n = std::sqrt(1.0 + 0.25 * 0.25);
    ExpectDirection(*r, 1.0, 0.5, 1.0 / n, 0.25 / n, 0.0);
}

TEST(Equidistant, FieldOfView90)
{
    auto m = Fov("equidistant", 90, 90);
    const double s = std::sqrt(0.5);
    ExpectDirection(*m, 1.0, 0.5, s, s, 0.0);
    double a, b, c;
    // x = 1.2 lies 0.7 from the centre and would mean 63 degrees, beyond the 45 at the edge.
    EXPECT_FALSE(m->ImageToDirection(1.2, 0.5, a, b, c));
    EXPECT_FALSE(m->ImageToAngles(1.2, 0.5, a, b));
    double pan, tilt;
    EXPECT_TRUE(m->ImageToAngles(1.0, 0.5, pan, tilt));
    EXPECT_NEAR(pan, 45.0, kEps);
    EXPECT_NEAR(tilt, 0.0, kEps);
    // DirectionToImage has no range check.
    double x, y;
    // 170 degrees maps to about 0.5 + 170 / 90 = 2.39, far outside the image, and still returns
    // true. Callers must check the range themselves.
    EXPECT_TRUE(m->AnglesToImage(170, 0, x, y));
    EXPECT_GT(x, 1.0);
}

TEST(LensModels, CentreValues)
{
    // The equidistant centre is an offset from the middle, so 0.1 puts the axis at 0.6.
    auto e = Load("equidistant", "", "<fov width=\"90\" height=\"90\"/><center v0=\"0.1\" v1=\"0\"/>");
    ExpectDirection(*e, 0.6, 0.5, 1.0, 0.0, 0.0);
    // The rectilinear centre is the position itself. The same element thus means different things
    // for the two kinds, and both cases here end at x = 0.6.
    auto r = Load("rectilinear", "", "<fov width=\"90\" height=\"90\"/><center v0=\"0.6\" v1=\"0.5\"/>");
    ExpectDirection(*r, 0.6, 0.5, 1.0, 0.0, 0.0);
    double x, y;
    ASSERT_TRUE(r->DirectionToImage(1, 0, 0, x, y));
    EXPECT_NEAR(x, 0.6, kEps);
    ASSERT_TRUE(e->DirectionToImage(1, 0, 0, x, y));
    EXPECT_NEAR(x, 0.6, kEps);
}

TEST(LensModels, AnglesNearTheZenithStayFinite)
{
    for (const char* type : {"rectilinear", "equidistant"}) {
        auto m = Fov(type, 60, 60);
        m->SetTilt(90);
        // Without this the image-to-angle mapping would still use the level view and not come near
        // the zenith.
        m->PrepareProjection();
        for (double pan : {0.0, 33.0, 90.0, -120.0}) {
            m->SetPan(pan);
            for (double x = 0.45; x <= 0.55; x += 0.025) {
                double p = NAN, t = NAN;
                // The return value is left out on purpose of the check: near the zenith the pan
                // jumps, and what counts is that rounding makes neither angle NaN nor pushes the
                // tilt above 90.
                m->ImageToAngles(x, 0.5, p, t);
                EXPECT_TRUE(std::isfinite(p) && std::isfinite(t)) << type << " " << x;
                EXPECT_LE(t, 90.0);
            }
        }
    }
}

// Forward, then backward, over a grid, with shear, offset, zoom, mesh, pan and tilt active.
TEST(LensModels, RoundTripWithEveryCorrection)
{
    for (const char* type : {"rectilinear", "equidistant"}) {
        auto m = Fov(type, 70, 50);
        ASSERT_TRUE(m);
        m->SetShearX(0.02);
        m->SetShearY(-0.015);
        m->SetOffsetX(0.01);
        m->SetOffsetY(-0.02);
        m->SetZoom(1.05);
        double mx[25], my[25];
        m->GetMesh(mx, my);
        for (int k = 0; k < 25; ++k) {
            // The mesh shifts are small, at most 0.002 on each axis, because the mesh inverse is
            // approximate.
            mx[k] += 0.002 * std::sin(k * 0.9);
            my[k] -= 0.002 * std::cos(k * 1.7);
        }
        m->SetMesh(mx, my);
        m->SetCamDirection(40, 25, 0);
        // The tilt changed after loading; without preparing again, forward and backward would use
        // different rotations.
        m->PrepareProjection();
        const bool fisheye = std::string(type) == "equidistant";
        int mapped = 0;
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 10; ++j) {
                // The samples are cell centres from 0.05 to 0.95, which keeps them off the image
                // border.
                const double x = 0.05 + 0.1 * i, y = 0.05 + 0.1 * j;
                // The fisheye maps only the ellipse inside its field of view.
                if (fisheye && (x - 0.5) * (x - 0.5) + (y - 0.5) * (y - 0.5) > 0.16)
                    continue;
                double dx, dy, dz, bx = NAN, by = NAN;
                ASSERT_TRUE(m->ImageToDirection(x, y, dx, dy, dz)) << type << x << " " << y;
                // The mapping must return a unit vector, also with all corrections active.
                EXPECT_NEAR(dx * dx + dy * dy + dz * dz, 1.0, 1e-12);
                ASSERT_TRUE(m->DirectionToImage(dx, dy, dz, bx, by)) << type << x << " " << y;
                // The mesh inverse is approximate; everything else is exact.
                EXPECT_NEAR(bx, x, 2e-4) << type;
                EXPECT_NEAR(by, y, 2e-4) << type;
                double pan, tilt, ax, ay;
                ASSERT_TRUE(m->ImageToAngles(x, y, pan, tilt));
                ASSERT_TRUE(m->AnglesToImage(pan, tilt, ax, ay));
                // The rectilinear ImageToAngles skips the corrections while AnglesToImage applies
                // them, so its angles do not lead back to the same point. That holds for the
                // equidistant kind alone.
                if (fisheye) {
                    EXPECT_NEAR(ax, x, 2e-4);
                    EXPECT_NEAR(ay, y, 2e-4);
                }
                ++mapped;
            }
        // The count guards against a loop that skips too much: the circle of radius 0.4 contains
        // 52 of the 100 samples, and the rectilinear model must map them all.
        EXPECT_GE(mapped, fisheye ? 40 : 100);
    }
}

// Rectilinear ImageToAngles applies no corrections: without them it is exactly the inverse
// of AnglesToImage.
TEST(Rectilinear, AnglesRoundTripWithoutCorrections)
{
    auto m = Fov("rectilinear", 80, 60);
    m->SetCamDirection(-20, 30, 0);
    m->PrepareProjection();
    // Steps of 0.25 are exact, so the border values 0 and 1 are tested themselves.
    for (double x = 0.0; x <= 1.0; x += 0.25)
        for (double y = 0.0; y <= 1.0; y += 0.25) {
            double pan, tilt, ax, ay;
            ASSERT_TRUE(m->ImageToAngles(x, y, pan, tilt));
            // Rounding may push a border point just outside 0..1, where the mapping returns false.
            // That is accepted on the border, but the coordinates are still compared below.
            ASSERT_TRUE(m->AnglesToImage(pan, tilt, ax, ay) || x == 0.0 || x == 1.0 ||
                        y == 0.0 || y == 1.0);
            EXPECT_NEAR(ax, x, 1e-9);
            EXPECT_NEAR(ay, y, 1e-9);
        }
}

// The rectilinear model against the ideal pinhole camera and the equidistant model against
// r = f * theta, both computed by numpy and scipy.
TEST(LensModels, MatchIdealProjectionsComputedOutside)
{
    if (!optictest::HaveNumpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is missing";
    const double f = 12.0, w = 17.3, h = 13.0, pan = 35.0, tilt = -15.0;
    // The points go to Python as fractions, so both sides compute the same quotient. The nesting,
    // i outside and j inside, must match the comparing loop below.
    std::string points;
    for (int i = 0; i <= 5; ++i)
        for (int j = 0; j <= 4; ++j)
            points += "(" + std::to_string(i) + "/5," + std::to_string(j) + "/4),";
    // For each point the script prints six numbers: the pinhole direction, then the equidistant
    // one. The pinhole vector is normalised before it is turned; the equidistant one has unit
    // length by construction.
    const std::string script =
        "import numpy as np\n"
        "from scipy.spatial.transform import Rotation as R\n"
        "f, w, h, pan, tilt = " + std::to_string(f) + "," + std::to_string(w) + "," +
        std::to_string(h) + "," + std::to_string(pan) + "," + std::to_string(tilt) + "\n"
        "pts = [" + points + "]\n"
        "rot = R.from_euler('z', pan, degrees=True) * R.from_euler('y', -tilt, degrees=True)\n"
        "fwd, right, up = np.array([1.,0,0]), np.array([0,1.,0]), np.array([0,0,1.])\n"
        "for x, y in pts:\n"
        "  sx, sy = (x - 0.5) * w, (y - 0.5) * h  # on the sensor, y downwards\n"
        "  pin = f * fwd + sx * right - sy * up\n"
        "  pin = rot.apply(pin / np.linalg.norm(pin))\n"
        "  r = np.hypot(sx, sy); theta = r / f; phi = np.arctan2(sy, sx)\n"
        "  eq = np.cos(theta) * fwd + np.sin(theta) * (np.cos(phi) * right - np.sin(phi) * up)\n"
        "  eq = rot.apply(eq)\n"
        "  print(' '.join(repr(float(v)) for v in list(pin) + list(eq)))\n";
    optictest::TempDir dir;
    const std::vector<double> expected = optictest::RunPython(dir, script);

    // Here the lens is given by focal length and sensor size, in the same unit, so no field of
    // view takes part.
    const std::string lens = "focal_length=\"" + std::to_string(f) + "\"";
    const std::string sensor = "<sensor_size width=\"" + std::to_string(w) + "\" height=\"" +
                               std::to_string(h) + "\"/>";
    auto rect = Load("rectilinear", lens, sensor);
    auto equi = Load("equidistant", lens, sensor);
    for (OpticModel* m : {rect.get(), equi.get()}) {
        m->SetPan(pan);
        m->SetTilt(tilt);
        m->PrepareProjection();
    }
    size_t at = 0;
    for (int i = 0; i <= 5; ++i)
        for (int j = 0; j <= 4; ++j) {
            const double x = i / 5.0, y = j / 4.0;
            // Too little output from the script stops the test here instead of reading past the
            // end.
            ASSERT_LE(at + 6, expected.size());
            ExpectDirection(*rect, x, y, expected[at], expected[at + 1], expected[at + 2], 1e-12);
            ExpectDirection(*equi, x, y, expected[at + 3], expected[at + 4], expected[at + 5],
                            1e-12);
            double bx = NAN, by = NAN;
            // The border exception is needed for the rectilinear kind, which refuses points
            // outside 0..1; the equidistant call below has no range check and must succeed
            // everywhere.
            ASSERT_TRUE(rect->DirectionToImage(expected[at], expected[at + 1], expected[at + 2],
                                               bx, by) ||
                        i == 0 || i == 5 || j == 0 || j == 4);
            EXPECT_NEAR(bx, x, 1e-12);
            EXPECT_NEAR(by, y, 1e-12);
            ASSERT_TRUE(equi->DirectionToImage(expected[at + 3], expected[at + 4],
                                               expected[at + 5], bx, by));
            EXPECT_NEAR(bx, x, 1e-9);
            EXPECT_NEAR(by, y, 1e-9);
            at += 6;
        }
    // This catches surplus output, which would mean that the two point lists differ.
    EXPECT_EQ(at, expected.size());
}

// A copy maps exactly as its source, also when the source left lens values unset (the copy
// holds them as 0).
TEST(LensModels, DuplicateMapsLikeItsSource)
{
    struct Case
    {
        const char* type;
        // These are written on the root element. The third case gives the focal length as FLENGTH,
        // which the rectilinear kind accepts in place of its own attribute.
        const char* attributes;
        const char* children;
    } cases[] = {
        {"rectilinear", "", "<fov width=\"80\" height=\"60\"/>"},
        {"rectilinear", "focal_length=\"8\"", "<sensor_size width=\"6\" height=\"4\"/>"},
        {"rectilinear", "FLENGTH=\"8\"", "<sensor_size width=\"6\" height=\"4\"/><center v0=\"0.55\" v1=\"0.45\"/>"},
        {"equidistant", "", "<fov width=\"150\" height=\"150\"/>"},
        {"equidistant", "focal_length=\"4\"", "<sensor_size width=\"9\" height=\"9\"/><center v0=\"0.02\" v1=\"-0.01\"/>"},
    };
    for (const Case& c : cases) {
        auto source = Load(c.type, c.attributes, c.children);
        // Pan and zoom are changed after loading, so the copy has to take over the current state
        // and not just the loaded lens data.
        source->SetPan(-60);
        source->SetZoom(1.1);
        // The returned model belongs to the caller, so it goes straight into a unique_ptr.
        std::unique_ptr<OpticModel> copy(DuplicateTransform(source.get()));
        ASSERT_TRUE(copy);
        EXPECT_STREQ(copy->GetTypeName(), c.type);
        // The points stay close to the middle: with a zoom of 1.1 about the corner, 0.7 becomes
        // 0.77, still inside every lens listed.
        const double points[][2] = {{0.5, 0.5}, {0.3, 0.5}, {0.7, 0.4}, {0.45, 0.7}, {0.6, 0.35}};
        for (const auto& [x, y] : points) {
            double a[3], b[3];
            ASSERT_TRUE(source->ImageToDirection(x, y, a[0], a[1], a[2])) << c.children;
            ASSERT_TRUE(copy->ImageToDirection(x, y, b[0], b[1], b[2])) << c.children;
            for (int i = 0; i < 3; ++i)
                EXPECT_DOUBLE_EQ(a[i], b[i]) << c.children;
        }
        // The copy saves and loads as a copy too.
        auto reloaded = optictest::LoadFromText(optictest::SaveToText(*copy));
        double a[3], b[3];
        ASSERT_TRUE(source->ImageToDirection(0.3, 0.7, a[0], a[1], a[2]));
        ASSERT_TRUE(reloaded->ImageToDirection(0.3, 0.7, b[0], b[1], b[2])) << c.children;
        // The text keeps ten significant digits, so the reloaded model agrees closely but not to
        // the last bit.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(a[i], b[i], 1e-9);
    }
}
