// The three entry points of ContrastModule.
#include "ContrastModule/PictureProcessContrastEnhance.h"
#include "PluginCommon/Entry.h"

// Every entry point forwards straight to shared plugin code or to the node factory and keeps no
// state here.
IMAGEGRAPH_PLUGIN_ENTRY int PluginInterfaceVersion() { return igplugin::kInterfaceVersion; }
IMAGEGRAPH_PLUGIN_ENTRY PictureProcess* Constructor() { return NewContrastEnhanceNode(); }
IMAGEGRAPH_PLUGIN_ENTRY void RedirectStdout(int handle) { igplugin::RedirectStandardOutput(handle); }
