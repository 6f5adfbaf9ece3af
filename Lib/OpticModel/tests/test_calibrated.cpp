// The calibrated model: fit, coefficient tables, usable area and the mappings.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OpticTestUtil.h"

namespace {

struct Point
{
    double phi, theta, x, y;
};

std::string Num(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

std::string Lut(const std::vector<Point>& points)
{
    std::string xml;
    for (const Point& p : points)
        xml += "<lut v0=\"" + Num(p.phi) + "\" v1=\"" + Num(p.theta) + "\" v2=\"" + Num(p.x) +
               "\" v3=\"" + Num(p.y) + "\"/>";
    return xml;
}

// A table element with the given leading values (coefficient (i, j) at i + n j).
std::string Table(const char* name, const std::vector<double>& values)
{
    std::string xml = std::string("<") + name;
    for (size_t k = 0; k < values.size(); ++k)
        xml += " v" + std::to_string(k) + "=\"" + Num(values[k]) + "\"";
    return xml + "/>";
}

// n x n table of a linear function c + a * first + b * second.
std::vector<double> Linear(int n, double c, double a, double b)
{
    std::vector<double> v(n * n, 0.0);
    if (n > 0)
        v[0] = c;
    if (n > 1) {
        v[1] = a;     // (1, 0): first variable
        v[n] = b;     // (0, 1): second variable
    }
    return v;
}

// Lens of the tests: azimuth 60 (x - 0.5), elevation -100 (y - 0.5), and back.
Point Sample(double x, double y) { return {60.0 * (x - 0.5), -100.0 * (y - 0.5), x, y}; }

std::vector<Point> Grid(int side)
{
    std::vector<Point> points;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            points.push_back(Sample(0.1 + 0.8 * i / (side - 1), 0.1 + 0.8 * j / (side - 1)));
    return points;
}

std::unique_ptr<OpticModel> Model(const std::string& children, const std::string& attributes = "")
{
    return optictest::LoadFromText("<OPTIC_MODEL type=\"calibrated\" " + attributes + ">" +
                                   children + "</OPTIC_MODEL>");
}

bool Ready(OpticModel& m)
{
    double a, b, c;
    return m.ImageToDirection(0.5, 0.5, a, b, c);
}

// Tables of the test lens, exact.
std::string LinearTables(int n = 6)
{
    return Table("hb_x", Linear(n, 0.5, 1.0 / 60.0, 0.0)) +
           Table("hb_y", Linear(n, 0.5, 0.0, -1.0 / 100.0)) +
           Table("hb_phi", Linear(n, -30.0, 60.0, 0.0)) +
           Table("hb_theta", Linear(n, 50.0, 0.0, -100.0));
}

} // namespace

// Points of the test lens scattered over the image (a fixed sequence).
std::vector<Point> Scattered(int count)
{
    std::vector<Point> points;
    uint32_t state = 7;
    auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / double(1u << 24);
    };
    for (int k = 0; k < count; ++k) {
        const double x = 0.1 + 0.8 * uniform();
        points.push_back(Sample(x, 0.1 + 0.8 * uniform()));
    }
    return points;
}

