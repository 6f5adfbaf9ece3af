// The calibration document: loading, saving, printing, finding and adding sections.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <fstream>
#include <memory>
#include <thread>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestUtil.h"

using namespace calibtest;

namespace {

// A complete META section that loads by itself. Tests wrap it with CalibFile, or use it bare where
// a file without the root is wanted.
const char kMeta[] =
    "<META revision=\"3\"><library_version major=\"1\" minor=\"0\"/>"
    "<date day=\"05\" month=\"03\" year=\"2010\"/><device serial=\"S12\"/></META>";

// The test framework builds a new fixture for each test, so each one starts with an empty folder
// and file names may repeat between tests.
class Document : public testing::Test
{
protected:
    TempDir dir;
    // Writes content as a calibration file and loads it into calib.
    bool LoadText(TestCalib& calib, const std::string& text, const std::string& name = "device.tmc")
    {
        // The name matters as much as the text, because Load also judges the file by its
        // extension.
        WriteFile(dir.File(name), text);
        return calib.Load(dir.WFile(name).c_str());
    }
    std::string SaveText(TestCalib& calib, const std::string& name = "out.tmc")
    {
        // An EXPECT only records a failure, so the file is still read and the caller sees what was
        // written, or nothing.
        EXPECT_EQ(calib.Save(dir.WFile(name).c_str(), true), CTarvenCalib::ErrorNone);
        return ReadFile(dir.File(name));
    }
};

TEST_F(Document, ExactFileLayout)
{
    // The factory hands over a bare pointer that the caller must delete, hence the unique_ptr.
    std::unique_ptr<CTarvenCalib> calib(CTarvenCalib::CreateCalibration(L"TARVENscan"));
    ASSERT_NE(calib, nullptr);
    // Lookup by name counts from 1, so this is the first META section; lookup by index counts from
    // 0.
    auto* meta = static_cast<CSectionMeta*>(calib->GetSectionByName(L"META", 1));
    meta->m_Major = 1;
    meta->m_Day = 5;
    meta->m_Month = 3;
    meta->m_Year = 2010;
    meta->SetDeviceSerial(L"S12");
    // A section with an external file name is written as an empty element holding just its
    // revision and that name. Without one, a new OPTIC_MODEL has no model to write and the save
    // would fail.
    calib->GetSectionByName(L"ASSEMBLY", 1)->SetExternal(L"frame.asm");
    calib->GetSectionByName(L"OPTIC_MODEL", 1)->SetExternal(L"lens.lns");
    calib->GetSectionByName(L"LASER_SCANNER", 1)->SetExternal(L"scanner.ini");
    calib->GetSectionByName(L"CONFIGURATION", 1)->SetExternal(L"device.cfg");
    ASSERT_EQ(calib->Save(dir.WFile("exact.tmc").c_str(), false), CTarvenCalib::ErrorNone);
    // The comparison covers each byte: one line end after the declaration and one at the end, day
    // 5 and month 3 padded to two digits, and the minor version written as 0 although it was never
    // set.
    EXPECT_EQ(ReadFile(dir.File("exact.tmc")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<TARVEN_CALIB edition=\"TARVENscan\" checksum=\"0\">"
              "<META revision=\"1\"><library_version major=\"1\" minor=\"0\"/>"
              "<date day=\"05\" month=\"03\" year=\"2010\"/><device serial=\"S12\"/></META>"
              "<ASSEMBLY revision=\"1\" external=\"frame.asm\"/>"
              "<OPTIC_MODEL revision=\"1\" external=\"lens.lns\"/>"
              "<LASER_SCANNER revision=\"1\" external=\"scanner.ini\"/>"
              "<CONFIGURATION revision=\"1\" external=\"device.cfg\"/>"
              "</TARVEN_CALIB>\n");
    EXPECT_TRUE(calib->IsValid());
}

TEST_F(Document, LoadNeedsTheLowerCaseExtension)
{
    TestCalib calib;
    // One section is put in beforehand, so that a refused load can be told from one that emptied
    // the document.
    calib.AddSection(L"META");
    const std::string text = CalibFile(kMeta);
    EXPECT_FALSE(LoadText(calib, text, "device.TMC"));
    EXPECT_EQ(calib.CountSections(), 1);  // unchanged
    // Text behind ".tmc" does not stop the load. The loaded section replaces the one added above,
    // so the count stays 1, and the two failing loads after it leave it at 1 again.
    EXPECT_TRUE(LoadText(calib, text, "device.tmc.bak"));
    EXPECT_FALSE(calib.Load(nullptr));
    EXPECT_FALSE(calib.Load(dir.WFile("missing.tmc").c_str()));
    EXPECT_EQ(calib.CountSections(), 1);
}

TEST_F(Document, RootFormsThatFail)
{
    // Each text lacks something a load needs: content in the root, the root itself, or a proper
    // end. The bare META section shows that a valid section without the root is not enough.
    const std::string cases[] = {
        "<?xml version=\"1.0\"?>\n<TARVEN_CALIB checksum=\"1\"/>\n",  // empty root
        "<?xml version=\"1.0\"?>\n<OTHER/>\n",                        // no root
        "",                                                           // nothing
        std::string(kMeta),                                           // no root
        CalibFile(kMeta).substr(0, 80),                               // cut short
        "<TARVEN_CALIB><META revision='1'><date/></META>",            // no end tag
    };
    for (const std::string& text : cases) {
        TestCalib calib;
        EXPECT_FALSE(LoadText(calib, text)) << text;
    }
}

TEST_F(Document, RootMayBeNestedAndNamedInAnyCase)
{
    TestCalib calib;
    // The root is searched for below other elements and compared without regard to case. Comments
    // and white space between the sections add no sections.
    ASSERT_TRUE(LoadText(calib, "<!-- c --><wrap><tarven_calib edition=\"Sentivo\">" + std::string(kMeta) +
                                    "<!-- x -->\n  </tarven_calib></wrap>"));
    EXPECT_STREQ(calib.GetEditionName(), L"Sentivo");
    EXPECT_EQ(calib.CountSections(), 1);
}

TEST_F(Document, ChecksumReadAndWritten)
{
    struct Case
    {
        const char* attribute;
        uint32_t value;
        const char* written;
    };
    // Reading skips leading blanks and stops at the first character that is no digit, so " 42x"
    // gives 42 and "abc" gives 0. A number too large for 32 bits becomes the largest one,
    // 4294967295, and a missing attribute counts as 0. What was read is saved again as a plain
    // number.
    const Case cases[] = {
        {"checksum=\"123\"", 123, "checksum=\"123\""},
        {"", 0, "checksum=\"0\""},
        {"checksum=\"abc\"", 0, "checksum=\"0\""},
        {"checksum=\"99999999999\"", 4294967295u, "checksum=\"4294967295\""},
        {"checksum=\" 42x\"", 42, "checksum=\"42\""},
    };
    for (const Case& c : cases) {
        TestCalib calib;
        ASSERT_TRUE(LoadText(calib, CalibFile(kMeta, c.attribute))) << c.attribute;
        EXPECT_EQ(calib.Checksum(), c.value);
        EXPECT_NE(SaveText(calib).find(c.written), std::string::npos) << c.attribute;
    }
}

TEST_F(Document, TwoMetaSectionsAndLookups)
{
    TestCalib calib;
    // The second section is spelled in lower case in the file, yet it is read as a META section
    // and goes by that name from then on.
    ASSERT_TRUE(LoadText(calib, CalibFile(std::string(kMeta) + "<meta revision=\"7\"><date/></meta>")));
    EXPECT_EQ(calib.CountSections(), 2);
    EXPECT_EQ(calib.CountSectionsSameName(L"META"), 2);
    CSection* second = calib.GetSectionByName(L"META", 2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetRevision(), 7u);
    // Numbers above the count, and 0, find nothing. The name given to the lookup must match in
    // case, unlike the element names in a file.
    EXPECT_EQ(calib.GetSectionByName(L"META", 3), nullptr);
    EXPECT_EQ(calib.GetSectionByName(L"META", 0), nullptr);
    EXPECT_EQ(calib.GetSectionByName(L"meta", 1), nullptr);
    EXPECT_EQ(calib.GetSectionByIndex(1), second);
    EXPECT_EQ(calib.GetSectionByIndex(2), nullptr);
    TestCalib empty;
    EXPECT_EQ(empty.GetSectionByName(L"META", 1), nullptr);
    EXPECT_EQ(empty.GetSectionByIndex(0), nullptr);
    EXPECT_EQ(empty.CountSections(), 0);
}

TEST_F(Document, AddSectionFollowsTheEdition)
{
    std::unique_ptr<CTarvenCalib> scan(CTarvenCalib::CreateCalibration(L"TARVENscan"));
    CSection* meta = scan->GetSectionByName(L"META", 1);
    // This edition allows one META section, so asking for another returns the one already there
    // and the count stays at 5.
    EXPECT_EQ(scan->AddSection(L"META"), meta);
    EXPECT_EQ(scan->CountSections(), 5);
    // The factory does not create this section, but the edition permits it, so it can be added
    // later as the sixth.
    EXPECT_NE(scan->AddSection(L"CAMERA_RESPONSE_CURVE"), nullptr);
    EXPECT_EQ(scan->CountSections(), 6);
    EXPECT_EQ(scan->AddSection(L"SENTIVO"), nullptr);   // maximum 0
    EXPECT_EQ(scan->AddSection(L"NOSUCHKIND"), nullptr);
    // A null name is refused like an unknown one, without touching the document.
    EXPECT_EQ(scan->AddSection(nullptr), nullptr);

    std::unique_ptr<CTarvenCalib> metric(CTarvenCalib::CreateCalibration(L"TARVENmetric"));
    EXPECT_EQ(metric->AddSection(L"LASER_SCANNER"), nullptr);

    // A document without an edition has no limits: a second META section becomes a separate object
    // behind the first, and a name that no section class has is accepted too.
    TestCalib generic;
    CSection* first = generic.AddSection(L"META");
    CSection* secondMeta = generic.AddSection(L"META");
    ASSERT_NE(secondMeta, nullptr);
    EXPECT_NE(first, secondMeta);
    EXPECT_EQ(generic.CountSectionsSameName(L"META"), 2);
    EXPECT_EQ(generic.GetSectionByIndex(0), first);
    CSection* unknown = generic.AddSection(L"Unknown");
    ASSERT_NE(unknown, nullptr);
    EXPECT_STREQ(unknown->GetNameW(), L"Unknown");
}

TEST_F(Document, AddSectionRefusesEditionsTheLibraryDoesNotKnow)
{
    // An edition that is named but not known is stricter than none at all: nothing can be added,
    // not even META.
    for (const char* edition : {"GENERIC", "Orbiter"}) {
        TestCalib calib;
        ASSERT_TRUE(LoadText(calib, CalibFile(kMeta, std::string("edition=\"") + edition + "\"")));
        EXPECT_EQ(calib.AddSection(L"META"), nullptr);
        EXPECT_EQ(calib.AddSection(L"CAMERA_RESPONSE_CURVE"), nullptr);
        // Such a document still saves and prints.
        EXPECT_NE(SaveText(calib).find(std::string("edition=\"") + edition + "\""), std::string::npos);
        EXPECT_NE(CaptureOutput([&] { calib.Print(); }).find(std::string("Edition name: ") + edition), std::string::npos);
    }
}

TEST_F(Document, CreateCalibrationPerEdition)
{
    struct Case
    {
        const wchar_t* edition;
        std::vector<std::wstring> sections;
    };
    // The order counts, since sections are saved in the order they stand in. A null edition gives
    // an empty document that still accepts sections.
    const Case cases[] = {
        {L"TARVENscan", {L"META", L"ASSEMBLY", L"OPTIC_MODEL", L"LASER_SCANNER", L"CONFIGURATION"}},
        {L"TARVENmetric", {L"META", L"ASSEMBLY", L"OPTIC_MODEL", L"CONFIGURATION"}},
        {L"Sentivo", {L"META", L"ASSEMBLY", L"SENTIVO", L"CONFIGURATION"}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CTarvenCalib> calib(CTarvenCalib::CreateCalibration(c.edition));
        ASSERT_NE(calib, nullptr);
        ASSERT_EQ(calib->CountSections(), c.sections.size());
        for (uint16_t i = 0; i < c.sections.size(); ++i) {
            CSection* section = calib->GetSectionByIndex(i);
            EXPECT_EQ(section->GetNameW(), c.sections[i]);
            // A fresh section starts at revision 1 with no external file, which is what a first
            // save writes.
            EXPECT_EQ(section->GetRevision(), 1u);
            EXPECT_EQ(section->GetExternal(), nullptr);
        }
        if (c.edition)
            EXPECT_STREQ(calib->GetEditionName(), c.edition);
        else
            EXPECT_EQ(calib->GetEditionName(), nullptr);
    }
    // These names give null instead of an empty document, so callers must check the result before
    // using it.
    EXPECT_EQ(CTarvenCalib::CreateCalibration(L"GENERIC"), nullptr);
    EXPECT_EQ(CTarvenCalib::CreateCalibration(L"nonsense"), nullptr);
}

TEST_F(Document, SaveWithoutOverwriteLeavesTheFile)
{
    const std::string target = dir.File("keep.tmc");
    // The content is not XML, so the refusal cannot depend on reading the old file: its existence
    // is enough.
    const std::string original = "original bytes, not even XML\n";
    WriteFile(target, original);
    WriteFile(dir.File("copy.tmc"), original);
    std::unique_ptr<CTarvenCalib> calib(CTarvenCalib::CreateCalibration(L"TARVENmetric"));
    calib->GetSectionByName(L"OPTIC_MODEL", 1)->SetExternal(L"lens.lns");  // inline without model fails
    EXPECT_EQ(calib->Save(dir.WFile("keep.tmc").c_str(), false), CTarvenCalib::ErrorFileExists);
    // cmp ends with 0 only when both files hold the same bytes.
    EXPECT_EQ(calibtest::Run("cmp -s '" + target + "' '" + dir.File("copy.tmc") + "'"), 0);
    // The same document and the same path succeed once overwriting is allowed, so the first
    // refusal was due to the existing file alone.
    EXPECT_EQ(calib->Save(dir.WFile("keep.tmc").c_str(), true), CTarvenCalib::ErrorNone);
    EXPECT_NE(ReadFile(target).find("<TARVEN_CALIB"), std::string::npos);
    EXPECT_EQ(calib->Save(nullptr, true), CTarvenCalib::ErrorFailed);
}

TEST_F(Document, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile)
{
    const std::string target = dir.File("old.tmc");
    WriteFile(target, "old content");
    TestCalib calib;
    calib.AddSection(L"Unknown");  // never loaded: its Save fails
    EXPECT_EQ(calib.Save(dir.WFile("old.tmc").c_str(), true), CTarvenCalib::ErrorFailed);
    EXPECT_EQ(ReadFile(target), "old content");
    // One entry means that only the old file is there: whatever the save wrote on the way has been
    // removed again.
    EXPECT_EQ(ListFolder(dir.Path()).size(), 1u);

    // A target in a folder that does not exist.
    TestCalib good;
    good.AddSection(L"META");
    EXPECT_EQ(good.Save(dir.WFile("no/such/folder.tmc").c_str(), true), CTarvenCalib::ErrorFailed);
    EXPECT_EQ(good.Save(dir.WFile("new.tmc").c_str(), false), CTarvenCalib::ErrorNone);
    // The two entries are old.tmc and new.tmc. The save into the absent folder left nothing here
    // either.
    EXPECT_EQ(ListFolder(dir.Path()).size(), 2u);
}

TEST_F(Document, EverySectionIsWrittenAfterAFailingOne)
{
    TestCalib calib;
    // The failing section has to stand first: only then does the META text further down show that
    // saving went on past it.
    calib.AddSection(L"Unknown");  // never loaded: its Save fails
    calib.AddSection(L"META");
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    // The writer form of Save returns a bool that covers all sections, so one failure makes it
    // false although the rest was written.
    EXPECT_FALSE(calib.Save(writer));
    // The text is complete only after the writer has been freed, since that flushes its pending
    // output into the buffer.
    xmlFreeTextWriter(writer);
    const std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)), size_t(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    // The failed section leaves no trace. Without an edition the attribute is left out, unset date
    // parts are padded zeros (a year gives "0000"), and a missing serial leaves an empty device
    // element.
    EXPECT_EQ(text, "<TARVEN_CALIB checksum=\"0\"><META revision=\"1\"><library_version major=\"0\" minor=\"0\"/>"
                    "<date day=\"00\" month=\"00\" year=\"0000\"/><device/></META></TARVEN_CALIB>");
    // The cast picks the overload that takes a writer, which reports a null writer as a failure.
    EXPECT_FALSE(calib.Save(static_cast<xmlTextWriter*>(nullptr)));
}

TEST_F(Document, SaveReplacesTheFileAsAWhole)
{
    // A reader that opened the old file keeps reading the old bytes: the new file is written
    // beside it and renamed over it, never written into it.
    const std::string target = dir.File("replace.tmc");
    WriteFile(target, "old content");
    // Opened before the save but read only after it, so the line fetched below comes from the file
    // this stream still holds, not from the path.
    std::ifstream reader(target, std::ios::binary);
    ASSERT_TRUE(reader.good());
    TestCalib calib;
    calib.AddSection(L"META");
    ASSERT_EQ(calib.Save(dir.WFile("replace.tmc").c_str(), true), CTarvenCalib::ErrorNone);
    std::string old;
    std::getline(reader, old);
    EXPECT_EQ(old, "old content");
    EXPECT_NE(ReadFile(target).find("<META revision=\"1\">"), std::string::npos);
    EXPECT_EQ(ListFolder(dir.Path()).size(), 1u);
}

TEST_F(Document, TextsWithCharactersXmlCannotHoldStillReadBack)
{
    // Control characters (other than tab and line ends), U+FFFE and U+FFFF cannot be held by
    // XML 1.0 at all; they are saved as U+FFFD so that the file loads again.
    TestCalib calib;
    ASSERT_TRUE(LoadText(calib, CalibFile(kMeta)));
    auto* meta = static_cast<CSectionMeta*>(calib.GetSectionByIndex(0));
    // The literal is split because a hexadecimal escape takes in every hexadecimal digit behind
    // it: "\x012" would be a single character. The tab and the line end must be saved as character
    // references, as an XML parser turns raw ones in an attribute into blanks.
    meta->SetDeviceSerial(L"S\x01" L"2\t3\n4\uFFFE");
    auto* scanner = static_cast<CSectionLaserScanner*>(calib.AddSection(L"LASER_SCANNER"));
    ASSERT_NE(scanner, nullptr);
    scanner->SetEthernetIp(L"10.0.0.1\x1B");
    // The two characters behind the P differ: XML 1.0 allows 0x7F, so it is kept, while 0x08 is
    // not allowed and comes back as U+FFFD.
    scanner->AddControlPoint()->SetName(L"P\x7F\x08");
    CSection* assembly = calib.AddSection(L"ASSEMBLY");
    assembly->SetExternal(L"a\x02.asm");
    const std::string saved = SaveText(calib);
    // A second opinion from outside the library, taken only where the tool is installed. The
    // loading below checks the text in either case.
    if (HaveTool("/usr/bin/xmllint")) {
        EXPECT_EQ(calibtest::Run("/usr/bin/xmllint --noout '" + dir.File("out.tmc") + "' 2>/dev/null"), 0) << saved;
    }
    // The saved text goes into a new file and a new document, so nothing of the first objects can
    // make the comparison pass.
    TestCalib back;
    ASSERT_TRUE(LoadText(back, saved, "back.tmc")) << saved;
    EXPECT_STREQ(static_cast<CSectionMeta*>(back.GetSectionByIndex(0))->GetDeviceSerial(), L"S\uFFFD" L"2\t3\n4\uFFFD");
    auto* loaded = static_cast<CSectionLaserScanner*>(back.GetSectionByName(L"LASER_SCANNER", 1));
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(loaded->GetEthernetIp(), L"10.0.0.1\uFFFD");
    EXPECT_STREQ(loaded->GetControlPoint(0)->GetName(), L"P\x7F\uFFFD");
    EXPECT_STREQ(back.GetSectionByName(L"ASSEMBLY", 1)->GetExternal(), L"a\uFFFD.asm");
    // The objects keep their own texts.
    EXPECT_STREQ(meta->GetDeviceSerial(), L"S\x01" L"2\t3\n4\uFFFE");
}

TEST_F(Document, LoadCalibrationFactory)
{
    WriteFile(dir.File("good.tmc"), CalibFile(kMeta, "edition=\"TARVENscan\""));
    // Creates a document and loads it in one step; the caller owns the result. A file that fails
    // to load gives null and not a half-filled document.
    std::unique_ptr<CTarvenCalib> calib(CTarvenCalib::LoadCalibration(dir.WFile("good.tmc").c_str()));
    ASSERT_NE(calib, nullptr);
    auto* meta = dynamic_cast<CSectionMeta*>(calib->GetSectionByName(CSectionMeta::GetStaticNameW(), 1));
    // The lookup returns the base class, and the dynamic_cast proves that loading built the
    // section class belonging to the name.
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(meta->GetDeviceSerial(), L"S12");
    EXPECT_EQ(meta->m_Day, 5);
    EXPECT_EQ(meta->m_Month, 3);
    EXPECT_EQ(meta->m_Year, 2010);
    WriteFile(dir.File("bad.tmc"), "<TARVEN_CALIB/>");
    EXPECT_EQ(CTarvenCalib::LoadCalibration(dir.WFile("bad.tmc").c_str()), nullptr);
    EXPECT_EQ(CTarvenCalib::LoadCalibration(nullptr), nullptr);
}

TEST_F(Document, PrintWithoutEdition)
{
    TestCalib calib;
    calib.SetChecksum(77);
    // A missing edition is printed as "(null)", and a document without sections prints nothing
    // after the checksum.
    EXPECT_EQ(CaptureOutput([&] { calib.Print(); }), "TARVENcalib data:\nEdition name: (null)\nChecksum: 77\n");
}

TEST_F(Document, ExternalSectionWithChildrenGivesFurtherSections)
{
    TestCalib calib;
    // The elements inside a section with an external file are not part of it: they follow it as
    // sections of their own, in file order. The unknown element is kept under the name "Unknown",
    // not its own.
    ASSERT_TRUE(LoadText(calib, CalibFile("<ASSEMBLY revision=\"2\" external=\"a.asm\">" + std::string(kMeta) +
                                          "<CUSTOM x=\"1\"/></ASSEMBLY>")));
    ASSERT_EQ(calib.CountSections(), 3);
    EXPECT_STREQ(calib.GetSectionByIndex(0)->GetNameW(), L"ASSEMBLY");
    EXPECT_STREQ(calib.GetSectionByIndex(1)->GetNameW(), L"META");
    EXPECT_STREQ(calib.GetSectionByIndex(2)->GetNameW(), L"Unknown");
}

TEST_F(Document, FailingSectionFailsTheLoadButKeepsReading)
{
    TestCalib calib;
    // An ASSEMBLY without an external file name cannot be loaded. Reading still goes on to the
    // META section, so a caller that gets false may hold a partly filled document.
    EXPECT_FALSE(LoadText(calib, CalibFile("<ASSEMBLY revision=\"1\"/>" + std::string(kMeta))));
    EXPECT_EQ(calib.CountSections(), 2);  // what was read stays
    EXPECT_EQ(calib.CountSectionsSameName(L"META"), 1);
}

TEST_F(Document, ResetEmptiesEverySection)
{
    TestCalib calib;
    ASSERT_TRUE(LoadText(calib, CalibFile(std::string(kMeta) + "<CONFIGURATION revision=\"4\" external=\"c.cfg\"/>")));
    // Reset empties the sections but keeps the objects, so the count remains 2 and even the
    // revision drops to 0. Clear, further down, removes the sections and the edition name.
    calib.Reset();
    ASSERT_EQ(calib.CountSections(), 2);
    auto* meta = static_cast<CSectionMeta*>(calib.GetSectionByIndex(0));
    EXPECT_EQ(meta->GetRevision(), 0u);
    EXPECT_EQ(meta->GetDeviceSerial(), nullptr);
    EXPECT_EQ(calib.GetSectionByIndex(1)->GetExternal(), nullptr);
    calib.Clear();
    EXPECT_EQ(calib.CountSections(), 0);
    EXPECT_EQ(calib.GetEditionName(), nullptr);
}

TEST_F(Document, IsValidOverAllSections)
{
    TestCalib calib;
    // With no section there is nothing to object to, so an empty document is valid.
    EXPECT_TRUE(calib.IsValid());
    // Day 31 and month 12 are accepted, and neither the missing major version nor the missing year
    // makes the section invalid.
    ASSERT_TRUE(LoadText(calib, CalibFile("<META revision=\"1\"><library_version minor=\"1\"/><date day=\"31\" month=\"12\"/>"
                                          "<device serial=\"X\"/></META><ASSEMBLY revision=\"1\" external=\"a.asm\"/>")));
    EXPECT_TRUE(calib.IsValid());
    // The extension is compared with its case, and one invalid section makes the whole document
    // invalid.
    calib.GetSectionByIndex(1)->SetExternal(L"a.ASM");
    EXPECT_FALSE(calib.IsValid());
}

TEST_F(Document, UnicodeTextSurvives)
{
    TestCalib calib;
    // The serial mixes two-byte and three-byte UTF-8 characters with two escaped ones. Loading
    // turns each into one wide character, and saving must give back the same bytes, escapes
    // included.
    ASSERT_TRUE(LoadText(calib, CalibFile("<META revision=\"1\"><device serial=\"Gr\xC3\xBC\xC3\x9F &amp; &lt;\xE2\x82\xAC\"/></META>",
                                          "edition=\"\xC3\xA9\"")));
    EXPECT_STREQ(calib.GetEditionName(), L"\u00e9");
    auto* meta = static_cast<CSectionMeta*>(calib.GetSectionByIndex(0));
    EXPECT_STREQ(meta->GetDeviceSerial(), L"Gr\u00fc\u00df & <\u20ac");
    const std::string saved = SaveText(calib);
    EXPECT_NE(saved.find("serial=\"Gr\xC3\xBC\xC3\x9F &amp; &lt;\xE2\x82\xAC\""), std::string::npos) << saved;
}

TEST_F(Document, OtherUsersOfTheXmlLibraryKeepWorking)
{
    // A document of another part of the program stays usable across loads and saves: the
    // calibration library never cleans the XML library up.
    xmlDocPtr other = xmlReadMemory("<a><b>text</b></a>", 18, nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(other, nullptr);
    TestCalib calib;
    ASSERT_TRUE(LoadText(calib, CalibFile(kMeta)));
    SaveText(calib);
    xmlChar* dump = nullptr;
    int size = 0;
    // Dumped only after a load and a save have run, so damage to the shared state of libxml2 would
    // show here. The dump is allocated by libxml2 and goes back through xmlFree.
    xmlDocDumpMemory(other, &dump, &size);
    ASSERT_NE(dump, nullptr);
    EXPECT_NE(std::string(reinterpret_cast<char*>(dump), size).find("<b>text</b>"), std::string::npos);
    xmlFree(dump);
    xmlFreeDoc(other);
}

TEST_F(Document, NumbersIgnoreTheProcessLocale)
{
    // A locale counts only if it can be set and really uses a comma. On success it stays set for
    // the whole process, which the rest of the test relies on and has to undo.
    auto commaLocale = [] {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_NUMERIC, name) && std::string(localeconv()->decimal_point) == ",")
                return true;
        return false;
    };
    bool chosen = commaLocale();
    if (!chosen && HaveTool("/usr/bin/localedef") && FileExists("/usr/share/i18n/locales/de_DE")) {
        // Compile a German locale into the test's folder when none is installed.
        if (calibtest::Run("/usr/bin/localedef -i de_DE -f UTF-8 '" + dir.File("de_DE.UTF-8") + "' >/dev/null 2>&1") <= 1) {
            // The C library looks in this folder during setlocale. Once the locale is loaded the
            // variable is no longer needed and is removed again, so that later lookups are not
            // redirected.
            setenv("LOCPATH", dir.Path().c_str(), 1);
            chosen = commaLocale();
            unsetenv("LOCPATH");
        }
    }
    if (!chosen) {
        // A locale tried above may have been set without having a comma, so the default is
        // restored before leaving as well.
        std::setlocale(LC_NUMERIC, "C");
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    TestCalib calib;
    const bool loaded = LoadText(calib, CalibFile("<CAMERA_RESPONSE_CURVE revision=\"1\"><LUT_Red>"
                                                  "<entry in=\"1.5\" out=\"0.25\"/></LUT_Red></CAMERA_RESPONSE_CURVE>"));
    const std::string saved = loaded ? SaveText(calib) : std::string();
    // The locale goes back before any ASSERT, because a failing ASSERT leaves the function at once
    // and later tests would run with the comma.
    std::setlocale(LC_NUMERIC, "C");
    ASSERT_TRUE(loaded);
    // With the comma in force, number reading that follows the locale would stop at the point and
    // take 1.5 as 1, and printing would give "1,500000".
    EXPECT_NE(saved.find("<entry in=\"1.500000\" out=\"0.250000\"/>"), std::string::npos) << saved;
}

TEST_F(Document, NoDtdNoEntitiesNoNetwork)
{
    WriteFile(dir.File("secret.txt"), "SECRET");
    // The entity points at a real file in the test's folder and is used in element text and in an
    // attribute, the two places where its content could slip in.
    const std::string text =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE TARVEN_CALIB [<!ENTITY x SYSTEM \"file://" + dir.File("secret.txt") +
        "\">]>\n<TARVEN_CALIB><CUSTOM>&x;</CUSTOM><META revision=\"1\"><device serial=\"a&x;\"/></META></TARVEN_CALIB>";
    TestCalib calib;
    // The result does not matter: refusing the file and dropping the entity are both fine. Only
    // the content must not turn up in what is saved, and its capitals keep it apart from the file
    // name.
    LoadText(calib, text);
    const std::string saved = SaveText(calib);
    EXPECT_EQ(saved.find("SECRET"), std::string::npos) << saved;
}

TEST_F(Document, EntityExpansionBombFailsCleanly)
{
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE TARVEN_CALIB [<!ENTITY a0 \"xxxxxxxxxx\">";
    // Each entity holds ten references to the one before it. a0 has 10 characters, a1 has 100, and
    // a11 would have 10 to the power of 12.
    for (int i = 1; i < 12; ++i)
        text += "<!ENTITY a" + std::to_string(i) + " \"" + std::string() +
                [&] { std::string s; for (int k = 0; k < 10; ++k) s += "&a" + std::to_string(i - 1) + ";"; return s; }() + "\">";
    text += "]>\n<TARVEN_CALIB><META revision=\"1\"><device serial=\"&a11;\"/></META></TARVEN_CALIB>";
    TestCalib calib;
    LoadText(calib, text);  // must return without exhausting memory
    auto* meta = static_cast<CSectionMeta*>(calib.GetSectionByName(L"META", 1));
    // A refused file leaves no section, so both pointers are tested first. If a serial was read,
    // it must be far below the full expansion.
    if (meta && meta->GetDeviceSerial()) {
        EXPECT_LT(std::wcslen(meta->GetDeviceSerial()), 100000000u);
    }
}

} // namespace

namespace {

// One 100 KB entity referenced a thousand times in the edition attribute: a document that
// declares entities is refused before anything of it is read (expanding the attribute made a
// 100 MB value per read). The same document without a DOCTYPE, or with one that declares no
// entity, loads.
TEST_F(Document, DocumentsThatDeclareEntitiesAreRefused)
{
    std::string refs;
    for (int i = 0; i < 1000; ++i)
        refs += "&a;";
    const std::string body = "<TARVEN_CALIB edition=\"" + refs + "\">" + kMeta + "</TARVEN_CALIB>";
    const std::string hostile =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE TARVEN_CALIB [<!ENTITY a \"" + std::string(100 * 1024, 'x') + "\">]>\n" + body;
    TestCalib calib;
    // The steady clock cannot be set back or forward, so the five seconds measure only the time
    // taken.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(LoadText(calib, hostile));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // No META section means that the refusal came before any section was read.
    EXPECT_EQ(calib.GetSectionByName(L"META", 1), nullptr);

    // The counterpart: a DOCTYPE by itself is no reason to refuse a file, only a declared entity
    // is. Without these two a reader that refuses everything would pass.
    for (const std::string& prolog : {std::string("<?xml version=\"1.0\"?>\n"),
                                      std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE TARVEN_CALIB>\n")}) {
        TestCalib plain;
        ASSERT_TRUE(LoadText(plain, prolog + "<TARVEN_CALIB edition=\"E1\">" + kMeta + "</TARVEN_CALIB>")) << prolog;
        EXPECT_NE(plain.GetSectionByName(L"META", 1), nullptr) << prolog;
    }
}

// A file is taken whole or refused. libxml2's reader reports a parse error behind the root
// element once and then hands out the nodes it had parsed before it; where the error fell
// depended on the file's length, and a response curve whose end lay behind it lost its blue
// points while the load still succeeded. Whatever the layout, a file with bytes that do not
// parse behind its root fails to load (also when a section is read from it alone); white
// space, comments and processing instructions there are XML and load.
TEST_F(Document, BytesBehindTheRootFailTheLoadWhereverTheyFall)
{
    // Each of the three curves gets the same 48 points, so a channel that lost its end shows as a
    // count below 48.
    std::string points;
    for (int v = 0; v < 48; ++v)
        points += "<entry in=\"" + std::to_string(v) + ".000000\" out=\"" + std::to_string(v * 2) + ".500000\"/>";
    const std::string curve = "<CAMERA_RESPONSE_CURVE revision=\"1\"><LUT_Red>" + points + "</LUT_Red><LUT_Green>" +
                              points + "</LUT_Green><LUT_Blue>" + points + "</LUT_Blue></CAMERA_RESPONSE_CURVE>";
    // The single zero byte is built by count, since the literal "\0" would give an empty string.
    // The element "<a/>" is well formed, but XML allows just one root element.
    const std::string tails[] = {"x", std::string(1, '\0'), "<a/>",
                                 "0.12345678901234567890\n0.98765432109876543210\n"};  // what "-target -o" appends
    const std::string harmless[] = {"", "\n\n", "<!-- written by hand -->\n", "<?note x?>\n"};
    int refused = 0;
    // Serial lengths that move the end of the file across one of the reader's input chunks
    // (512 bytes).
    for (size_t pad = 0; pad < 528; pad += 11) {
        const std::string meta = "<META revision=\"1\"><library_version major=\"1\" minor=\"0\"/><date day=\"01\" "
                                 "month=\"02\" year=\"2020\"/><device serial=\"S" + std::string(pad, 'p') + "\"/></META>";
        const std::string file = CalibFile(meta + curve);
        for (const std::string& tail : tails) {
            TestCalib calib;
            EXPECT_FALSE(LoadText(calib, file + tail)) << pad << " " << tail;
            // LoadText has just written device.tmc, so the section reads the same bytes by itself
            // and must refuse them too.
            CSectionCameraResponseCurve alone;
            EXPECT_FALSE(alone.Load(dir.WFile("device.tmc").c_str())) << pad << " " << tail;
            ++refused;
        }
        for (const std::string& tail : harmless) {
            // Only multiples of 44 pass, 12 of the 48 lengths, which keeps down the number of
            // loads that parse the whole file.
            if (pad % 4 != 0)
                continue;
            TestCalib calib;
            ASSERT_TRUE(LoadText(calib, file + tail)) << pad << " " << tail;
            auto* crc = dynamic_cast<CSectionCameraResponseCurve*>(calib.GetSectionByName(L"CAMERA_RESPONSE_CURVE", 1));
            ASSERT_NE(crc, nullptr);
            // Channel 4 is red, 2 is green and 1 is blue, the last curve in the file and so the
            // first to suffer from an early end.
            for (uint8_t channel : {4, 2, 1})
                EXPECT_EQ(crc->CountLUTPoints(channel), 48u) << pad << " " << int(channel);
        }
    }
    // Four refused endings at 48 lengths make 192 rounds, which proves that the loops ran in full.
    EXPECT_EQ(refused, 48 * 4);
}

// Calibration files are read only from regular files (the platform's opening rule): a named
// pipe called x.tmc (or a link to one) is refused without waiting for a writer, a link to
// /dev/zero without reading from it, and a folder; the document stays as it was.
TEST_F(Document, OnlyRegularFilesAreRead)
{
    ASSERT_EQ(mkfifo(dir.File("pipe.tmc").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.File("pipe.tmc").c_str(), dir.File("link.tmc").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero.tmc").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("folder.tmc").c_str(), 0700), 0);
    // A reader that waits for a writer would wait for ever: a writer turns up after a while,
    // so that such a fault shows as a failed expectation instead of a test that never ends.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::atomic<bool> writerNeeded{false};
    // The thread sleeps in steps of three seconds until the loads are done. Only a load that hangs
    // for that long gets to see it act.
    std::thread writer([&] {
        std::unique_lock<std::mutex> hold(lock);
        while (!done) {
            // Being woken without a timeout means the end was announced or the wake-up was
            // spurious, so done is tested again.
            if (finished.wait_for(hold, std::chrono::seconds(3)) == std::cv_status::no_timeout)
                continue;
            // Opening a pipe for writing without blocking succeeds only while someone has it open
            // for reading, so a valid descriptor proves that a load is waiting. Closing it ends
            // the input and lets that load return.
            const int fd = open(dir.File("pipe.tmc").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                writerNeeded = true;
                close(fd);
            }
        }
    });
    for (const char* name : {"pipe.tmc", "link.tmc", "zero.tmc", "folder.tmc"}) {
        TestCalib calib;
        // A single section put in first shows by its count that the refused load changed nothing.
        calib.AddSection(L"META");
        EXPECT_FALSE(calib.Load(dir.WFile(name).c_str())) << name;
        EXPECT_EQ(calib.CountSections(), 1) << name;
        // A section that loads a file by itself has to follow the same rule as the document.
        CSectionCameraResponseCurve crc;
        EXPECT_FALSE(crc.Load(dir.WFile(name).c_str())) << name;
    }
    {
        // done is set under the lock, so the change cannot fall between the thread's test and its
        // wait and go unnoticed.
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    finished.notify_all();
    // The thread uses local variables and the test's folder, so it must end before the function
    // does.
    writer.join();
    EXPECT_FALSE(writerNeeded) << "a load waited for a writer of the pipe";
    // Reading /dev/zero up to the size limit of the XML library took more than a gigabyte.
    struct rusage usage {};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    // Linux reports this peak in kilobytes, so the limit is one gigabyte. It covers the whole
    // process, including the tests that ran before this one.
    EXPECT_LT(usage.ru_maxrss, 1024L * 1024L) << "peak kilobytes";
}

TEST_F(Document, ManySectionsPointsAndSamples)
{
    std::string content;
    // The names V0 to V6 repeat, and all 20000 elements become sections called "Unknown". With the
    // response curve behind them the document has 20001.
    for (int i = 0; i < 20000; ++i)
        content += "<V" + std::to_string(i % 7) + "/>";
    content += "<CAMERA_RESPONSE_CURVE revision=\"1\"><LUT_Red>";
    for (int i = 0; i < 20000; ++i)
        content += "<entry in=\"" + std::to_string(i) + "\" out=\"1\"/>";
    content += "</LUT_Red><SAMPLE_Green>";
    for (int i = 0; i < 20000; ++i)
        content += "<entry value=\"1\" exposure=\"" + std::to_string(i) + "\"/>";
    content += "</SAMPLE_Green></CAMERA_RESPONSE_CURVE>";
    TestCalib calib;
    ASSERT_TRUE(LoadText(calib, CalibFile(content)));
    EXPECT_EQ(calib.CountSections(), 20001);
    EXPECT_EQ(calib.CountSectionsSameName(L"Unknown"), 20000);
    auto* crc = static_cast<CSectionCameraResponseCurve*>(calib.GetSectionByName(L"CAMERA_RESPONSE_CURVE", 1));
    ASSERT_NE(crc, nullptr);
    EXPECT_EQ(crc->CountLUTPoints(4), 20000u);
    EXPECT_EQ(crc->GetLUTPoint(4, 19999)->m_In, 19999.0);
    // Curve entries and samples are stored differently: each curve entry is a list node of its
    // own, whereas all 20000 samples share one node and its array, in file order.
    ASSERT_EQ(crc->CountSAMPLEPoints(2), 1u);
    ASSERT_EQ(crc->GetSAMPLEPoint(2, 0)->m_Count, 20000u);
    EXPECT_EQ(crc->GetSAMPLEPoint(2, 0)->m_pSamples[19999].exposure, 19999.0);
}

TEST_F(Document, HostileFilesFailOrLoadWithoutHarm)
{
    // None of these 5000 elements is closed, so the text is both very deep and cut short.
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<d>";
    // The cases cover deep nesting, a negative and an oversized count, bytes that are not valid
    // UTF-8, a zero byte inside the text, and a declared encoding that contradicts the byte order
    // mark. The length 22 is given because the string would otherwise end at the zero byte: 14
    // characters, the zero and 7 more.
    const std::string cases[] = {
        CalibFile("<META revision=\"1\">" + deep),
        CalibFile("<UNKNOWN_ONE>" + deep),
        CalibFile("<SENTIVO><focus_offsets nr=\"-1\"/></SENTIVO>"),
        CalibFile("<SENTIVO><focus_offsets nr=\"99999999999999999999\"/></SENTIVO>"),
        CalibFile("<LASER_SCANNER><control_points><prism name=\"\xff\"/></control_points></LASER_SCANNER>"),
        std::string("<TARVEN_CALIB>\0<META/>", 22),
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-16\"?><TARVEN_CALIB/>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><TARVEN_CALIB><META revision=\"1\"><device serial=\"\xE9\"/></META></TARVEN_CALIB>",
    };
    // No result is checked, as either outcome will do. The test is that loading returns and that
    // saving copes with what was left.
    for (const std::string& text : cases) {
        TestCalib calib;
        LoadText(calib, text);
        calib.Save(dir.WFile("hostile.tmc").c_str(), true);
    }
    TestCalib latin;
    // Index 7 is the Latin-1 file, the last in the list, so a case inserted before it would shift
    // the number. Its byte E9 must arrive as one character, converted according to the declared
    // encoding.
    ASSERT_TRUE(LoadText(latin, cases[7]));
    EXPECT_STREQ(static_cast<CSectionMeta*>(latin.GetSectionByIndex(0))->GetDeviceSerial(), L"\u00e9");
}

} // namespace
