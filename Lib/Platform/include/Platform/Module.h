#pragma once
// Run-time modules (dlopen), loaded only from the program's own folder (the folder of
// /proc/self/exe), never from the library search path or the current folder.
//
// Name rule for a Windows module name: a pattern such as "CloudFormat_%s.dll" is filled with
// a part (the file extension "ply") that must be 1..32 ASCII letters and digits; the part is
// upper-cased and the trailing ".dll" (any case) becomes ".so": "CloudFormat_PLY.so". A plain
// name ("CloudTools.dll" or "CloudTools.so") maps the same way; a name holding a separator or
// ".." is refused.
#include "Platform/PlatformExport.h"

#include <string>
#include <string_view>

namespace platform {

// The file name the rule gives, or "" when refused (bad part, bad pattern, separators).
// `pattern` holds exactly one "%s" (or "%ls"); without one, `part` must be empty.
PLATFORM_EXPORT std::wstring ModuleFileName(std::wstring_view pattern, std::wstring_view part = {});

// The address of `entry` in the companion module `fileName` ("PlatformCodecs.so"): a module
// that lies in the folder of the shared object holding `anchor` (an address inside the
// calling library) and holds code that needs large outside libraries most programs never use.
// The module is loaded at the first call that names it and stays loaded until the process
// ends, so a program loads those libraries only when a file needs them. Null when the module
// is missing, does not load or lacks the entry, with the reason in *error. Thread-safe.
PLATFORM_EXPORT void* CompanionEntry(const void* anchor, const char* fileName, const char* entry,
                                     std::string* error = nullptr);

class PLATFORM_EXPORT Module {
 public:
  Module();
  ~Module();  // unloads (dlclose)
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads ModuleFileName(pattern, part) from the program folder. False with LastError
  // ("refused module name", "module file missing: <path>", or the loader's message).
  bool Load(std::wstring_view pattern, std::wstring_view part = {});
  // Loads the module that holds `address` again by its full path (adds a reference to a
  // module that is loaded already, as GetModuleFileName + LoadLibrary did). It must lie in
  // the program folder.
  bool LoadSameAs(const void* address);

  void Unload();
  bool IsLoaded() const { return m_Handle != nullptr; }

  // dlsym; null (with LastError "symbol missing: <name>") when absent.
  void* Symbol(const char* name);
  template <class F>
  F Function(const char* name) {
    return reinterpret_cast<F>(Symbol(name));
  }

  const std::wstring& Path() const { return m_Path; }
  const std::string& LastError() const { return m_Error; }

 private:
  bool LoadFile(const std::string& utf8Path);
  void* m_Handle = nullptr;
  std::wstring m_Path;
  std::string m_Error;
};

}  // namespace platform
