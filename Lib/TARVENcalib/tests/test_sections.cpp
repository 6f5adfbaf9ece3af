// Section base, META, ASSEMBLY, CONFIGURATION and unknown sections.
#include <gtest/gtest.h>

#include <libxml/xmlreader.h>
#include <memory>
#include <typeinfo>

#include "TestUtil.h"

using namespace calibtest;

namespace {

// Tests what the section kinds share, such as revision, external name, lookup by element name,
// printing and creation by name, along with the kinds that have little content of their own. Most
// tests load a short piece of XML through a calibration, inspect the sections by index and compare
// the saved text, while others build a section directly and call it without a calibration. The
// indexes follow the order of elements in the input.
class Sections : public testing::Test
{
protected:
    TempDir dir;
    // Returns the load result unchecked, unlike the fixtures for single section kinds, so each
    // test states for itself whether the load should succeed.
    bool LoadText(TestCalib& calib, const std::string& content)
    {
        WriteFile(dir.File("in.tmc"), CalibFile(content));
        return calib.Load(dir.WFile("in.tmc").c_str());
    }
    std::string SaveText(CTarvenCalib& calib)
    {
        EXPECT_EQ(calib.Save(dir.WFile("out.tmc").c_str(), true), CTarvenCalib::ErrorNone);
        return ReadFile(dir.File("out.tmc"));
    }
};

TEST_F(Sections, MetaLoadsAndSavesItsChildren)
{
    TestCalib calib;
    // The unknown child between date and device must not stop the reader from reaching the serial.
    // It is not kept either: the saved META goes straight from date to device.
    ASSERT_TRUE(LoadText(calib, "<META revision=\"3\"><library_version major=\"2\" minor=\"7\"/>"
                                "<date day=\"5\" month=\"3\" year=\"2010\"/><other/><device serial=\"S12\"/></META>"));
    auto* meta = dynamic_cast<CSectionMeta*>(calib.GetSectionByIndex(0));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->GetRevision(), 3u);
    EXPECT_EQ(meta->m_Major, 2u);
    EXPECT_EQ(meta->m_Minor, 7u);
    EXPECT_EQ(meta->m_Day, 5);
    EXPECT_EQ(meta->m_Month, 3);
    EXPECT_EQ(meta->m_Year, 2010);
    EXPECT_STREQ(meta->GetDeviceSerial(), L"S12");
    // Day and month are padded to two digits on saving, so "5" comes back as "05".
    EXPECT_NE(SaveText(calib).find("<META revision=\"3\"><library_version major=\"2\" minor=\"7\"/>"
                                   "<date day=\"05\" month=\"03\" year=\"2010\"/><device serial=\"S12\"/></META>"),
              std::string::npos);
}

TEST_F(Sections, MetaNumbersAndMissingParts)
{
    TestCalib calib;
    // Covers attributes that are out of range, not numeric or absent. None of them makes the load
    // fail.
    ASSERT_TRUE(LoadText(calib, "<META><date day=\"70000\" month=\"x\"/><device/></META>"));
    auto* meta = static_cast<CSectionMeta*>(calib.GetSectionByIndex(0));
    EXPECT_EQ(meta->GetRevision(), 0u);  // no "revision"
    // The day has 16 bits and wraps: 70000 - 65536 = 4464. Padding sets a minimum width only, so
    // the saved file shows all four digits.
    EXPECT_EQ(meta->m_Day, uint16_t(70000 & 0xFFFF));
    EXPECT_EQ(meta->m_Month, 0);
    EXPECT_EQ(meta->GetDeviceSerial(), nullptr);
    // A META section without serial writes an empty device element.
    EXPECT_NE(SaveText(calib).find("<date day=\"4464\" month=\"00\" year=\"0000\"/><device/></META>"), std::string::npos);

    TestCalib empty;
    // A META element with no children and no external name is refused, even though it has a
    // revision.
    EXPECT_FALSE(LoadText(empty, "<META revision=\"1\"/>"));
}

// The external name lets an otherwise empty META load, and it can be read back, but saving leaves
// it out and writes the inline children. This differs from ASSEMBLY and CONFIGURATION, which keep
// the name.
TEST_F(Sections, MetaWithExternalSkipsContentAndDoesNotWriteIt)
{
    TestCalib calib;
    ASSERT_TRUE(LoadText(calib, "<META revision=\"2\" external=\"meta.xml\"/>"));
    CSection* meta = calib.GetSectionByIndex(0);
    EXPECT_STREQ(meta->GetExternal(), L"meta.xml");
    const std::string saved = SaveText(calib);
    EXPECT_EQ(saved.find("external"), std::string::npos);
    EXPECT_NE(saved.find("<META revision=\"2\"><library_version"), std::string::npos);
}

