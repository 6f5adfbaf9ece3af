// The lens model element: attribute and child order, number text, reading, the factories.
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "OpticTestUtil.h"

namespace {

// Names of the attributes of the root element and of its children, in document order, as
// xmllint sees them.
struct XmllintView
{
    bool wellFormed = false;
    std::vector<std::string> attributes;
    std::vector<std::string> children;
};

XmllintView ViewWithXmllint(const optictest::TempDir& dir, const std::string& xml)
{
    XmllintView view;
    const std::string path = dir.File("model.xml");
    optictest::WriteFile(path, xml);
    int code = -1;
    optictest::RunCommand("/usr/bin/xmllint --noout --nonet '" + path + "' 2>&1", &code);
    view.wellFormed = code == 0;
    // Each attribute is asked for by position, up to the count xmllint reports.
    const int count = std::atoi(
        optictest::RunCommand("/usr/bin/xmllint --nonet --xpath 'count(/*/@*)' '" + path + "'")
            .c_str());
    for (int i = 1; i <= count; ++i) {
        std::string name = optictest::RunCommand(
            "/usr/bin/xmllint --nonet --xpath 'name(/*/@*[" + std::to_string(i) + "])' '" +
                path + "' 2>/dev/null",
            &code);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        view.attributes.push_back(name);
    }
    const std::string children = optictest::RunCommand(
        "/usr/bin/xmllint --nonet --xpath '/*/*' '" + path + "' 2>/dev/null", &code);
    // Each child starts with "<name" (children have no content of their own here).
    for (size_t at = children.find('<'); at != std::string::npos; at = children.find('<', at + 1)) {
        size_t end = children.find_first_of(" />", at + 1);
        view.children.push_back(children.substr(at + 1, end - at - 1));
    }
    return view;
}

std::string Attribute(const std::string& xml, const std::string& name)
{
    const std::string key = " " + name + "=\"";
    const size_t at = xml.find(key);
    if (at == std::string::npos)
        return "<missing>";
    const size_t begin = at + key.size();
    return xml.substr(begin, xml.find('"', begin) - begin);
}

std::vector<std::string> MeshNames()
{
    std::vector<std::string> names;
    for (int k = 0; k < 25; ++k)
        names.push_back("mesh_v" + std::to_string(k));
    return names;
}

} // namespace

TEST(OpticModelXml, NewRectilinearElement)
{
    if (!optictest::HaveXmllint())
        GTEST_SKIP() << "xmllint is missing";
    Rectilinear m;
    bool saved = false;
    const std::string xml = optictest::SaveToText(m, &saved);
    EXPECT_TRUE(saved);
    optictest::TempDir dir;
    const XmllintView view = ViewWithXmllint(dir, xml);
    EXPECT_TRUE(view.wellFormed) << xml;
    EXPECT_EQ(view.attributes,
              (std::vector<std::string>{"type", "ZOOM", "INNER_PAN", "INNER_TILT"}));
    std::vector<std::string> children = MeshNames();
    children.insert(children.end(), {"sensor_size", "fov", "center"});
    EXPECT_EQ(view.children, children);
    EXPECT_NE(xml.find("<mesh_v0 v0=\"-5.000000000E-01\" v1=\"-5.000000000E-01\"/>"),
              std::string::npos);
    EXPECT_NE(xml.find("<sensor_size/><fov/><center/>"), std::string::npos) << xml;
}

TEST(OpticModelXml, WorkedExampleOrderAndNumbers)
{
    if (!optictest::HaveXmllint())
        GTEST_SKIP() << "xmllint is missing";
    Rectilinear m;
    m.SetPan(10);
    m.SetFocalLength(8);
    m.SetSensorSize(6.4, 4.8);
    m.SetDescription("A & <B> \"c\"");
    m.SetSensorUsableWidth(6.0);
    m.SetShearX(-0.000123456789012);
    const std::string xml = optictest::SaveToText(m);
    optictest::TempDir dir;
    const XmllintView view = ViewWithXmllint(dir, xml);
    EXPECT_TRUE(view.wellFormed) << xml;
    EXPECT_EQ(view.attributes,
              (std::vector<std::string>{"type", "PAN", "SHEAR_X", "ZOOM", "DESCRIPTION",
                                        "FLENGTH", "WIDTH", "HEIGHT", "USE_WIDTH", "INNER_PAN",
                                        "INNER_TILT", "focal_length"}));
    EXPECT_EQ(Attribute(xml, "type"), "rectilinear");
    EXPECT_EQ(Attribute(xml, "PAN"), "1.000000000E+01");
    EXPECT_EQ(Attribute(xml, "SHEAR_X"), "-1.234567890E-04");
    EXPECT_EQ(Attribute(xml, "WIDTH"), "6.400000000E+00");
    EXPECT_EQ(Attribute(xml, "focal_length"), "8.000000000E+00");
    EXPECT_NE(xml.find("<sensor_size width=\"6.400000000E+00\" height=\"4.800000000E+00\"/>"),
              std::string::npos);
    // The description comes back unchanged through the escaping.
    auto back = optictest::LoadFromText(xml);
    ASSERT_TRUE(back);
    EXPECT_STREQ(back->GetDescriptionA(), "A & <B> \"c\"");
}

