/*
 * Gives the tests their surroundings: guards for folders, a small drive and environment variables,
 * and helpers that read files, watch processes and run tools. Each guard acts in its constructor
 * and undoes it in its destructor, so declaration order matters: a SmallDrive declared after its
 * TempDir is unmounted before the folder is removed.
 */
#include "TestSupport.h"

#include "Platform/Process.h"
#include "Platform/Text.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

FileIdentity Identity(const std::string& path)
{
    struct stat st {};
    // A file that cannot be examined gives all zeros, so two missing files compare as equal.
    if (stat(path.c_str(), &st) != 0)
        return {};
    return {static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
            static_cast<long long>(st.st_mtim.tv_nsec)};
}

SmallDrive::SmallDrive(const std::string& folder, size_t bytes) : m_Folder(folder)
{
    const std::string options = "size=" + std::to_string(bytes);
    m_Mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDrive::~SmallDrive()
{
    // MNT_DETACH takes the drive out of the folder tree even while files on it are still open.
    if (m_Mounted)
        umount2(m_Folder.c_str(), MNT_DETACH);
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvenproc-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be writable. On failure
    // m_Path stays empty and the destructor removes nothing.
    if (mkdtemp(pattern.data()))
        m_Path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!m_Path.empty())
        std::filesystem::remove_all(m_Path, ignored);
}

std::wstring TempDir::WFile(const std::string& name) const { return platform::Utf8ToWide(File(name)); }

std::string ReadText(const std::string& path)
{
    // In blocks: the logs of the flood tests are tens of megabytes.
    std::string text;
    // A file that cannot be opened reads as empty text.
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char block[1 << 16];
        size_t got;
        while ((got = std::fread(block, 1, sizeof block, file)) > 0)
            text.append(block, got);
        std::fclose(file);
    }
    return text;
}

std::string ReadText(const std::wstring& path) { return ReadText(platform::WideToUtf8(path)); }

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Only the pointer to the name is kept, so the name must outlive the object, as a string literal
// does.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_Name(name)
{
    // The old value is copied before setenv, which may invalidate the pointer. An empty m_Old
    // means the variable was not set, as opposed to set to "".
    if (const char* old = std::getenv(name))
        m_Old = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (m_Old)
        setenv(m_Name, m_Old->c_str(), 1);
    else
        unsetenv(m_Name);
}

char ProcessState(int pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) S ...": the state follows the last ')'.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

bool Alive(int pid)
{
    const char state = ProcessState(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

bool WaitFor(const std::function<bool()>& done, int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The condition is tested before the clock, so it runs at least once even with a limit of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool RunTool(const std::vector<std::string>& argv, std::string& output, int& exitCode)
{
    platform::Process tool;
    platform::ProcessOptions options;
    options.stderrToStdout = true;
    if (!tool.Start(argv, options)) {
        // If the start fails, output carries the reason and exitCode is left as it was.
        output = tool.LastError();
        return false;
    }
    return tool.ReadAllOutput(&output, nullptr, &exitCode);
}

TaskHost BinHost()
{
    TaskHost host;
    host.programFolder = platform::Utf8ToWide(TARVEN_BIN_DIR);
    return host;
}

}  // namespace testsupport
