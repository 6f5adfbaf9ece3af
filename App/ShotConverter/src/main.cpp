// ShotConverter: the image converter. Previews, conversions, response curves, HDR images,
// distortion removal and target finding, one command per run; the exit code is always 0.
#include <string>
#include <vector>

#include "Platform/Files.h"
#include "Platform/Folders.h"
#include "Platform/Paths.h"
#include "ShotConverter/ShotConverter.h"

int main(int argc, char** argv) {
  // Interrupted while a file is written, the program leaves no half-written temporary file.
  platform::RemoveUnfinishedFilesOnSignals();
  // Arguments decoded so that file names that are not UTF-8 keep their bytes.
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(platform::PathFromUtf8(argv[i]));
  // With nothing after the program name the list holds the program's own path, as the
  // system's splitting of a command line gives it.
  if (arguments.empty()) arguments.push_back(platform::ProgramPath());
  return RunShotConverter(std::move(arguments));
}
