// The profile file of the window (WxProfileSettings): written only when a value changes,
// merged with what other windows wrote, replaced where it lives, a failed write told once.
#include "Profile.h"

#include "Platform/Text.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Two windows, each with the profile as it read it at its start: each one's change keeps the
// other's, and each sees the other's after its own write.
TEST(Profile, TwoWindowsKeepEachOthersChanges)
{
    testsupport::TempDir dir;
    const std::string path = dir.File("TARVENprocessor.conf");
    ASSERT_TRUE(testsupport::WriteText(path, "ApplicationLook=215\n[orb500]\nInRes=2\nInCalib=/c/$HOME/a.tmc\n"));
    WxProfileSettings a(platform::Utf8ToWide(path));
    WxProfileSettings b(platform::Utf8ToWide(path));
    EXPECT_TRUE(a.WriteInt(L"orb500", L"InRes", 4));
    EXPECT_TRUE(b.WriteInt(L"", L"ApplicationLook", 216));
    EXPECT_TRUE(a.WriteString(L"PreProcess", L"InCalib", L"/c/scanner.tmc"));
    const std::string text = testsupport::ReadText(path);
    EXPECT_NE(text.find("ApplicationLook=216\n"), std::string::npos) << text;
    EXPECT_NE(text.find("InRes=4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("InCalib=/c/$HOME/a.tmc\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[PreProcess]\nInCalib=/c/scanner.tmc\n"), std::string::npos) << text;
    EXPECT_EQ(b.GetInt(L"orb500", L"InRes", 0), 4) << "read back with b's own write";
    EXPECT_EQ(a.GetInt(L"", L"ApplicationLook", 0), 216);
    EXPECT_EQ(a.GetString(L"orb500", L"InCalib", L""), L"/c/$HOME/a.tmc") << "no expansion";
}

// A value written as the file holds it leaves the file as it is: not rewritten, not touched.
TEST(Profile, AnUnchangedValueIsNotWritten)
{
    testsupport::TempDir dir;
    const std::string path = dir.File("TARVENprocessor.conf");
    ASSERT_TRUE(testsupport::WriteText(path, "# kept\nApplicationLook=217\n[orb500]\nInRes=3\n"));
    const testsupport::FileIdentity before = testsupport::Identity(path);
    WxProfileSettings profile(platform::Utf8ToWide(path));
    EXPECT_TRUE(profile.WriteInt(L"", L"ApplicationLook", 217));
    EXPECT_TRUE(profile.WriteInt(L"orb500", L"InRes", 3));
    EXPECT_TRUE(testsupport::Identity(path) == before);
    EXPECT_EQ(testsupport::ReadText(path), "# kept\nApplicationLook=217\n[orb500]\nInRes=3\n");
    // A missing profile stays missing until something is written.
    WxProfileSettings none(platform::Utf8ToWide(dir.File("missing.conf")));
    EXPECT_EQ(none.GetInt(L"", L"ApplicationLook", 215), 215);
    EXPECT_FALSE(fs::exists(dir.File("missing.conf")));
}

// A profile that is a symbolic link stays one: the file it leads to is replaced, beside it,
// and no temporary file is left in either folder.
TEST(Profile, ALinkedProfileStaysALink)
{
    testsupport::TempDir dir;
    fs::create_directories(dir.File("config/VORLAK"));
    fs::create_directories(dir.File("store"));
    const std::string target = dir.File("store/profile.conf");
    const std::string link = dir.File("config/VORLAK/TARVENprocessor.conf");
    ASSERT_TRUE(testsupport::WriteText(target, "ApplicationLook=215\n"));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, link);
    WxProfileSettings profile(platform::Utf8ToWide(link));
    EXPECT_TRUE(profile.WriteInt(L"", L"ApplicationLook", 218));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(testsupport::ReadText(target), "ApplicationLook=218\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Names(dir.File("store")), std::vector<std::string>{"profile.conf"});
    EXPECT_EQ(Names(dir.File("config/VORLAK")), std::vector<std::string>{"TARVENprocessor.conf"});
}

// On a full drive (a small tmpfs, where the test may mount one) a write fails and is told
// once; the file keeps what it held, the window keeps the values; once there is room again
// the next change is written with them.
TEST(Profile, AWriteOnAFullDriveIsToldOnce)
{
    testsupport::TempDir dir;
    const std::string store = dir.File("store");
    fs::create_directories(store);
    const testsupport::SmallDrive drive(store, 16 * 1024);
    if (!drive.Mounted())
        GTEST_SKIP() << "no tmpfs mount permitted";
    const std::string path = store + "/TARVENprocessor.conf";
    ASSERT_TRUE(testsupport::WriteText(path, "ApplicationLook=215\n"));
    {
        std::ofstream filler(store + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler << block && filler.flush()) {
        }
    }
    std::vector<std::wstring> told;
    WxProfileSettings profile(platform::Utf8ToWide(path));
    profile.onWriteFailure = [&](const std::wstring& message) { told.push_back(message); };
    EXPECT_FALSE(profile.WriteInt(L"", L"ApplicationLook", 216));
    EXPECT_FALSE(profile.WriteInt(L"orb500", L"InRes", 1));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], L"The settings cannot be saved in " + platform::Utf8ToWide(path) +
                           L" (No space left on device). Changes are kept while the program runs and saved with the "
                           L"next one that can be; this is told only once.");
    EXPECT_EQ(testsupport::ReadText(path), "ApplicationLook=215\n");
    EXPECT_EQ(Names(store), (std::vector<std::string>{"TARVENprocessor.conf", "filler"}));
    EXPECT_EQ(profile.GetInt(L"", L"ApplicationLook", 0), 216);
    EXPECT_EQ(profile.GetInt(L"orb500", L"InRes", 0), 1);

    fs::remove(store + "/filler");
    EXPECT_TRUE(profile.WriteInt(L"", L"ApplicationLook", 217));
    EXPECT_EQ(testsupport::ReadText(path), "ApplicationLook=217\n[orb500]\nInRes=1\n");
    EXPECT_EQ(told.size(), 1u);
}