TEST(Calibrated, ReadinessNeedsPointsThatDetermineTheFit)
{
    // 21 distinct angle pairs in general position determine the 21 coefficients of each
    // grade-6 fit.
    std::vector<Point> points = Scattered(21);
    auto m = Model(Lut(points));
    ASSERT_TRUE(m);
    ASSERT_TRUE(Ready(*m));
    double pan, tilt;
    ASSERT_TRUE(m->ImageToAngles(0.7, 0.4, pan, tilt));
    EXPECT_NEAR(pan, 12.0, 1e-6);
    EXPECT_NEAR(tilt, 10.0, 1e-6);

    // Two of them share their angles: 20 distinct pairs leave a coefficient free.
    points[20].phi = points[3].phi;
    points[20].theta = points[3].theta;
    optictest::Reader r("<OPTIC_MODEL type=\"calibrated\">" + Lut(points) + "</OPTIC_MODEL>");
    Calibrated c;
    EXPECT_TRUE(c.Load(r.reader));
    EXPECT_FALSE(Ready(c));
    EXPECT_TRUE(c.PrepareProjection());
    EXPECT_FALSE(Ready(c));

    // More than ten points, but far fewer than coefficients.
    points.resize(11);
    EXPECT_FALSE(Ready(*Model(Lut(points))));

    // Enough points on too few grid columns and rows: a 5 x 5 grid leaves x^5 and y^5 free.
    EXPECT_FALSE(Ready(*Model(Lut(Grid(5)))));
    EXPECT_TRUE(Ready(*Model(Lut(Grid(6)))));
    // Points on one line (here the image diagonal) determine nothing across it.
    std::vector<Point> diagonal;
    for (int k = 0; k < 40; ++k)
        diagonal.push_back(Sample(0.1 + 0.02 * k, 0.1 + 0.02 * k));
    EXPECT_FALSE(Ready(*Model(Lut(diagonal))));

    // An azimuth of 190 counts as -170, also in the duplicate check.
    points = Scattered(21);
    points[0] = {190.0, 5.0, 0.5, 0.5};
    points[1] = {-170.0, 5.0, 0.6, 0.5};
    EXPECT_FALSE(Ready(*Model(Lut(points))));
    points.push_back(Sample(0.33, 0.77));
    EXPECT_TRUE(Ready(*Model(Lut(points))));

    // Loading again replaces the points: five points after 36 leave the model not ready.
    Calibrated again;
    optictest::Reader many("<OPTIC_MODEL type=\"calibrated\">" + Lut(Grid(6)) + "</OPTIC_MODEL>");
    EXPECT_TRUE(again.Load(many.reader));
    EXPECT_TRUE(Ready(again));
    std::vector<Point> five = Grid(6);
    five.resize(5);
    optictest::Reader few("<OPTIC_MODEL type=\"calibrated\">" + Lut(five) + "</OPTIC_MODEL>");
    EXPECT_TRUE(again.Load(few.reader));
    EXPECT_FALSE(Ready(again));

    // No calibration points at all.
    Calibrated empty;
    EXPECT_FALSE(empty.PrepareProjection());
}

TEST(Calibrated, FittedMappings)
{
    auto m = Model(Lut(Grid(6)));
    ASSERT_TRUE(Ready(*m));
    double pan, tilt;
    ASSERT_TRUE(m->ImageToAngles(0.7, 0.4, pan, tilt));
    EXPECT_NEAR(pan, 12.0, 1e-8);
    EXPECT_NEAR(tilt, 10.0, 1e-8);
    double x, y;
    ASSERT_TRUE(m->AnglesToImage(12.0, 10.0, x, y));
    EXPECT_NEAR(x, 0.7, 1e-9);
    EXPECT_NEAR(y, 0.4, 1e-9);

    // The rotation of the base applies: pan 30 turns every azimuth by 30.
    m->SetPan(30);
    ASSERT_TRUE(m->ImageToAngles(0.7, 0.4, pan, tilt));
    EXPECT_NEAR(pan, 42.0, 1e-8);
    EXPECT_NEAR(tilt, 10.0, 1e-8);
    ASSERT_TRUE(m->AnglesToImage(42.0, 10.0, x, y));
    EXPECT_NEAR(x, 0.7, 1e-9);

    double a, b, c;
    EXPECT_FALSE(m->ImageToDirection(1.01, 0.5, a, b, c));
    EXPECT_FALSE(m->ImageToDirection(0.5, -0.01, a, b, c));
    EXPECT_FALSE(m->ImageToDirection(NAN, 0.5, a, b, c));
}

