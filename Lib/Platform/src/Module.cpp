/*
 * Loads shared libraries and looks up symbols in them. A Module owns one handle: Load builds a
 * checked file name in the program folder, LoadSameAs takes the file that holds an address, both
 * end in LoadFile, and Symbol searches the handle until Unload closes it. CompanionEntry instead
 * keeps a process-wide map of handles for libraries lying beside the one that holds a given
 * address. Reasons for failure go to m_Error or to the caller's string.
 */
#include "Platform/Module.h"

#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

namespace platform {
namespace {

bool IsAsciiAlnum(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

bool IsNameChar(wchar_t c) { return IsAsciiAlnum(c) || c == L'_' || c == L'-' || c == L'.' || c == L'+'; }

bool EndsWithNoCase(std::wstring_view s, std::wstring_view tail) {
  return s.size() >= tail.size() && CompareNoCase(s.substr(s.size() - tail.size()), tail) == 0;
}

// dlopen of a regular file by its full path, its symbols kept to itself; null with the reason
// in `error` ("module file missing: <path>" or the loader's message).
void* OpenModuleFile(const std::string& utf8Path, std::string& error) {
  struct stat st {};
  if (stat(utf8Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "module file missing: " + utf8Path;
    return nullptr;
  }
  dlerror();
  // RTLD_NOW resolves functions at once, so an unresolved one fails the load here and not at its
  // first call.
  void* handle = dlopen(utf8Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = std::string("module not loadable: ") + (why ? why : utf8Path);
  }
  return handle;
}

}  // namespace

// Builds a bare file name, or an empty string as refusal. The part fills at most one placeholder
// in upper case, and the ending becomes .so: "mod_%s.dll" with "abc" gives "mod_ABC.so", and
// "core" gives "core.so".
std::wstring ModuleFileName(std::wstring_view pattern, std::wstring_view part) {
  std::wstring name;
  int fills = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const wchar_t c = pattern[i];
    if (c == L'%') {
      size_t len = 0;
      if (pattern.substr(i, 2) == L"%s") len = 2;
      else if (pattern.substr(i, 3) == L"%ls") len = 3;
      if (len == 0 || ++fills > 1) return {};
      if (part.empty() || part.size() > 32) return {};
      for (wchar_t p : part) {
        if (!IsAsciiAlnum(p)) return {};
        name.push_back(p >= L'a' && p <= L'z' ? static_cast<wchar_t>(p - 32) : p);
      }
      // The loop adds the last step itself: a "%ls" at index 4 sets i to 6, and the next turn
      // starts at 7.
      i += len - 1;
      continue;
    }
    if (!IsNameChar(c)) return {};  // separators, blanks and anything exotic
    name.push_back(c);
  }
  // A part that the pattern has no place for is refused, not silently dropped.
  if (fills == 0 && !part.empty()) return {};
  // Single dots pass the character test, so parent steps and hidden names are caught here.
  if (name.empty() || name.find(L"..") != std::wstring::npos || name[0] == L'.') return {};
  if (EndsWithNoCase(name, L".dll")) {
    name.resize(name.size() - 4);
    name += L".so";
  } else if (!EndsWithNoCase(name, L".so")) {
    if (ExtensionOf(name).empty()) name += L".so";
    else return {};
  }
  return name;
}

void* CompanionEntry(const void* anchor, const char* fileName, const char* entry, std::string* error) {
  const auto fail = [error](std::string why) -> void* {
    if (error) *error = std::move(why);
    return nullptr;
  };
  const std::wstring holder = ModulePathOf(anchor);
  if (holder.empty()) return fail(std::string("no library holds the address that looks for ") + fileName);
  const std::string path = JoinPath(FolderOf(PathToUtf8(holder)), std::string_view(fileName));
  // Handles by path, never closed: the code of a loaded companion may be in use anywhere.
  static std::mutex lock;
  static std::map<std::string, void*> loaded;
  void* handle = nullptr;
  {
    // Held across the search and the load, so two threads asking for one path open it once. A
    // failed load is not stored, and the next call tries again.
    std::lock_guard<std::mutex> guard(lock);
    auto found = loaded.find(path);
    if (found == loaded.end()) {
      std::string why;
      handle = OpenModuleFile(path, why);
      if (!handle) return fail(std::move(why));
      loaded.emplace(path, handle);
    } else {
      handle = found->second;
    }
  }
  dlerror();
  void* address = dlsym(handle, entry);
  if (!address) return fail(std::string("symbol missing: ") + entry + " in " + path);
  return address;
}

Module::Module() = default;

Module::~Module() { Unload(); }

Module::Module(Module&& other) noexcept
    : m_Handle(other.m_Handle), m_Path(std::move(other.m_Path)), m_Error(std::move(other.m_Error)) {
  // Without this both objects would close the same handle.
  other.m_Handle = nullptr;
}

Module& Module::operator=(Module&& other) noexcept {
  // On self-assignment Unload would close the very handle that is to be kept.
  if (this != &other) {
    Unload();
    m_Handle = other.m_Handle;
    m_Path = std::move(other.m_Path);
    m_Error = std::move(other.m_Error);
    other.m_Handle = nullptr;
  }
  return *this;
}

bool Module::LoadFile(const std::string& utf8Path) {
  // The former library goes first, so a failed load leaves the module empty and not on the old
  // one. The refusals in Load and LoadSameAs unload for the same reason.
  Unload();
  m_Handle = OpenModuleFile(utf8Path, m_Error);
  if (!m_Handle) return false;
  m_Path = PathFromUtf8(utf8Path);
  m_Error.clear();
  return true;
}

bool Module::Load(std::wstring_view pattern, std::wstring_view part) {
  const std::wstring name = ModuleFileName(pattern, part);
  if (name.empty()) {
    Unload();
    m_Error = "refused module name: " + WideToUtf8(pattern) + (part.empty() ? "" : " / " + WideToUtf8(part));
    return false;
  }
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) {
    Unload();
    m_Error = "program folder unknown";
    return false;
  }
  return LoadFile(PathToUtf8(JoinPath(folder, name)));
}

bool Module::LoadSameAs(const void* address) {
  const std::wstring path = ModulePathOf(address);
  if (path.empty()) {
    Unload();
    m_Error = "no module holds that address";
    return false;
  }
  if (FolderOf(path) != ProgramFolder()) {
    Unload();
    m_Error = "module outside the program folder: " + WideToUtf8(path);
    return false;
  }
  // Opening a library that is already loaded yields the same handle with a higher reference count,
  // so a later Unload gives back only this module's share.
  return LoadFile(PathToUtf8(path));
}

// Addresses obtained from Symbol must not be used after this, as the library may leave memory.
// m_Error is kept.
void Module::Unload() {
  if (m_Handle) dlclose(m_Handle);
  m_Handle = nullptr;
  m_Path.clear();
}

// A successful lookup leaves an earlier m_Error in place, so test the returned pointer and not the
// text.
void* Module::Symbol(const char* name) {
  if (!m_Handle || !name) {
    m_Error = "module not loaded";
    return nullptr;
  }
  dlerror();
  void* p = dlsym(m_Handle, name);
  if (!p) m_Error = std::string("symbol missing: ") + name;
  return p;
}

}  // namespace platform
