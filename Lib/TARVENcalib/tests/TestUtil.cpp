/*
 * Gives tests a throwaway folder, simple file and shell helpers, and a temporary change of
 * environment variables. TempDir and DocumentsFolder do their work in the constructor and undo it
 * in the destructor, so a test needs no cleanup of its own. Canonical builds on Run and ReadFile
 * to bring XML into a comparable form.
 */
#include "TestUtil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace calibtest {

namespace {

// lstat does not follow links, so a symbolic link is unlinked itself and its target stays.
// Children go first because rmdir takes just empty folders.
void RemoveTree(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : ListFolder(path))
            RemoveTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

} // namespace

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/calibtest-XXXXXX";
    // mkdtemp replaces the X characters in place and needs a writable, null-terminated buffer. If
    // it fails, m_Path stays empty and the destructor removes nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()))
        m_Path = buffer.data();
}

TempDir::~TempDir()
{
    if (!m_Path.empty())
        RemoveTree(m_Path);
}

std::wstring TempDir::WFile(const std::string& name) const
{
    return Wide(File(name));
}

std::wstring Wide(const std::string& text)
{
    // Test paths and names are ASCII.
    return std::wstring(text.begin(), text.end());
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A folder that cannot be opened gives an empty list.
std::vector<std::string> ListFolder(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

bool HaveTool(const char* tool)
{
    return access(tool, X_OK) == 0;
}

// A shell that did not exit normally, for example one ended by a signal, gives -1.
int Run(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The path stands in single quotes for the shell, so it must not contain one itself. canonical is
// left unchanged on failure.
bool Canonical(const std::string& path, std::string& canonical)
{
    if (!HaveTool("/usr/bin/xmllint"))
        return false;
    const std::string out = path + ".c14n";
    if (Run("/usr/bin/xmllint --c14n '" + path + "' > '" + out + "' 2>/dev/null") != 0)
        return false;
    canonical = ReadFile(out);
    std::remove(out.c_str());
    return true;
}

std::string CalibFile(const std::string& content, const std::string& rootAttributes)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_CALIB" +
           (rootAttributes.empty() ? std::string() : " " + rootAttributes) + ">" + content +
           "</TARVEN_CALIB>\n";
}

// The values are copied before setenv, which may invalidate the pointers from getenv. The two
// flags tell an unset variable from an empty one, so the destructor can unset it again.
DocumentsFolder::DocumentsFolder(const std::string& documents)
{
    const char* home = std::getenv("HOME");
    const char* docs = std::getenv("XDG_DOCUMENTS_DIR");
    m_HadHome = home != nullptr;
    m_HadDocs = docs != nullptr;
    m_OldHome = home ? home : "";
    m_OldDocs = docs ? docs : "";
    setenv("HOME", documents.c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
}

DocumentsFolder::~DocumentsFolder()
{
    if (m_HadHome)
        setenv("HOME", m_OldHome.c_str(), 1);
    else
        unsetenv("HOME");
    if (m_HadDocs)
        setenv("XDG_DOCUMENTS_DIR", m_OldDocs.c_str(), 1);
    else
        unsetenv("XDG_DOCUMENTS_DIR");
}

} // namespace calibtest
