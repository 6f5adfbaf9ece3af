// The three entry points of ScaleSpaceModule.
#include "PluginCommon/Entry.h"
#include "ScaleSpaceModule/PictureProcessScaleSpace.h"

IMAGEGRAPH_PLUGIN_ENTRY int PluginInterfaceVersion() { return igplugin::kInterfaceVersion; }
// Returns null when memory runs out, because NewScaleSpaceNode catches std::bad_alloc before it
// can cross the plugin boundary.
IMAGEGRAPH_PLUGIN_ENTRY PictureProcess* Constructor() { return NewScaleSpaceNode(); }
IMAGEGRAPH_PLUGIN_ENTRY void RedirectStdout(int handle) { igplugin::RedirectStandardOutput(handle); }
