// The entry of the converter: the console, the banner, the one command, the final key wait;
// and the command "-stitch", which only lists its inputs.
#include "ShotConverter/ShotConverter.h"

#include <cstdio>
#include <cwchar>

#include "Platform/Files.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/Options.h"

namespace {

struct Command {
  const wchar_t* name;
  bool (*run)(wchar_t** arguments, int count);
};

// In the order the entry point tests them.
const Command kCommands[] = {
    {L"-small", CmdSmall},       {L"-convert", CmdConvert},         {L"-createcrc", CmdCreateCrc},
    {L"-sample", CmdSample},     {L"-sampletocrc", CmdSampleToCrc}, {L"-unifycrc", CmdUnifyCrc},
    {L"-rectdistort", CmdRectDistort}, {L"-createhdr", CmdCreateHdr}, {L"-vignette", CmdVignette},
    {L"-target", CmdTarget},     {L"-stitch", CmdStitch},
};

}  // namespace

int RunShotConverter(std::vector<std::wstring> arguments) {
  // The commands change their strings in place (quote stripping), as C strings.
  std::vector<wchar_t*> pointers;
  for (std::wstring& argument : arguments) pointers.push_back(argument.data());
  wchar_t** list = pointers.data();
  const int count = int(pointers.size());

  SetVerbose(HasElement(L"-v", list, count));
  Say("ShotConverter\n");
  Say("\n");
  Say("Copyright (c) VORLAK\n");
  Say("All rights reserved.\n");
  Say("\n");

  bool ran = false;
  for (int i = 0; i < count && !ran; ++i) {
    for (const Command& command : kCommands) {
      if (std::wcscmp(list[i], command.name) == 0) {
        command.run(list, count);
        ran = true;
        break;
      }
    }
  }

  if (!ran)
    ReportError("No command given: one of -small, -convert, -createcrc, -sample, -sampletocrc, -unifycrc, "
                "-rectdistort, -createhdr, -vignette, -target, -stitch is needed.");

  // The console stays until the user presses Enter, when there is one to press it on.
  if (IsVerbose() && platform::StandardInputIsTerminal()) std::getchar();
  SetVerbose(false);
  return 0;
}

bool CmdStitch(wchar_t** arguments, int count) {
  const std::vector<wchar_t*> inputs = GetOptionValues(L"-i", arguments, count);
  if (inputs.empty()) {
    Say("Too few images.\n");
    ReportError("-stitch lists its inputs: give them with -i.");
    return false;
  }
  Say("Input files:\n");
  for (wchar_t* input : inputs) Say("%s\n", Utf8(input).c_str());
  return true;
}
