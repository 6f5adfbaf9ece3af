#include "TARVENprocessor/DesktopRegistration.h"

#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"
#include "Platform/RegularFile.h"
#include "Platform/Text.h"
#include "TARVENprocessor/Task.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Whether `path` holds exactly `content` (a file that cannot be read as a regular file does not).
bool HoldsText(const std::wstring& path, const std::string& content)
{
    std::vector<uint8_t> bytes;
    return platform::ReadRegularFile(path, bytes, content.size() + 1) &&
           std::string(bytes.begin(), bytes.end()) == content;
}

// Writes `content` to `path` unless it is there already. False with the reason on failure.
bool PutFile(const std::wstring& path, const std::string& content, bool& changed, std::string& error)
{
    if (HoldsText(path, content))
        return true;
    // Something other than a file in its place is left alone: writing into a named pipe would
    // hold the program's start until someone reads it.
    if (platform::PathExists(path) && !platform::FileExists(path)) {
        error = platform::PathToUtf8(path) + " is not a regular file";
        return false;
    }
    if (!platform::CreateFolders(platform::FolderOf(path)) ||
        !platform::ReplaceFile(path, content.data(), content.size())) {
        error = "cannot write " + platform::PathToUtf8(path);
        return false;
    }
    changed = true;
    return true;
}

// Whether the database file `cache` is missing or older than `source`.
bool Stale(const std::wstring& cache, const std::wstring& source)
{
    uint64_t cacheTime = 0, sourceTime = 0;
    return !platform::GetFileWriteTime(cache, cacheTime) || !platform::GetFileWriteTime(source, sourceTime) ||
           cacheTime < sourceTime;
}

// Runs a database tool on `folder` when it is installed; true when it ran and succeeded. What
// it prints (notes on the search path) is not for the user and is dropped.
bool RunTool(const wchar_t* name, const std::wstring& folder)
{
    const std::wstring tool = FindProgramOnPath(name);
    if (tool.empty())
        return false;
    platform::Process process;
    platform::ProcessOptions options;
    options.stderrToStdout = true;
    if (!process.Start(std::vector<std::wstring>{tool, folder}, options))
        return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int code = -1;
    std::string dropped;
    while (!process.Poll(&code)) {
        if (std::chrono::steady_clock::now() > end)
            return false;  // the process object kills it
        if (process.WaitForStdout(50)) {
            dropped.clear();
            process.ReadStdout(dropped, size_t(1) << 20);
        }
    }
    return code == 0;
}

}  // namespace

std::wstring UserDataFolder()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return platform::PathFromUtf8(xdg);
    const char* home = std::getenv("HOME");
    return home && home[0] == '/' ? platform::JoinPath(platform::PathFromUtf8(home), L".local/share") : std::wstring();
}

std::string QuoteExecArgument(const std::string& argument)
{
    // First the quoting of the Exec key, then the string escapes of every value; a percent
    // sign is doubled, as the entry's rules want (launchers differ on it inside quotes).
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        case '%': value += "%%"; break;
        default: value += c; break;
        }
    }
    return value;
}

std::string DesktopEntryText(const std::wstring& program)
{
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name=TARVENprocessor\n"
                       "GenericName=Batch Processor\n"
                       "Comment=Runs scanner and camera-head tasks one after another\n"
                       "Exec=") +
           QuoteExecArgument(platform::PathToUtf8(program)) +
           " %f\n"
           "Terminal=false\n"
           "MimeType=" +
           kBatchMimeType +
           ";\n"
           "Categories=Graphics;\n";
}

std::string MimePackageText()
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                       "  <mime-type type=\"") +
           kBatchMimeType +
           "\">\n"
           "    <comment>TARVENprocessor Batch</comment>\n"
           "    <glob pattern=\"*.tpb\"/>\n"
           "  </mime-type>\n"
           "</mime-info>\n";
}

DesktopRegistrationResult RegisterBatchFileType(const std::wstring& dataFolder, const std::wstring& program)
{
    DesktopRegistrationResult result;
    if (dataFolder.empty() || !platform::IsAbsolutePath(dataFolder) || !platform::IsAbsolutePath(program)) {
        result.ok = false;
        result.error = "no user data folder or no program path";
        return result;
    }
    const std::wstring mimeFolder = platform::JoinPath(dataFolder, L"mime");
    const std::wstring applications = platform::JoinPath(dataFolder, L"applications");
    const std::wstring package = platform::JoinPath(mimeFolder, std::wstring(L"packages/") + kMimePackageFile);
    const std::wstring entry = platform::JoinPath(applications, kDesktopEntryFile);

    bool mimeChanged = false, entryChanged = false;
    const bool mimeWritten = PutFile(package, MimePackageText(), mimeChanged, result.error);
    // A control character other than those the entry escapes, or a percent sign (which
    // launchers take as the start of a field code even inside quotes), cannot stand in the
    // entry's command line: the type is registered without the program then.
    bool entryWritten = false;
    const bool writable = std::none_of(program.begin(), program.end(), [](wchar_t c) {
        return c == L'%' || (c < 0x20 && c != L'\n' && c != L'\t' && c != L'\r');
    });
    if (!writable)
        result.error = "the program's path " + platform::PathToUtf8(program) + " cannot be written into a desktop entry";
    else
        entryWritten = PutFile(entry, DesktopEntryText(program), entryChanged, result.error);
    result.ok = mimeWritten && entryWritten;
    result.changed = mimeChanged || entryChanged;

    if (mimeWritten && (mimeChanged || Stale(platform::JoinPath(mimeFolder, L"mime.cache"), package)))
        result.mimeUpdated = RunTool(L"update-mime-database", mimeFolder);
    if (entryWritten && (entryChanged || Stale(platform::JoinPath(applications, L"mimeinfo.cache"), entry)))
        result.desktopUpdated = RunTool(L"update-desktop-database", applications);
    return result;
}
