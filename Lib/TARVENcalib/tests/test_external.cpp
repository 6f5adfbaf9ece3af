// External section files from "TARVENmodular" in the documents folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "BlockStoreMT/MemBlockDesc.h"
#include "TestUtil.h"

using namespace calibtest;

namespace {

// Gives each test a fresh home with an empty TARVENmodular folder. The member order matters:
// documents is built from home.Path(), so home has to be declared first, and it is destroyed last.
class External : public testing::Test
{
protected:
    TempDir home;
    DocumentsFolder documents{home.Path()};
    std::string Modular(const std::string& name) const { return home.File("TARVENmodular/" + name); }
    void SetUp() override { mkdir(home.File("TARVENmodular").c_str(), 0700); }
};

// Copies by m_Size and not up to a terminator, so zero bytes inside the block survive the
// comparison. The block must not be null.
std::string Bytes(MemBlockDesc* block)
{
    return std::string(reinterpret_cast<const char*>(block->m_pData), size_t(block->m_Size));
}

TEST_F(External, ReadsTheNamedFileWhole)
{
    std::string content = "Ethernet IP address = 10.0.0.5\n";
    // The 300 lines come to 4,690 bytes (10 of 14, 90 of 15 and 200 of 16), so a reader that
    // stopped after one chunk would fail.
    for (int i = 0; i < 300; ++i)
        content += "filler line " + std::to_string(i) + "\n";  // several 1024-byte chunks
    // The length 8 is needed: one zero byte, six letters and 0xFF. Without it the string would end
    // at the leading zero and append nothing.
    content += std::string("\0binary\xff", 8);
    WriteFile(Modular("scanner.ini"), content);
    CSectionLaserScanner section;
    section.SetExternal(L"scanner.ini");
    MemBlockDesc* block = section.LoadExternal();
    ASSERT_NE(block, nullptr);
    // The returned pointer is the one the section keeps, so the test must not release it.
    EXPECT_EQ(block, section.m_pExternalData);
    EXPECT_EQ(Bytes(block), content);
}

// Runs one section through no name, a good file, a missing file and an empty file, in that order,
// because the third step checks what the second left behind.
TEST_F(External, WithoutANameOrFileNothingChanges)
{
    CSectionAssembly section;
    EXPECT_EQ(section.LoadExternal(), nullptr);
    WriteFile(Modular("frame.asm"), "first");
    section.SetExternal(L"frame.asm");
    ASSERT_NE(section.LoadExternal(), nullptr);
    section.SetExternal(L"missing.asm");
    // A failed load returns null but leaves m_pExternalData alone. Only the return value tells
    // whether this call worked; a non-null member may hold the bytes of an earlier name.
    EXPECT_EQ(section.LoadExternal(), nullptr);
    ASSERT_NE(section.m_pExternalData, nullptr);  // the previous block stays
    EXPECT_EQ(Bytes(section.m_pExternalData), "first");
    WriteFile(Modular("empty.asm"), "");
    section.SetExternal(L"empty.asm");
    // An empty file counts as loaded: the block exists with size 0, unlike the null of a missing
    // file.
    MemBlockDesc* empty = section.LoadExternal();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->m_Size, 0);
    section.Clear();
    EXPECT_EQ(section.m_pExternalData, nullptr);
}

TEST_F(External, NamesThatLeaveTheFolderAreRefused)
{
    // The targets are really created, so a null result for them comes from the refused name and
    // not from a file that is absent.
    WriteFile(home.File("secret.ini"), "secret");
    mkdir(home.File("TARVENmodular/sub").c_str(), 0700);
    WriteFile(Modular("sub/x.ini"), "sub");
    WriteFile(Modular("..ini"), "dots");
    // Both kinds of slash are refused, also for a subfolder inside TARVENmodular. "..ini" has no
    // slash and its file exists there, yet the two dots alone are enough to refuse it.
    for (const wchar_t* name : {L"../secret.ini", L"..\\secret.ini", L"sub/x.ini", L"sub\\x.ini", L"..", L"",
                                L"/etc/passwd", L"..ini"}) {
        CSectionConfiguration section;
        section.SetExternal(name);
        EXPECT_EQ(section.LoadExternal(), nullptr) << std::string(name, name + std::wcslen(name));
    }
}

TEST_F(External, ComesFromTheNameInTheCalibrationFile)
{
    WriteFile(Modular("device.cfg"), "configuration bytes");
    WriteFile(home.File("dev.tmc"), CalibFile("<CONFIGURATION revision=\"1\" external=\"device.cfg\"/>"
                                              "<ASSEMBLY revision=\"1\" external=\"../dev.tmc\"/>"));
    TestCalib calib;
    // Loading accepts both external names, the one with "../" included. The name is checked later,
    // in LoadExternal, where the second section gets null although dev.tmc exists one level up.
    ASSERT_TRUE(calib.Load(home.WFile("dev.tmc").c_str()));
    MemBlockDesc* block = calib.GetSectionByIndex(0)->LoadExternal();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block), "configuration bytes");
    EXPECT_EQ(calib.GetSectionByIndex(1)->LoadExternal(), nullptr);
}

TEST(ExternalFolder, DocumentsFolderFromHome)
{
    TempDir home;
    const char* docs = std::getenv("XDG_DOCUMENTS_DIR");
    const std::string oldDocs = docs ? docs : "";
    DocumentsFolder guard(home.Path());
    unsetenv("XDG_DOCUMENTS_DIR");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string oldConfig = config ? config : "";
    // With neither variable giving a folder, the lookup has to end at "Documents" under the home.
    setenv("XDG_CONFIG_HOME", home.File("config").c_str(), 1);  // no user-dirs.dirs there
    mkdir(home.File("Documents").c_str(), 0700);
    mkdir(home.File("Documents/TARVENmodular").c_str(), 0700);
    WriteFile(home.File("Documents/TARVENmodular/lens.lns"), "lens");
    CSectionOpticModel section;
    section.SetExternal(L"lens.lns");
    MemBlockDesc* block = section.LoadExternal();
    // The variable is put back before the assertions: a failing ASSERT returns at once and would
    // leave the changed value to later tests. If it was unset before, it is unset again, not set
    // to an empty string.
    if (config)
        setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block), "lens");
}

} // namespace