// A profile that is no text (binary bytes, bytes that are not UTF-8, a line of 1 MiB) reads
// without harm and takes a change; one that cannot be read at all (a folder in its place, a
// file beyond any profile's size) is never written over, and that is told.
TEST(Profile, HostileProfilesAreReadSafelyAndNeverWrittenOver)
{
    testsupport::TempDir dir;
    const std::string path = dir.File("TARVENprocessor.conf");
    const struct {
        std::string content;
        bool readable;
    } cases[] = {
        {std::string("\0\x01\xff\xfe[\x80]\n=\n[[\n\0\0ApplicationLook=\xc3\n", 28), true},
        {"ApplicationLook=" + std::string(1 << 20, '7') + "\n[orb500\nInRes\n", true},
        {"", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(testsupport::WriteText(path, c.content));
        WxProfileSettings profile(platform::Utf8ToWide(path));
        EXPECT_EQ(profile.GetInt(L"orb500", L"InRes", 2), 2);
        EXPECT_TRUE(profile.WriteInt(L"orb500", L"InRes", 3));
        EXPECT_EQ(WxProfileSettings(platform::Utf8ToWide(path)).GetInt(L"orb500", L"InRes", 0), 3);
    }
    fs::remove(path);
    fs::create_directory(path);
    std::vector<std::wstring> told;
    WxProfileSettings folder(platform::Utf8ToWide(path));
    folder.onWriteFailure = [&](const std::wstring& message) { told.push_back(message); };
    EXPECT_FALSE(folder.WriteInt(L"", L"ApplicationLook", 216));
    EXPECT_TRUE(fs::is_directory(path));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(L"(it cannot be read: it is a folder)"), std::wstring::npos);
    EXPECT_EQ(folder.GetInt(L"", L"ApplicationLook", 0), 216) << "kept in memory";
}

}  // namespace