// Characters that XML 1.0 cannot hold, not even as references, would make the saved element
// unreadable; they are written as U+FFFD, tab and line ends as references.
TEST(OpticModelXml, DescriptionWithCharactersXmlCannotHold)
{
    Rectilinear m;
    m.SetDescription(L"a\x01" L"b\x1F" L"c\td\ne\rf\uFFFEg\uFFFF");
    const std::string xml = optictest::SaveToText(m);
    // The model keeps its own text.
    EXPECT_EQ(std::wstring(m.GetDescriptionW()), L"a\x01" L"b\x1F" L"c\td\ne\rf\uFFFEg\uFFFF");
    if (optictest::HaveXmllint()) {
        optictest::TempDir dir;
        EXPECT_TRUE(ViewWithXmllint(dir, xml).wellFormed) << xml;
    }
    auto back = optictest::LoadFromText(xml);
    ASSERT_TRUE(back) << xml;
    ASSERT_NE(back->GetDescriptionW(), nullptr);
    EXPECT_EQ(std::wstring(back->GetDescriptionW()),
              L"a\uFFFD" L"b\uFFFD" L"c\td\ne\rf\uFFFDg\uFFFD");
}

TEST(OpticModelXml, NumbersIgnoreTheProcessLocale)
{
    // A German locale (decimal comma) is compiled into a private folder for this test.
    optictest::TempDir dir;
    int code = -1;
    optictest::RunCommand("localedef -i de_DE -f UTF-8 '" + dir.File("de_DE.UTF-8") +
                              "' >/dev/null 2>&1",
                          &code);
    // The thread takes the locale with uselocale, as a library of the process might.
    // glibc keeps the search path of a LOCPATH lookup for good; that is not ours to find.
    setenv("LOCPATH", dir.path.c_str(), 1);
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();
#endif
    locale_t german = code == 0 ? newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr) : nullptr;
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
    unsetenv("LOCPATH");
    if (!german)
        GTEST_SKIP() << "no locale with a decimal comma could be made";
    const locale_t previous = uselocale(german);
    const bool comma = std::localeconv()->decimal_point[0] == ',';
    Rectilinear m;
    m.SetPan(12.5);
    const std::string xml = optictest::SaveToText(m);
    auto back = optictest::LoadFromText(
        "<OPTIC_MODEL type=\"rectilinear\" PAN=\"1.250000000E+01\" TILT=\"-2.5E+000\"/>");
    uselocale(previous);
    freelocale(german);
    ASSERT_TRUE(comma);
    EXPECT_EQ(Attribute(xml, "PAN"), "1.250000000E+01");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetPan(), 12.5);
    EXPECT_EQ(back->GetTilt(), -2.5);
}

TEST(OpticModelXml, ReadsAnyNumberText)
{
    struct Case
    {
        const char* text;
        double value;
    } cases[] = {{"1.0E+001", 10.0},   {"1.0E+01", 10.0},    {"2.5e-3", 0.0025},
                 {"  -7.25", -7.25},   {"12", 12.0},         {"3.5000000000E+000", 3.5},
                 {"abc", 0.0},         {"", 0.0},            {"4.5mm", 4.5}};
    for (const Case& c : cases) {
        auto m = optictest::LoadFromText(std::string("<OPTIC_MODEL type=\"equidistant\" TILT=\"") +
                                         c.text + "\"/>");
        ASSERT_TRUE(m) << c.text;
        EXPECT_DOUBLE_EQ(m->GetTilt(), c.value) << c.text;
    }
}

