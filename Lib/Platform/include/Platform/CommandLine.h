#pragma once
// Splitting of a Windows command line into arguments.
#include "Platform/PlatformExport.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits `commandLine` by the rules of the Windows C runtime (the Universal CRT, same as
// CommandLineToArgvW for the arguments after the program name):
//  - arguments are separated by blanks and tabs outside double quotes;
//  - a double quote toggles quoting and is not part of the argument; inside quotes, two
//    double quotes give one literal double quote and quoting goes on;
//  - 2n backslashes before a double quote give n backslashes and the quote acts as above;
//    2n+1 backslashes before a double quote give n backslashes and a literal double quote;
//    backslashes not before a double quote are literal.
// With `startsWithProgramName`, the first argument is the program name: it ends at the first
// blank or tab outside quotes, quotes toggle and are dropped, backslashes are always literal
// (so "C:\Program Files\x.exe" stays intact). Returns no elements for blank input.
PLATFORM_EXPORT std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine,
                                                           bool startsWithProgramName = false);

}  // namespace platform