TEST(Calibrated, CoefficientTables)
{
    // Points of a different lens: the tables win when all four are valid.
    std::vector<Point> other;
    for (const Point& p : Grid(6))
        other.push_back({p.phi * 0.5, p.theta * 0.5, p.x, p.y});
    auto m = Model(Lut(other) + LinearTables());
    ASSERT_TRUE(Ready(*m));
    double pan, tilt;
    ASSERT_TRUE(m->ImageToAngles(0.7, 0.4, pan, tilt));
    EXPECT_NEAR(pan, 12.0, 1e-9);
    EXPECT_NEAR(tilt, 10.0, 1e-9);

    // One table with 35 values is ignored and all four come from the points.
    std::vector<double> broken = Linear(6, 0.5, 1.0 / 60.0, 0.0);
    broken.pop_back();
    auto refit = Model(Lut(other) + Table("hb_x", broken) +
                       Table("hb_y", Linear(6, 0.5, 0.0, -0.01)) +
                       Table("hb_phi", Linear(6, -30.0, 60.0, 0.0)) +
                       Table("hb_theta", Linear(6, 50.0, 0.0, -100.0)));
    ASSERT_TRUE(Ready(*refit));
    ASSERT_TRUE(refit->ImageToAngles(0.7, 0.4, pan, tilt));
    EXPECT_NEAR(pan, 6.0, 1e-8);
    EXPECT_NEAR(tilt, 5.0, 1e-8);

    // Tables without points, and a table side other than 6, load as they are.
    auto tablesOnly = Model(LinearTables(3));
    ASSERT_TRUE(Ready(*tablesOnly));
    // A missing table and no points: not ready.
    EXPECT_FALSE(Ready(*Model(Table("hb_x", Linear(6, 0.5, 1.0 / 60.0, 0.0)))));

    // Tables without values map nothing: alone they leave the model not ready; with points
    // (or beside three valid tables) the four are fitted from the points.
    const std::string empty =
        Table("hb_x", {}) + Table("hb_y", {}) + Table("hb_phi", {}) + Table("hb_theta", {});
    EXPECT_FALSE(Ready(*Model(empty)));
    EXPECT_EQ(optictest::SaveToText(*Model(empty)).find("hb_"), std::string::npos);
    for (const std::string& tables :
         {empty, Table("hb_x", Linear(6, 0.5, 1.0 / 60.0, 0.0)) +
                     Table("hb_y", Linear(6, 0.5, 0.0, -0.01)) +
                     Table("hb_phi", Linear(6, -30.0, 60.0, 0.0)) + Table("hb_theta", {})}) {
        auto fitted = Model(Lut(other) + tables);
        ASSERT_TRUE(Ready(*fitted));
        ASSERT_TRUE(fitted->ImageToAngles(0.7, 0.4, pan, tilt));
        EXPECT_NEAR(pan, 6.0, 1e-8);
        EXPECT_NEAR(tilt, 5.0, 1e-8);
    }
}

TEST(Calibrated, UsableArea)
{
    auto m = Model(LinearTables(),
                   "WIDTH=\"10\" HEIGHT=\"8\" USE_WIDTH=\"8\" USE_HEIGHT=\"6\"");
    double x, y;
    // The x polynomial maps azimuth 27 to 0.95: outside 0.1..0.9.
    EXPECT_FALSE(m->AnglesToImage(27.0, 0.0, x, y));
    EXPECT_TRUE(m->AnglesToImage(21.0, 0.0, x, y));
    EXPECT_NEAR(x, 0.85, 1e-12);
    EXPECT_FALSE(m->AnglesToImage(-25.0, 0.0, x, y)); // 0.0833
    // y: 0.125 .. 0.875.
    EXPECT_FALSE(m->AnglesToImage(0.0, -40.0, x, y)); // 0.9
    EXPECT_TRUE(m->AnglesToImage(0.0, -35.0, x, y));  // 0.85
    EXPECT_NEAR(y, 0.85, 1e-12);
    // Without the usable sizes the whole image is usable.
    auto whole = Model(LinearTables());
    EXPECT_TRUE(whole->AnglesToImage(27.0, 0.0, x, y));
}