TEST(OpticModelXml, RoundTripEveryKind)
{
    Rectilinear rect;
    rect.SetCamDirection(-33.25, 12.5, 1.75);
    rect.SetOffsetX(0.0125);
    rect.SetOffsetY(-0.005);
    rect.SetShearX(0.001);
    rect.SetShearY(-0.002);
    rect.SetZoom(1.05);
    rect.SetInnerPan(0.5);
    rect.SetInnerTilt(-0.25);
    double mx[25], my[25];
    rect.GetMesh(mx, my);
    mx[3] += 0.01;
    my[17] -= 0.02;
    rect.SetMesh(mx, my);
    rect.SetDescription(L"Weitwinkel \u00B0");
    rect.SetFocalLength(24);
    rect.SetSensorSize(36, 24);
    rect.SetCenter(0.51, 0.49);
    rect.SetSensorUsableWidth(35);
    rect.SetSensorUsableHeight(23);
    rect.SetSensorXRes(6000);
    rect.SetSensorYRes(4000);

    Equidistant equi;
    equi.SetCamDirection(100, -20, 0);
    equi.SetZoom(0.95);
    equi.SetDescription("fisheye");

    std::unique_ptr<OpticModel> equiLoaded = optictest::LoadFromText(
        "<OPTIC_MODEL type=\"equidistant\" FLENGTH=\"8\" focal_length=\"8\" PAN=\"3\">"
        "<sensor_size width=\"24\" height=\"24\"/><fov width=\"180\" height=\"180\"/>"
        "<center v0=\"0.01\" v1=\"-0.02\"/></OPTIC_MODEL>");

    for (OpticModel* m : {static_cast<OpticModel*>(&rect), static_cast<OpticModel*>(&equi),
                          equiLoaded.get()}) {
        const std::string first = optictest::SaveToText(*m);
        auto back = optictest::LoadFromText(first);
        ASSERT_TRUE(back);
        EXPECT_STREQ(back->GetTypeName(), m->GetTypeName());
        // Same attributes, set flags and children: the saved texts are equal.
        EXPECT_EQ(optictest::SaveToText(*back), first);
        // Same projection.
        for (double x : {0.2, 0.5, 0.8})
            for (double y : {0.3, 0.6}) {
                double a[3] = {0, 0, 0}, b[3] = {1, 1, 1};
                const bool ra = m->ImageToDirection(x, y, a[0], a[1], a[2]);
                const bool rb = back->ImageToDirection(x, y, b[0], b[1], b[2]);
                EXPECT_EQ(ra, rb);
                if (ra && rb) {
                    for (int i = 0; i < 3; ++i)
                        EXPECT_NEAR(a[i], b[i], 1e-8);
                }
            }
    }
    auto back = optictest::LoadFromText(optictest::SaveToText(rect));
    EXPECT_EQ(back->GetShearY(), -0.002);
    EXPECT_EQ(back->GetSensorXRes(), 6000.0);
    EXPECT_EQ(std::wstring(back->GetDescriptionW()), L"Weitwinkel \u00B0");
    double bx[25], by[25];
    back->GetMesh(bx, by);
    EXPECT_EQ(bx[3], mx[3]);
    EXPECT_EQ(by[17], my[17]);
}

TEST(OpticModelXml, TypeNamesAreExact)
{
    EXPECT_FALSE(optictest::LoadFromText("<OPTIC_MODEL type=\"Rectilinear\"/>"));
    EXPECT_FALSE(optictest::LoadFromText("<OPTIC_MODEL type=\"fisheye\"/>"));
    EXPECT_FALSE(optictest::LoadFromText("<OPTIC_MODEL TYPE=\"rectilinear\"/>"));
    EXPECT_EQ(LoadOpticModel(nullptr), nullptr);
    EXPECT_EQ(DuplicateTransform(nullptr), nullptr);

    // Without a usable "type" the reader does not move.
    optictest::Reader r("<DOC><OPTIC_MODEL type=\"x\" PAN=\"1\"><fov/></OPTIC_MODEL></DOC>");
    ASSERT_EQ(r.Name(), "OPTIC_MODEL");
    EXPECT_EQ(LoadOpticModel(r.reader), nullptr);
    EXPECT_EQ(r.Name(), "OPTIC_MODEL");
    EXPECT_EQ(r.NodeType(), XML_READER_TYPE_ELEMENT);

    for (const char* type : {"rectilinear", "equidistant", "calibrated"}) {
        auto m = optictest::LoadFromText(std::string("<OPTIC_MODEL type=\"") + type + "\"/>");
        ASSERT_TRUE(m) << type;
        EXPECT_STREQ(m->GetTypeName(), type);
        std::unique_ptr<OpticModel> copy(DuplicateTransform(m.get()));
        ASSERT_TRUE(copy);
        EXPECT_STREQ(copy->GetTypeName(), type);
    }
}

