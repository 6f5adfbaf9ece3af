// Optic model section: the lens element inside the calibration file and ".lns" lens files.
#include <gtest/gtest.h>

#include <memory>

#include "OpticModel/OpticModel.h"
#include "TestUtil.h"

using namespace calibtest;

namespace {

class Optic : public testing::Test
{
protected:
    TempDir dir;
    // Writes the content as a calibration file, loads it and returns its lens section, or null if
    // there is none of that class. The expect flag is the result Load should give. The section is
    // looked up even after a failed load, which ElementsThatGiveNoModel relies on. The pointer
    // comes from calib, so use it only while calib lives.
    CSectionOpticModel* Load(TestCalib& calib, const std::string& content, bool expect = true)
    {
        WriteFile(dir.File("o.tmc"), CalibFile(content));
        EXPECT_EQ(calib.Load(dir.WFile("o.tmc").c_str()), expect) << content;
        return dynamic_cast<CSectionOpticModel*>(calib.GetSectionByName(CSectionOpticModel::GetStaticNameW(), 1));
    }
    // Saves to out.tmc and returns that file's text. A wrong error code is reported but does not
    // stop the test.
    std::string Save(CTarvenCalib& calib, CTarvenCalib::Error expect = CTarvenCalib::ErrorNone)
    {
        EXPECT_EQ(calib.Save(dir.WFile("out.tmc").c_str(), true), expect);
        return ReadFile(dir.File("out.tmc"));
    }
};

// The values need real parsing: PAN uses an exponent, so "1.0E+01" must become 10, and "&amp;"
// must come back as a single "&".
const char kLens[] =
    "<OPTIC_MODEL revision=\"4\" type=\"rectilinear\" PAN=\"1.0E+01\" FLENGTH=\"8\" DESCRIPTION=\"Lens &amp; co\">"
    "<sensor_size width=\"6.4\" height=\"4.8\"/></OPTIC_MODEL>";

TEST_F(Optic, InlineModelLoadsAndSavesInTheSameElement)
{
    TestCalib calib;
    // META is placed behind the lens element on purpose: reading the model must leave the reader
    // where the next section can still be found.
    CSectionOpticModel* section = Load(calib, std::string(kLens) + "<META revision=\"1\"><date/></META>");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->GetRevision(), 4u);
    OpticModel* model = section->GetOpticModel();
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model->GetTypeName(), "rectilinear");
    EXPECT_DOUBLE_EQ(model->GetPan(), 10.0);
    EXPECT_STREQ(section->GetDescription(), L"Lens & co");
    EXPECT_TRUE(section->IsValid());
    EXPECT_EQ(calib.CountSections(), 2);  // the META after the lens element still loads

    const std::string saved = Save(calib);
    // The search text stops after the opening quote of PAN, so the test fixes the attribute order
    // but not how the number is written.
    const size_t start = saved.find("<OPTIC_MODEL revision=\"4\" type=\"rectilinear\" PAN=\"");
    ASSERT_NE(start, std::string::npos) << saved;
    const size_t end = saved.find("</OPTIC_MODEL>", start);
    ASSERT_NE(end, std::string::npos);
    // Cutting out the lens element keeps the searches below from matching text elsewhere in the
    // file.
    const std::string element = saved.substr(start, end - start);
    EXPECT_NE(element.find("><mesh_v0"), std::string::npos);
    EXPECT_NE(element.find("<mesh_v24"), std::string::npos);
    // The order counts too: the mesh elements are written ahead of sensor_size.
    EXPECT_LT(element.find("<mesh_v24"), element.find("<sensor_size"));
    EXPECT_EQ(CaptureOutput([&] { section->Print(); }),
              "Section <OPTIC_MODEL>:\nRevision: 4\nOptic model description: Lens & co\n");
}

TEST_F(Optic, ElementsThatGiveNoModel)
{
    // Three ways to end without a model: no type, a type in the wrong case and an unknown type.
    // Load reports failure each time, but the section itself stays in the calibration, invalid and
    // without a model.
    for (const char* element : {"<OPTIC_MODEL revision=\"1\"/>", "<OPTIC_MODEL revision=\"1\" type=\"Rectilinear\"/>",
                                "<OPTIC_MODEL revision=\"1\" type=\"fisheye\"><mesh_v0/></OPTIC_MODEL>"}) {
        TestCalib calib;
        CSectionOpticModel* section = Load(calib, element, false);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->GetOpticModel(), nullptr);
        EXPECT_FALSE(section->IsValid());
    }
}

TEST_F(Optic, ExternalSectionHoldsNoModel)
{
    TestCalib calib;
    // The external attribute wins over type: no model is built from the element, and on saving
    // only revision and external are written, so the type is dropped.
    CSectionOpticModel* section = Load(calib, "<OPTIC_MODEL revision=\"2\" external=\"lens.lns\" type=\"rectilinear\"/>");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->GetOpticModel(), nullptr);
    EXPECT_TRUE(section->IsValid());
    EXPECT_NE(Save(calib).find("<OPTIC_MODEL revision=\"2\" external=\"lens.lns\"/>"), std::string::npos);
    // The ending is compared with case: "lens.lns" made the section valid, "lens.LNS" does not.
    section->SetExternal(L"lens.LNS");
    EXPECT_FALSE(section->IsValid());
    // Without an external name the section counts as inline and then needs a model. It has none,
    // so it is invalid and the whole save returns ErrorFailed.
    section->SetExternal(nullptr);
    EXPECT_FALSE(section->IsValid());
    Save(calib, CTarvenCalib::ErrorFailed);  // inline without model
}