TEST_F(Sections, MetaValidity)
{
    struct Case
    {
        uint32_t major, minor;
        uint16_t day, month;
        const wchar_t* serial;
        bool valid;
    };
    // The version may not be 0.0, but 0.1 is enough. Day and month are checked against the upper
    // limits 31 and 12 only, so a date of zeros passes, and a null serial makes the section
    // invalid.
    const Case cases[] = {
        {0, 0, 1, 1, L"S", false}, {0, 1, 31, 12, L"S", true}, {0, 1, 31, 13, L"S", false},
        {1, 0, 32, 1, L"S", false}, {1, 0, 0, 0, L"S", true},  {1, 0, 1, 1, nullptr, false},
    };
    for (const Case& c : cases) {
        CSectionMeta meta;
        meta.m_Major = c.major;
        meta.m_Minor = c.minor;
        meta.m_Day = c.day;
        meta.m_Month = c.month;
        meta.SetDeviceSerial(c.serial);
        EXPECT_EQ(meta.IsValid(), c.valid) << c.major << "." << c.minor << " " << c.day << "/" << c.month;
    }
}

TEST_F(Sections, MetaPrint)
{
    CSectionMeta meta;
    meta.m_Major = 1;
    meta.m_Day = 5;
    meta.m_Month = 3;
    meta.m_Year = 2010;
    EXPECT_EQ(CaptureOutput([&] { meta.Print(); }),
              "Section <META>:\nRevision: 1\nLibrary version: 1.0\nDate: 05.03.2010\nDevice:\n\tSerial: (null)\n");
    meta.SetDeviceSerial(L"A\u00e9");
    // The wide serial is printed as UTF-8, so the single character 00E9 comes out as the two bytes
    // C3 A9.
    EXPECT_NE(CaptureOutput([&] { meta.Print(); }).find("\tSerial: A\xC3\xA9\n"), std::string::npos);
    EXPECT_FALSE(meta.Load(dir.WFile("x.tmc").c_str()));
}

// These two kinds consist of a revision and an external name. Child elements are skipped and not
// written again, and an element without the name fails to load. Validity is a separate matter: the
// upper-case extension loads and saves unchanged, yet IsValid rejects it.
TEST_F(Sections, AssemblyAndConfigurationAreExternalOnly)
{
    TestCalib calib;
    ASSERT_TRUE(LoadText(calib, "<ASSEMBLY revision=\"1\" external=\"frame.asm\"/>"
                                "<CONFIGURATION revision=\"9\" external=\"dev.CFG\"><ignored/></CONFIGURATION>"));
    CSection* assembly = calib.GetSectionByIndex(0);
    CSection* configuration = calib.GetSectionByIndex(1);
    EXPECT_TRUE(assembly->IsValid());
    EXPECT_FALSE(configuration->IsValid());  // ".CFG" is not ".cfg"
    EXPECT_EQ(CaptureOutput([&] { assembly->Print(); }),
              "Section <ASSEMBLY>:\nRevision: 1\nExternal file: frame.asm\n");
    const std::string saved = SaveText(calib);
    EXPECT_NE(saved.find("<ASSEMBLY revision=\"1\" external=\"frame.asm\"/><CONFIGURATION revision=\"9\" external=\"dev.CFG\"/>"),
              std::string::npos);

    TestCalib inline_;
    EXPECT_FALSE(LoadText(inline_, "<ASSEMBLY revision=\"1\"/>"));
    CSectionConfiguration plain;
    EXPECT_FALSE(plain.IsValid());
    EXPECT_EQ(CaptureOutput([&] { plain.Print(); }), "Section <CONFIGURATION>:\nRevision: 1\n");
}