TEST(OpticModelXml, TypeOnlyElement)
{
    auto m = optictest::LoadFromText("<OPTIC_MODEL type=\"equidistant\"/>");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetZoom(), 1.0);
    EXPECT_EQ(m->GetInnerPan(), 0.0);
    double x[25], y[25];
    m->GetMesh(x, y);
    EXPECT_EQ(x[6], -0.25);
    EXPECT_EQ(y[6], -0.25);
    double a, b, c;
    EXPECT_FALSE(m->ImageToDirection(0.5, 0.5, a, b, c));
    // Nothing but "type" and the nominal mesh is written back.
    const std::string xml = optictest::SaveToText(*m);
    EXPECT_EQ(xml.find("ZOOM"), std::string::npos);
    EXPECT_EQ(xml.find("INNER_PAN"), std::string::npos);
    EXPECT_NE(xml.find("mesh_v24"), std::string::npos);
}

TEST(OpticModelXml, NameMatching)
{
    // Mesh children and their values match ignoring case; base attributes match exactly.
    auto m = optictest::LoadFromText(
        "<OPTIC_MODEL type=\"rectilinear\" pan=\"40\" Tilt=\"3\" ROLL=\"2\">"
        "<MESH_V3 V0=\"0.3\" v1=\"-0.45\"/><Mesh_V4 v0=\"0.6\"/>"
        "<FOV width=\"90\" height=\"90\" WIDTH=\"10\"/></OPTIC_MODEL>");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetPan(), 0.0);
    EXPECT_EQ(m->GetTilt(), 0.0);
    EXPECT_EQ(m->GetRoll(), 2.0);
    double x[25], y[25];
    m->GetMesh(x, y);
    EXPECT_EQ(x[3], 0.3);
    EXPECT_EQ(y[3], -0.45);
    // Only "v0" was present: the point is not placed and stands at its nominal position.
    EXPECT_EQ(x[4], 0.5);
    EXPECT_EQ(y[4], -0.5);
    // The "fov" child (name ignoring case, value names exact) made the model ready.
    double a, b, c;
    EXPECT_TRUE(m->ImageToDirection(1.0, 0.5, a, b, c));
    EXPECT_NEAR(a, std::sqrt(0.5), 1e-3); // the moved mesh point shifts it a little
}

TEST(OpticModelXml, ReaderPositionAndLimitsOfTheWalk)
{
    // A kind child after the element's end tag is not read; the reader ends on the end tag.
    optictest::Reader r(
        "<DOC><OPTIC_MODEL type=\"rectilinear\"><x><fov width=\"90\" height=\"90\">"
        "<fov width=\"1\" height=\"1\"/></fov></x><extra/></OPTIC_MODEL>"
        "<center v0=\"0.1\" v1=\"0.1\"/></DOC>");
    std::unique_ptr<OpticModel> m(LoadOpticModel(r.reader));
    ASSERT_TRUE(m);
    EXPECT_EQ(r.Name(), "OPTIC_MODEL");
    EXPECT_EQ(r.NodeType(), XML_READER_TYPE_END_ELEMENT);
    // The nested "fov" inside "fov" was skipped: the outer one (90) holds.
    double a, b, c;
    ASSERT_TRUE(m->ImageToDirection(1.0, 0.5, a, b, c));
    EXPECT_NEAR(a, std::sqrt(0.5), 1e-12);
    ASSERT_TRUE(m->ImageToDirection(0.5, 0.5, a, b, c));
    EXPECT_NEAR(a, 1.0, 1e-12); // centre unset, not 0.1

    // An empty element leaves the reader on its start tag.
    optictest::Reader e("<OPTIC_MODEL type=\"calibrated\"/>");
    std::unique_ptr<OpticModel> cm(LoadOpticModel(e.reader));
    ASSERT_TRUE(cm);
    EXPECT_EQ(e.NodeType(), XML_READER_TYPE_ELEMENT);
}

