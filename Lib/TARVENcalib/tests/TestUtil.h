// Helpers of the calibration library's tests: a private temporary folder per test, file
// I/O, wide paths, captured standard output and the xmllint oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TARVENcalib/TarvenCalib.h"

namespace calibtest {

// A private folder made with mkdtemp, removed with its content when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }
    std::wstring WFile(const std::string& name) const;

private:
    std::string m_Path;
};

std::wstring Wide(const std::string& text);
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Names in a folder, without "." and "..".
std::vector<std::string> ListFolder(const std::string& folder);

// Canonical form of an XML file by "xmllint --c14n"; false when xmllint is missing or fails.
bool Canonical(const std::string& path, std::string& canonical);
bool HaveTool(const char* tool);
// Runs a command through the shell (test inputs only); its exit status.
int Run(const std::string& command);

// A document with access to its protected members.
class TestCalib : public CTarvenCalib
{
public:
    uint32_t Checksum() const { return m_Checksum; }
    void SetChecksum(uint32_t value) { m_Checksum = value; }
    CSection* First() const { return m_pSections; }
};

// Wraps content into a calibration file with the given root attributes.
std::string CalibFile(const std::string& content, const std::string& rootAttributes = "");

// Runs f with standard output captured and returns what it printed.
template <class F>
std::string CaptureOutput(F&& f)
{
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Points HOME and XDG_DOCUMENTS_DIR at a folder for the lifetime of the object.
class DocumentsFolder
{
public:
    explicit DocumentsFolder(const std::string& documents);
    ~DocumentsFolder();
    DocumentsFolder(const DocumentsFolder&) = delete;
    DocumentsFolder& operator=(const DocumentsFolder&) = delete;

private:
    std::string m_OldHome, m_OldDocs;
    bool m_HadHome, m_HadDocs;
};

} // namespace calibtest