// Loads a section by file name. The ".tmc" in the name is matched with regard to case but need not
// stand at the end, so "two.tmc.bak" is read and "two.TMC" is refused, although both hold the same
// text.
TEST_F(Sections, SectionFromACalibrationFileTakesTheFirstElement)
{
    WriteFile(dir.File("two.tmc.bak"), CalibFile("<ASSEMBLY revision=\"4\" external=\"one.asm\"/>"
                                                 "<ASSEMBLY revision=\"5\" external=\"two.asm\"/>"));
    CSectionAssembly assembly;
    ASSERT_TRUE(assembly.Load(dir.WFile("two.tmc.bak").c_str()));
    EXPECT_EQ(assembly.GetRevision(), 4u);
    EXPECT_STREQ(assembly.GetExternal(), L"one.asm");

    WriteFile(dir.File("two.TMC"), ReadFile(dir.File("two.tmc.bak")));
    CSectionConfiguration configuration;
    configuration.SetExternal(L"keep.cfg");
    // A refused name or a file that can't be opened leaves the section as it was. The call on the
    // backup file below gets further: the file opens, the section is cleared and no matching
    // element turns up, so the old name is lost.
    EXPECT_FALSE(configuration.Load(dir.WFile("two.TMC").c_str()));
    EXPECT_FALSE(configuration.Load(dir.WFile("missing.tmc").c_str()));
    EXPECT_STREQ(configuration.GetExternal(), L"keep.cfg");  // unchanged
    EXPECT_FALSE(configuration.Load(dir.WFile("two.tmc.bak").c_str()));  // no such element: cleared
    EXPECT_EQ(configuration.GetExternal(), nullptr);
    // The cast chooses the overload, since a bare nullptr would fit both the file name and the XML
    // reader version.
    EXPECT_FALSE(configuration.Load(static_cast<const wchar_t*>(nullptr)));
}

// A new section has revision 1, but Clear sets it to 0, so a cleared section is not the same as a
// new one. Passing null to SetExternal makes the section inline again.
TEST_F(Sections, SetExternalSwitchesBetweenInlineAndExternal)
{
    CSectionAssembly section;
    EXPECT_EQ(section.GetRevision(), 1u);
    section.SetExternal(L"a.asm");
    EXPECT_STREQ(section.GetExternal(), L"a.asm");
    section.SetExternal(nullptr);
    EXPECT_EQ(section.GetExternal(), nullptr);
    section.SetExternal(L"b.asm");
    section.Clear();
    EXPECT_EQ(section.GetRevision(), 0u);
    EXPECT_EQ(section.GetExternal(), nullptr);
}