TEST(Calibrated, StraightUpAndDown)
{
    auto m = Model(Table("hb_x", Linear(6, 0.5, 1.0 / 60.0, 0.0)) +
                   Table("hb_y", Linear(6, 0.5, 0.0, -1.0 / 200.0)) +
                   Table("hb_phi", Linear(6, -30.0, 60.0, 0.0)) +
                   Table("hb_theta", Linear(6, 100.0, 0.0, -200.0)));
    double x = NAN, y = NAN;
    ASSERT_TRUE(m->DirectionToImage(0, 0, 1, x, y));
    EXPECT_NEAR(x, 0.5, 1e-12);
    EXPECT_NEAR(y, 0.05, 1e-12);
    ASSERT_TRUE(m->DirectionToImage(0, 0, -1, x, y));
    EXPECT_NEAR(y, 0.95, 1e-12);
    // Slightly off the zenith, with e2 rounded to 1 or more: still phi 0, theta 90.
    ASSERT_TRUE(m->DirectionToImage(1e-17, 0, 1.0000000000000002, x, y));
    EXPECT_NEAR(y, 0.05, 1e-12);
    EXPECT_FALSE(m->DirectionToImage(NAN, 0, 0.5, x, y));
}

TEST(Calibrated, WayBackCheck)
{
    // hb_phi disagrees with hb_x by far more than 5 degrees.
    auto m = Model(Table("hb_x", Linear(6, 0.5, 1.0 / 60.0, 0.0)) +
                   Table("hb_y", Linear(6, 0.5, 0.0, -0.01)) +
                   Table("hb_phi", Linear(6, -60.0, 120.0, 0.0)) +
                   Table("hb_theta", Linear(6, 50.0, 0.0, -100.0)));
    double x, y;
    EXPECT_TRUE(m->AnglesToImage(0.0, 0.0, x, y)); // both agree at the centre
    EXPECT_TRUE(m->AnglesToImage(4.0, 0.0, x, y)); // 8 - 4 = 4 degrees apart
    EXPECT_FALSE(m->AnglesToImage(6.0, 0.0, x, y)); // 12 - 6 = 6 degrees apart
}

