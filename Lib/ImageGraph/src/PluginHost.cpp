// Loading of plug-in modules and registration of their node kinds.
#include "ImageGraph/PluginHost.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "ImageGraph/PictureProcessMaster.h"
#include "Platform/Module.h"
#include "Platform/Text.h"

namespace {

typedef int (*VersionEntry)();
typedef PictureProcess* (*ConstructorEntry)();
typedef void (*RedirectEntry)(int);

std::mutex& HostLock() {
  static std::mutex lock;
  return lock;
}

// Registered modules stay loaded until the process ends: the list is never destroyed, so no
// module is unloaded by static destruction while nodes or the registry may still use it.
std::vector<platform::Module>& KeptModules() {
  static auto* modules = new std::vector<platform::Module>;
  return *modules;
}

// A node kind as every document names it: 0xFFFFF001.
std::string KindText(uint32_t kind) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(kind));
  return text;
}

bool Fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

}  // namespace

bool LoadPictureProcessPlugin(std::wstring_view fileName, uint32_t* kind, std::string* error) {
  std::lock_guard<std::mutex> guard(HostLock());
  platform::Module module;
  if (!module.Load(fileName)) return Fail(error, module.LastError());
  const std::string name = platform::WideToUtf8(module.Path());
  // All three entries must be there, whether the host redirects standard output or not.
  auto version = module.Function<VersionEntry>("PluginInterfaceVersion");
  if (!version) return Fail(error, module.LastError() + " in " + name);
  auto constructor = module.Function<ConstructorEntry>("Constructor");
  if (!constructor) return Fail(error, module.LastError() + " in " + name);
  if (!module.Function<RedirectEntry>("RedirectStdout")) return Fail(error, module.LastError() + " in " + name);
  const int found = version();
  if (found != kPluginInterfaceVersion)
    return Fail(error, "plug-in interface version " + std::to_string(found) + " (not 256): " + name);
  PictureProcess* node = constructor();
  if (!node) return Fail(error, "Constructor made no node: " + name);
  const uint32_t id = node->GetID();
  delete node;
  if (kind) *kind = id;
  if (!PictureProcessMaster::RegisterProcess(id, constructor))
    return Fail(error, "node kind " + KindText(id) + " is registered already: " + name);
  KeptModules().push_back(std::move(module));
  return true;
}