TEST_F(Sections, WrongElementNameLeavesTheSectionAlone)
{
    const char text[] = "<ASSEMBLY revision=\"3\" external=\"a.asm\"/>";
    // The length leaves out the terminating zero, which is not part of the document, and the
    // option forbids network access while parsing.
    xmlTextReaderPtr reader = xmlReaderForMemory(text, sizeof text - 1, nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(reader, nullptr);
    // Moves the reader onto the ASSEMBLY element, as Load expects to find it on an element
    // already.
    ASSERT_EQ(xmlTextReaderRead(reader), 1);
    CSectionMeta meta;
    meta.SetDeviceSerial(L"keep");
    meta.m_Revision = 8;
    // The name is compared before anything is cleared or read on. The section keeps its values,
    // and the reader stays on the element so that the next section can still load from it.
    EXPECT_FALSE(meta.Load(reader));
    EXPECT_STREQ(meta.GetDeviceSerial(), L"keep");
    EXPECT_EQ(meta.GetRevision(), 8u);
    CSectionAssembly assembly;
    EXPECT_TRUE(assembly.Load(reader));  // element names are matched ignoring case
    EXPECT_EQ(assembly.GetRevision(), 3u);
    // The test created the reader and frees it; Load merely borrows it.
    xmlFreeTextReader(reader);
    // The qualified name calls the base class version directly, whatever the derived class
    // overrides.
    EXPECT_FALSE(meta.CSection::Load(static_cast<xmlTextReader*>(nullptr)));
}

TEST_F(Sections, UnknownElementIsKeptWhole)
{
    TestCalib calib;
    // The inner elements differ from the outer one in case only. A reader that stopped at the
    // first end tag with a matching name would cut the section short, so it has to find the end by
    // nesting depth.
    const std::string custom =
        "<Custom a=\"1\" b=\"two\"><child x=\"1\"><grand>text</grand></child><CUSTOM><custom/></CUSTOM></Custom>";
    ASSERT_TRUE(LoadText(calib, "<META revision=\"1\"><date/></META>" + custom + "<EMPTY_ONE/>"
                                "<ASSEMBLY revision=\"1\" external=\"a.asm\"/>"));
    ASSERT_EQ(calib.CountSections(), 4);
    CSection* unknown = calib.GetSectionByIndex(1);
    EXPECT_STREQ(unknown->GetNameA(), "Custom");
    // The narrow name is that of the element in the file, while the wide name is the same for
    // every unknown section. This is why both unknown elements here are counted under "Unknown".
    EXPECT_STREQ(unknown->GetNameW(), L"Unknown");
    EXPECT_STREQ(calib.GetSectionByIndex(2)->GetNameA(), "EMPTY_ONE");
    EXPECT_EQ(calib.CountSectionsSameName(L"Unknown"), 2);
    EXPECT_TRUE(unknown->IsValid());
    EXPECT_EQ(CaptureOutput([&] { unknown->Print(); }), "Section <Custom>:\nUnknown section\n");
    const std::string saved = SaveText(calib);
    // The search text spans the neighbours on both sides, so it checks the order of the sections
    // as well as the content.
    EXPECT_NE(saved.find("</META>" + custom + "<EMPTY_ONE/><ASSEMBLY"), std::string::npos) << saved;
}

// A section that never received an element has an empty name, not a null one, and refuses to save
// or load when given null.
TEST_F(Sections, UnknownSectionWithoutElement)
{
    CSectionUnknown unknown;
    EXPECT_STREQ(unknown.GetNameA(), "");
    EXPECT_STREQ(CSectionUnknown::GetStaticNameA(), "Unknown");
    EXPECT_FALSE(unknown.Save(nullptr));
    EXPECT_FALSE(unknown.Load(dir.WFile("x.tmc").c_str()));
    EXPECT_FALSE(unknown.Load(static_cast<xmlTextReader*>(nullptr)));
}

TEST_F(Sections, PrintLinesOfTheBase)
{
    CSectionConfiguration section;
    EXPECT_EQ(CaptureOutput([&] { section.Print(); }), "Section <CONFIGURATION>:\nRevision: 1\n");
    section.SetExternal(L"x.cfg");
    EXPECT_EQ(CaptureOutput([&] { section.Print(); }), "Section <CONFIGURATION>:\nRevision: 1\nExternal file: x.cfg\n");
}

// Creates one section of each kind by its wide name and checks that the name, the revision of 1
// and the type fit together. The narrow static names are compared separately below.
TEST_F(Sections, FactoryNamesAndKinds)
{
    std::unique_ptr<CTarvenCalib> calib(CTarvenCalib::CreateCalibration(nullptr));
    const wchar_t* names[] = {L"META", L"ASSEMBLY", L"OPTIC_MODEL", L"LASER_SCANNER",
                              L"SENTIVO", L"CONFIGURATION", L"CAMERA_RESPONSE_CURVE", L"Unknown"};
    for (const wchar_t* name : names) {
        CSection* section = calib->AddSection(name);
        ASSERT_NE(section, nullptr);
        EXPECT_STREQ(section->GetNameW(), name);
        EXPECT_EQ(section->GetRevision(), 1u);
        // pNew returns a new object that belongs to the caller, hence the unique_ptr. The section
        // itself came from AddSection and stays with the calibration, so it must not be deleted
        // here.
        std::unique_ptr<CChainDll> fresh(section->pNew());
        // On a dereferenced polymorphic pointer, typeid gives the actual class, so this fails if a
        // derived class lacks its own pNew and returns an object of another type.
        EXPECT_EQ(typeid(*fresh), typeid(*section));
    }
    EXPECT_STREQ(CSectionMeta::GetStaticNameA(), "META");
    EXPECT_STREQ(CSectionAssembly::GetStaticNameA(), "ASSEMBLY");
    EXPECT_STREQ(CSectionConfiguration::GetStaticNameA(), "CONFIGURATION");
    EXPECT_STREQ(CSectionOpticModel::GetStaticNameA(), "OPTIC_MODEL");
    EXPECT_STREQ(CSectionLaserScanner::GetStaticNameA(), "LASER_SCANNER");
    EXPECT_STREQ(CSectionSentivo::GetStaticNameA(), "SENTIVO");
    EXPECT_STREQ(CSectionCameraResponseCurve::GetStaticNameA(), "CAMERA_RESPONSE_CURVE");
}

} // namespace