TEST(Calibrated, SaveWritesPointsAndTables)
{
    const std::vector<Point> points = Grid(6);
    auto m = Model(Lut(points));
    ASSERT_TRUE(Ready(*m));
    const std::string xml = optictest::SaveToText(*m);

    if (optictest::HaveXmllint()) {
        optictest::TempDir dir;
        const std::string path = dir.File("cal.xml");
        optictest::WriteFile(path, xml);
        int code = -1;
        optictest::RunCommand("/usr/bin/xmllint --noout --nonet '" + path + "'", &code);
        EXPECT_EQ(code, 0);
        const std::string names = optictest::RunCommand(
            "/usr/bin/xmllint --nonet --xpath '/*/*' '" + path + "' | grep -o '<[a-z_0-9]*'",
            &code);
        std::string expected;
        for (int k = 0; k < 25; ++k)
            expected += "<mesh_v" + std::to_string(k) + "\n";
        for (size_t k = 0; k < points.size(); ++k)
            expected += "<lut\n";
        expected += "<hb_x\n<hb_y\n<hb_phi\n<hb_theta\n";
        EXPECT_EQ(names, expected);
        // n = 6: 36 values each, "v0" to "v35".
        const std::string count = optictest::RunCommand(
            "/usr/bin/xmllint --nonet --xpath 'count(/*/hb_phi/@*)' '" + path + "'", &code);
        EXPECT_EQ(count, "36\n");
        const std::string last = optictest::RunCommand(
            "/usr/bin/xmllint --nonet --xpath 'name(/*/hb_theta/@*[36])' '" + path + "'", &code);
        EXPECT_EQ(last, "v35\n");
    }

    // Reloaded from its tables, without a fit, it maps the same.
    auto back = optictest::LoadFromText(xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(optictest::SaveToText(*back), xml);
    for (double x : {0.15, 0.5, 0.8})
        for (double y : {0.2, 0.65}) {
            double a, b, pa, pb;
            ASSERT_TRUE(m->ImageToAngles(x, y, a, b));
            ASSERT_TRUE(back->ImageToAngles(x, y, pa, pb));
            EXPECT_NEAR(a, pa, 1e-6);
            EXPECT_NEAR(b, pb, 1e-6);
        }

    // A model that never became ready keeps its points but writes no tables.
    std::vector<Point> few = points;
    few.resize(5);
    const std::string notReady = optictest::SaveToText(*Model(Lut(few)));
    EXPECT_EQ(notReady.find("hb_"), std::string::npos);
    EXPECT_NE(notReady.find("<lut v0="), std::string::npos);
}

TEST(Calibrated, DuplicateAndAssignment)
{
    auto m = Model(Lut(Grid(6)), "WIDTH=\"10\" HEIGHT=\"10\" USE_WIDTH=\"9\" USE_HEIGHT=\"9\"");
    std::unique_ptr<OpticModel> copy(DuplicateTransform(m.get()));
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->GetTypeName(), "calibrated");
    double x1, y1, x2, y2;
    ASSERT_TRUE(m->AnglesToImage(5, 5, x1, y1));
    ASSERT_TRUE(copy->AnglesToImage(5, 5, x2, y2));
    EXPECT_EQ(x1, x2);
    EXPECT_EQ(y1, y2);
    EXPECT_FALSE(copy->AnglesToImage(29, 0, x2, y2)); // usable area copied (0.05 .. 0.95)

    // A copy of a model that cannot map cannot map either.
    auto few = Model(Lut({Sample(0.5, 0.5), Sample(0.6, 0.4)}));
    std::unique_ptr<OpticModel> fewCopy(DuplicateTransform(few.get()));
    EXPECT_FALSE(Ready(*fewCopy));
    EXPECT_EQ(optictest::SaveToText(*fewCopy).find("hb_"), std::string::npos);
    // The copy holds copies of the calibration points, every value set.
    auto countLut = [](const std::string& xml) {
        size_t count = 0;
        for (size_t at = xml.find("<lut "); at != std::string::npos; at = xml.find("<lut ", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(countLut(optictest::SaveToText(*copy)), 36u);
    EXPECT_EQ(countLut(optictest::SaveToText(*fewCopy)), 2u);

    // Another kind is not copied.
    Rectilinear r;
    Calibrated c;
    c.operator=(&r);
    EXPECT_FALSE(Ready(c));
}

TEST(Calibrated, RoundTripWithEveryCorrection)
{
    auto m = Model(Lut(Grid(6)));
    m->SetShearX(0.01);
    m->SetShearY(0.02);
    m->SetOffsetX(-0.01);
    m->SetOffsetY(0.015);
    m->SetZoom(1.02);
    double mx[25], my[25];
    m->GetMesh(mx, my);
    for (int k = 0; k < 25; ++k)
        mx[k] += 0.002 * std::cos(k * 2.1);
    m->SetMesh(mx, my);
    m->SetCamDirection(-75, 20, 5);
    m->SetInnerPan(2);
    m->SetInnerTilt(-1);
    for (double x = 0.15; x < 0.9; x += 0.1)
        for (double y = 0.15; y < 0.9; y += 0.1) {
            double dx, dy, dz, bx, by;
            ASSERT_TRUE(m->ImageToDirection(x, y, dx, dy, dz));
            ASSERT_TRUE(m->DirectionToImage(dx, dy, dz, bx, by)) << x << " " << y;
            EXPECT_NEAR(bx, x, 2e-4);
            EXPECT_NEAR(by, y, 2e-4);
            double pan, tilt;
            ASSERT_TRUE(m->ImageToAngles(x, y, pan, tilt));
            EXPECT_GE(pan, -180.0);
            EXPECT_LE(pan, 180.0);
        }
}
