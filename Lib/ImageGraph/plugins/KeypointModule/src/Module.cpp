// The three entry points of KeypointModule.
#include "KeypointModule/PictureProcessFAST.h"
#include "PluginCommon/Entry.h"

// Hands a host the interface version, a new keypoint node and standard output redirection, each
// through one forwarding call.
IMAGEGRAPH_PLUGIN_ENTRY int PluginInterfaceVersion() { return igplugin::kInterfaceVersion; }
IMAGEGRAPH_PLUGIN_ENTRY PictureProcess* Constructor() { return NewKeypointNode(); }
IMAGEGRAPH_PLUGIN_ENTRY void RedirectStdout(int handle) { igplugin::RedirectStandardOutput(handle); }