TEST(OpticModelXml, MissingChildKeepsValuesOnReload)
{
    Rectilinear m;
    m.SetFocalLength(10);
    m.SetSensorSize(5, 5);
    double x[25], y[25];
    m.GetMesh(x, y);
    x[0] = -0.49;
    m.SetMesh(x, y);
    // Loading an element without sensor_size and mesh children into the same object keeps
    // the earlier sensor size and mesh point.
    optictest::Reader r("<OPTIC_MODEL type=\"rectilinear\" focal_length=\"20\"/>");
    EXPECT_TRUE(m.Load(r.reader));
    // Base attributes missing from the element are cleared ("FLENGTH", "WIDTH").
    EXPECT_EQ(m.GetFocalLength(), 0.0);
    EXPECT_EQ(m.GetSensorWidth(), 0.0);
    double gx[25], gy[25];
    m.GetMesh(gx, gy);
    EXPECT_EQ(gx[0], -0.49);
    double a, b, c;
    ASSERT_TRUE(m.ImageToDirection(1.0, 0.5, a, b, c));
    EXPECT_NEAR(b / a, 0.125, 1e-6); // scale 5 / 20 (the far mesh point pulls a little)
}

TEST(OpticModelXml, SaveWithoutWriter)
{
    Rectilinear r;
    Equidistant e;
    Calibrated c;
    EXPECT_FALSE(r.Save(nullptr));
    EXPECT_FALSE(e.Save(nullptr));
    EXPECT_FALSE(c.Save(nullptr));
    EXPECT_FALSE(r.Load(nullptr));
    EXPECT_FALSE(c.Load(nullptr));
}

// Attributes can no longer be written once the element has content: the base attributes fail,
// Save reports false, and the children are still written.
TEST(OpticModelXml, SaveReportsFailedAttributesAndStillWritesChildren)
{
    Rectilinear rect;
    rect.SetFocalLength(8);
    rect.SetSensorSize(6, 4);
    Equidistant equi;
    Calibrated cal;
    for (OpticModel* m : {static_cast<OpticModel*>(&rect), static_cast<OpticModel*>(&equi),
                          static_cast<OpticModel*>(&cal)}) {
        xmlBufferPtr buffer = xmlBufferCreate();
        xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
        xmlTextWriterStartElement(writer, BAD_CAST "OPTIC_MODEL");
        xmlTextWriterWriteString(writer, BAD_CAST "text");
        EXPECT_FALSE(m->Save(writer)) << m->GetTypeName();
        xmlTextWriterEndElement(writer);
        xmlFreeTextWriter(writer);
        const std::string xml(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                              static_cast<size_t>(xmlBufferLength(buffer)));
        xmlBufferFree(buffer);
        EXPECT_EQ(xml.find("type="), std::string::npos) << xml;
        EXPECT_NE(xml.find("<mesh_v24"), std::string::npos) << xml;
        if (m != &cal) {
            EXPECT_NE(xml.find("<center/>"), std::string::npos) << xml;
        }
    }
}

TEST(OpticModelXml, HostileElements)
{
    const std::string cases[] = {
        "<OPTIC_MODEL type=\"rectilinear\" PAN=\"1e999\" TILT=\"nan\" ZOOM=\"0\">"
        "<fov width=\"-90\" height=\"1e308\"/></OPTIC_MODEL>",
        "<OPTIC_MODEL type=\"equidistant\" PAN=\"-1e308\"><fov width=\"1e308\" height=\"1e308\"/>"
        "<center v0=\"1e308\" v1=\"-inf\"/><mesh_v3 v0=\"1e308\" v1=\"nan\"/></OPTIC_MODEL>",
        "<OPTIC_MODEL type=\"rectilinear\"><fov width=\"90\" height=\"90\">",
        "<OPTIC_MODEL type=\"calibrated\"><lut v0=\"1e308\" v1=\"-1e308\" v2=\"nan\"/>"
        "<hb_x v0=\"1\"/><hb_y/><hb_phi v0=\"inf\"/><hb_theta v0=\"nan\"/></OPTIC_MODEL>",
        "<OPTIC_MODEL type=\"rectilinear\" SHEAR_X=\"2\" SHEAR_Y=\"0.5\" focal_length=\"1\">"
        "<sensor_size width=\"1\" height=\"1\"/><mesh_v12 v0=\"5\" v1=\"5\"/></OPTIC_MODEL>",
    };
    for (const std::string& xml : cases) {
        auto m = optictest::LoadFromText(xml);
        ASSERT_TRUE(m) << xml;
        double a, b, c;
        for (double x : {-1.0, 0.0, 0.5, 1.0, 3.0}) {
            m->ImageToDirection(x, 0.5, a, b, c);
            m->ImageToAngles(x, 0.5, a, b);
            m->DirectionToImage(x, 0.5, 0.2, a, b);
            m->AnglesToImage(x * 90, 10, a, b);
        }
        std::unique_ptr<OpticModel> copy(DuplicateTransform(m.get()));
        optictest::SaveToText(*copy);
    }
}
