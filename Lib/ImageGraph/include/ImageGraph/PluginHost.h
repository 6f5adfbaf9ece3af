#pragma once
// The host side of image graph plug-in modules: loads a module, checks its interface version
// and registers its node factory in the registry, so that nodes of its kind are built by
// identifier like built-in nodes (PictureProcessMaster::ConstructProcess, graph files).
//
// A plug-in module exports three plain functions: PluginInterfaceVersion (256), Constructor
// (a new node of the module's kind) and RedirectStdout (the process's standard output to a
// file descriptor).
//
// Modules are loaded only from the program's own folder (the folder of /proc/self/exe) by
// file name: "ContrastModule.dll" and "ContrastModule.so" both name ContrastModule.so there;
// names with separators are refused. A module whose factory has been registered stays loaded
// for the life of the process: every node's code, its destructor included, lives in it, and
// the registry never forgets a factory.
//
// Threads: loading registers node kinds, which must be finished before other threads use the
// registry (call it at start-up). Calls of the helper itself are serialised.
#include <cstdint>
#include <string>
#include <string_view>

#include "ImageGraph/ImageGraphExport.h"

inline constexpr int kPluginInterfaceVersion = 256;

// Loads the module `fileName` from the program folder, checks that PluginInterfaceVersion is
// 256, builds one node with Constructor to learn its kind (GetID) and registers Constructor
// under that kind. True when registered; *kind (optional) receives the kind also on a refusal
// after the kind was learned. False, with the reason in *error (optional), when the name is
// refused, the file is missing or not loadable, an entry point is missing, the version is
// not 256, Constructor gives no node, or the kind is registered already (a second
// registration is refused and the first factory stays in force). A module that is not
// registered is unloaded again.
IMAGEGRAPH_EXPORT bool LoadPictureProcessPlugin(std::wstring_view fileName, uint32_t* kind = nullptr,
                                                std::string* error = nullptr);
