// The batch type's registration with the desktop, in a private data folder, checked with the
// desktop's own tools: desktop-file-validate, xmllint, xdg-mime, and gio launching the entry.
#include "TARVENprocessor/DesktopRegistration.h"

#include "Platform/Text.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using testsupport::RunTool;

// Every file under `folder` with its size and write time, to see that nothing changed.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Snapshot(const std::string& folder)
{
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
    return files;
}

bool Installed(const char* tool) { return fs::exists(std::string("/usr/bin/") + tool); }

using testsupport::ScopedEnv;

TEST(DesktopRegistration, ExecArgumentQuoting)
{
    const struct {
        const char* argument;
        const char* value;  // as written in the file
    } cases[] = {
        {"/opt/tarven/TARVENprocessor", "\"/opt/tarven/TARVENprocessor\""},
        {"/opt/my tools/TARVENprocessor", "\"/opt/my tools/TARVENprocessor\""},
        {"/opt/a\"b/x", "\"/opt/a\\\\\"b/x\""},
        {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
        {"/opt/`id`/x", "\"/opt/\\\\`id\\\\`/x\""},
        {"/opt/a\\b/x", "\"/opt/a\\\\\\\\b/x\""},
        {"/opt/100%/x", "\"/opt/100%%/x\""},
        {"/opt/a\nb/x", "\"/opt/a\\nb/x\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuoteExecArgument(c.argument), c.value) << c.argument;
}

TEST(DesktopRegistration, FilesAreValidAndTheDesktopKnowsTheType)
{
    testsupport::TempDir dir;
    const std::string data = dir.File("data");
    // A program whose folder needs every kind of quoting; it records what it was started with.
    const std::string folder = dir.File("my tools $HOME `x` \"q\"");
    fs::create_directories(folder);
    const std::string program = folder + "/TARVENprocessor";
    ASSERT_TRUE(testsupport::WriteText(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"));
    fs::permissions(program, fs::perms::owner_all);

    const DesktopRegistrationResult first = RegisterBatchFileType(platform::Utf8ToWide(data), platform::Utf8ToWide(program));
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_TRUE(first.changed);
    const std::string entry = data + "/applications/VORLAK-TARVENprocessor.desktop";
    const std::string package = data + "/mime/packages/VORLAK-TARVENprocessor.xml";
    ASSERT_TRUE(fs::exists(entry));
    ASSERT_TRUE(fs::exists(package));

    std::string output;
    int code = -1;
    const auto run = [&](const std::vector<std::string>& argv) {
        output.clear();
        return RunTool(argv, output, code);
    };
    ASSERT_TRUE(run({"/usr/bin/xmllint", "--noout", package})) << output;
    EXPECT_EQ(code, 0) << output;
    ASSERT_TRUE(run({"/usr/bin/xmllint", "--xpath",
                         "concat(//*[local-name()='mime-type']/@type, '|', //*[local-name()='comment'], '|', "
                         "//*[local-name()='glob']/@pattern)",
                      package}));
    EXPECT_EQ(output, "application/x-tarvenprocessor-batch|TARVENprocessor Batch|*.tpb\n");

    if (!Installed("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    ASSERT_TRUE(run({"/usr/bin/desktop-file-validate", entry}));
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "") << "hints or warnings";

    // The databases were made, so the desktop finds the type by the file name and the entry
    // for the type; gio starts the entry's program with the file, its path intact.
    EXPECT_TRUE(first.mimeUpdated);
    EXPECT_TRUE(fs::exists(data + "/mime/mime.cache"));
    EXPECT_TRUE(first.desktopUpdated);
    EXPECT_NE(testsupport::ReadText(data + "/applications/mimeinfo.cache").find(
                  "application/x-tarvenprocessor-batch=VORLAK-TARVENprocessor.desktop;"),
              std::string::npos);
    ScopedEnv dataHome("XDG_DATA_HOME", data);
    ScopedEnv home("HOME", dir.Path());
    ScopedEnv configHome("XDG_CONFIG_HOME", dir.File("config"));
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");  // xdg-mime asks gio, which reads the databases
    ScopedEnv gsettings("GSETTINGS_BACKEND", "memory");
    // gio calls every empty file plain text whatever its name, so the batch file holds a byte.
    const std::string batch = dir.File("night shift.TPB");
    ASSERT_TRUE(testsupport::WriteText(batch, "\n"));
    if (Installed("xdg-mime")) {
        ASSERT_TRUE(run({"/usr/bin/xdg-mime", "query", "filetype", batch}));
        EXPECT_EQ(output, "application/x-tarvenprocessor-batch\n");
        ASSERT_TRUE(run({"/usr/bin/xdg-mime", "query", "default", "application/x-tarvenprocessor-batch"}));
        EXPECT_EQ(output, "VORLAK-TARVENprocessor.desktop\n");
    }
    if (Installed("gio")) {
        ASSERT_TRUE(run({"/usr/bin/gio", "launch", entry, batch}));
        EXPECT_EQ(code, 0) << output;
        EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadText(program + ".args") == batch + "\n"; }, 10000))
            << testsupport::ReadText(program + ".args");
    }
}

TEST(DesktopRegistration, SecondRegistrationChangesNothingAndAChangeIsRepaired)
{
    testsupport::TempDir dir;
    const std::wstring data = dir.WFile("data");
    const std::wstring program = L"/opt/tarven/TARVENprocessor";
    ASSERT_TRUE(RegisterBatchFileType(data, program).ok);
    const auto before = Snapshot(dir.File("data"));

    const DesktopRegistrationResult second = RegisterBatchFileType(data, program);
    EXPECT_TRUE(second.ok) << second.error;
    EXPECT_FALSE(second.changed);
    EXPECT_FALSE(second.mimeUpdated);
    EXPECT_FALSE(second.desktopUpdated);
    EXPECT_EQ(Snapshot(dir.File("data")), before);

    // The program moved: the entry follows it.
    const DesktopRegistrationResult moved = RegisterBatchFileType(data, L"/usr/local/bin/TARVENprocessor");
    EXPECT_TRUE(moved.changed);
    EXPECT_NE(testsupport::ReadText(dir.File("data/applications/VORLAK-TARVENprocessor.desktop"))
                  .find("Exec=\"/usr/local/bin/TARVENprocessor\" %f\n"),
              std::string::npos);
    EXPECT_EQ(testsupport::ReadText(dir.File("data/mime/packages/VORLAK-TARVENprocessor.xml")), MimePackageText());
}

TEST(DesktopRegistration, DataFolder)
{
    testsupport::TempDir dir;
    {
        ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(UserDataFolder(), L"/srv/data");
    }
    ScopedEnv home("HOME", dir.Path());
    for (const char* unusable : {"", "relative/data"}) {
        ScopedEnv data("XDG_DATA_HOME", unusable);
        EXPECT_EQ(UserDataFolder(), dir.WFile(".local/share")) << unusable;
    }
    // A program path that no launcher reads back registers the type without the entry.
    const DesktopRegistrationResult percent = RegisterBatchFileType(dir.WFile("data"), L"/opt/100%/TARVENprocessor");
    EXPECT_FALSE(percent.ok);
    EXPECT_NE(percent.error.find("cannot be written into a desktop entry"), std::string::npos) << percent.error;
    EXPECT_TRUE(fs::exists(dir.File("data/mime/packages/VORLAK-TARVENprocessor.xml")));
    EXPECT_FALSE(fs::exists(dir.File("data/applications")));

    // A named pipe in the place of a file is not written into (which would wait for a reader).
    fs::create_directories(dir.File("piped/applications"));
    ASSERT_EQ(mkfifo(dir.File("piped/applications/VORLAK-TARVENprocessor.desktop").c_str(), 0600), 0);
    const DesktopRegistrationResult piped = RegisterBatchFileType(dir.WFile("piped"), L"/opt/x/TARVENprocessor");
    EXPECT_FALSE(piped.ok);
    EXPECT_NE(piped.error.find("is not a regular file"), std::string::npos) << piped.error;

    // A data folder that cannot be made is reported, not a crash.
    ASSERT_TRUE(testsupport::WriteText(dir.File("file"), "x"));
    const DesktopRegistrationResult blocked = RegisterBatchFileType(dir.WFile("file/data"), L"/opt/x/TARVENprocessor");
    EXPECT_FALSE(blocked.ok);
    EXPECT_NE(blocked.error.find("cannot write"), std::string::npos) << blocked.error;
}

}  // namespace
