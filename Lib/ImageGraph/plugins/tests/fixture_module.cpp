// A plug-in module with a fault, for the host tests: another interface version, or no
// RedirectStdout.
#include "ImageGraph/PictureProcess.h"

namespace {
class FixtureNode : public PictureProcess {
 public:
  uint32_t GetID() override { return 0x7FFE7001u; }
};
}  // namespace

extern "C" __attribute__((visibility("default"))) int PluginInterfaceVersion() { return FIXTURE_VERSION; }
extern "C" __attribute__((visibility("default"))) PictureProcess* Constructor() { return new FixtureNode; }
#ifndef FIXTURE_NO_REDIRECT
extern "C" __attribute__((visibility("default"))) void RedirectStdout(int) {}
#endif