TEST_F(Optic, LensFile)
{
    // The lens element sits below another root and is in lower case, yet it must be found. Its own
    // revision and external name must not reach the section.
    WriteFile(dir.File("lens.lns"), std::string("<?xml version=\"1.0\"?><LENSES><optic_model revision=\"9\" external=\"x.lns\" "
                                                "type=\"equidistant\" FLENGTH=\"4\"><sensor_size width=\"6\" height=\"4\"/>"
                                                "</optic_model></LENSES>"));
    CSectionOpticModel section;
    // Set beforehand to show that loading a lens file drops the old external name. Afterwards the
    // section holds the model itself, with revision 0 and not the 9 from the file.
    section.SetExternal(L"old.lns");
    ASSERT_TRUE(section.Load(dir.WFile("lens.lns").c_str()));
    EXPECT_EQ(section.GetRevision(), 0u);
    EXPECT_EQ(section.GetExternal(), nullptr);
    ASSERT_NE(section.GetOpticModel(), nullptr);
    EXPECT_STREQ(section.GetOpticModel()->GetTypeName(), "equidistant");

    WriteFile(dir.File("none.lns"), "<?xml version=\"1.0\"?><LENSES/>");
    // A file without a lens element fails, and the model of the earlier load is gone as well. A
    // caller that wants to keep the old model cannot load into the same section.
    EXPECT_FALSE(section.Load(dir.WFile("none.lns").c_str()));
    EXPECT_EQ(section.GetOpticModel(), nullptr);  // cleared
    EXPECT_FALSE(section.Load(dir.WFile("lens.LNS").c_str()));
    // The cast gives the null the type of a file name, which settles the overload.
    EXPECT_FALSE(section.Load(static_cast<const wchar_t*>(nullptr)));
}

// A lens file that declares entities (one of 100 KB referenced a thousand times in the
// lens's description) is refused before it is read; without the DOCTYPE it loads.
TEST_F(Optic, LensFilesThatDeclareEntitiesAreRefused)
{
    // A thousand references to a 102,400-byte entity would expand to 102,400,000 bytes, although
    // the file itself is only a little over 100 KB.
    std::string refs;
    for (int i = 0; i < 1000; ++i)
        refs += "&a;";
    const std::string lens = "<LENSES><optic_model type=\"rectilinear\" FLENGTH=\"8\" DESCRIPTION=\"" + refs +
                             "\"><sensor_size width=\"6.4\" height=\"4.8\"/></optic_model></LENSES>";
    WriteFile(dir.File("hostile.lns"), "<?xml version=\"1.0\"?><!DOCTYPE LENSES [<!ENTITY a \"" +
                                           std::string(100 * 1024, 'x') + "\">]>" + lens);
    CSectionOpticModel section;
    EXPECT_FALSE(section.Load(dir.WFile("hostile.lns").c_str()));
    EXPECT_EQ(section.GetOpticModel(), nullptr);

    std::string plain = lens;
    // Only the description text changes and the DOCTYPE is left out; the rest of the lens is the
    // same. That it now loads shows that the refusal above was not caused by another part of the
    // lens. It also shows that a section can be used again after a refused file.
    plain.replace(plain.find(refs), refs.size(), "Plain lens");
    WriteFile(dir.File("plain.lns"), "<?xml version=\"1.0\"?>" + plain);
    ASSERT_TRUE(section.Load(dir.WFile("plain.lns").c_str()));
    ASSERT_NE(section.GetOpticModel(), nullptr);
    EXPECT_STREQ(section.GetOpticModel()->GetDescriptionA(), "Plain lens");
}

TEST_F(Optic, WithoutModel)
{
    CSectionOpticModel section;
    EXPECT_EQ(section.GetDescription(), nullptr);
    // A new section starts at revision 1, unlike one filled from a lens file, which has 0.
    EXPECT_EQ(CaptureOutput([&] { section.Print(); }), "Section <OPTIC_MODEL>:\nRevision: 1\nNo optic model\n");
    EXPECT_FALSE(section.Save(nullptr));
}

TEST_F(Optic, ModelWithoutDescriptionPrintsNull)
{
    TestCalib calib;
    // A type alone is enough for a model here; no child elements are needed.
    CSectionOpticModel* section = Load(calib, "<OPTIC_MODEL revision=\"1\" type=\"calibrated\"/>");
    ASSERT_NE(section, nullptr);
    ASSERT_NE(section->GetOpticModel(), nullptr);
    EXPECT_EQ(section->GetDescription(), nullptr);
    // Print keeps two cases apart: a model without a description shows "(null)", while a section
    // without a model shows "No optic model" as in the test above.
    EXPECT_NE(CaptureOutput([&] { section->Print(); }).find("Optic model description: (null)\n"), std::string::npos);
}

} // namespace
