#pragma once
// Small helpers shared by the platform tests: a private temporary folder per test.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "platform-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_Path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_Path; }
  std::string File(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Path;
};

// Output of a shell command (an outside tool), or "" when it fails.
inline std::string RunTool(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return {};
  return out;
}

}  // namespace platform_test

namespace platform_test {

// A short, stable, ASCII-only text for a test case (CTest puts parameter values into names).
inline std::string Slug(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '+';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? "empty" : out.substr(0, 48);
}

inline std::string Slug(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow.push_back(c < 128 ? static_cast<char>(c) : '_');
  return Slug(narrow);
}

}  // namespace platform_test
