/*
 * Passes the modules' redirection of standard output to the platform layer.
 */
#include "PluginCommon/Entry.h"

#include "Platform/Console.h"

namespace igplugin {

void RedirectStandardOutput(int handle) { platform::RedirectStandardOutput(handle); }

}  // namespace igplugin
