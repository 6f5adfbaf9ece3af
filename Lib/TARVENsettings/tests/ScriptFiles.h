// Helpers of the head-script tests: a private folder, files written and read with stdio,
// scripts loaded from and saved to text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DynStream/DynStream.h"
#include "Platform/Text.h"
#include "TARVENsettings/TarvenScript.h"

namespace scripttest {

struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/script-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::wstring WFile(const std::string& name) const { return platform::Utf8ToWide(File(name)); }
};

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::string ReadBytes(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Loads `text` through a file; errorLine receives the line Load reports.
inline bool LoadText(CTarvenScript& script, const TempDir& dir, const std::string& text, uint32_t* errorLine = nullptr) {
  const std::string path = dir.File("in.txt");
  if (!WriteBytes(path, text)) return false;
  dyn_stream* in = dyn_wfopen(platform::Utf8ToWide(path).c_str(), L"rb");
  if (!in) return false;
  const bool ok = script.Load(in, errorLine);
  dyn_fclose(in);
  return ok;
}

// Saves through a stream that replaces the file ("wb"), or, quicker for the fuzz target,
// through one that appends to a file removed first ("ab", no flush to disk).
inline std::string SaveText(CTarvenScript& script, const TempDir& dir, bool quick = false) {
  const std::string path = dir.File("out.txt");
  if (quick) std::remove(path.c_str());
  dyn_stream* out = dyn_wfopen(platform::Utf8ToWide(path).c_str(), quick ? L"ab" : L"wb");
  if (!out) return {};
  const bool ok = script.Save(out);
  if (dyn_fclose(out) != 0 || !ok) return {};
  return ReadBytes(path);
}

inline bool SameOp(const CTarvenScript::op& a, const CTarvenScript::op& b) {
  return a.kind == b.kind && a.value1.bits == b.value1.bits && a.value2.bits == b.value2.bits &&
         a.value3.bits == b.value3.bits && a.value4.bits == b.value4.bits;
}

}  // namespace scripttest
