#pragma once
// What the three plug-in modules share at their entry points: the interface version, the
// descriptive texts and the redirection of standard output.
//
// A module exports exactly three plain functions (see README.md of plugins/):
//   int PluginInterfaceVersion();             256
//   PictureProcess* Constructor();            a new node of the module's kind, null without memory
//   void RedirectStdout(int handle);          standard output of the process goes to `handle`
#include <cstdint>

// Marks the three entry points of a module; everything else stays hidden.
#define IMAGEGRAPH_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

namespace igplugin {

inline constexpr int kInterfaceVersion = 256;

// GetVersion of every plug-in node.
inline constexpr const wchar_t* kVersionText = L"1.00.00.00";

// Makes `handle` (an open file descriptor) the process's standard output for good, unbuffered,
// so that every line printed through the C runtime reaches it at once. What standard output
// held back is flushed to its old target first. A descriptor that is not open for writing
// changes nothing. Call once at start-up, before nodes run: it changes process-wide state.
void RedirectStandardOutput(int handle);

}  // namespace igplugin
