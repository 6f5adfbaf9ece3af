/*
 * Splits a command line into arguments at blanks and tabs outside quotes, with backslashes
 * escaping quotes. The optional program name is read first under simpler rules, then one loop
 * collects the rest from where it stopped.
 */
#include "Platform/CommandLine.h"

namespace platform {

std::vector<std::wstring> SplitCommandLine(std::wstring_view line, bool startsWithProgramName) {
  std::vector<std::wstring> args;
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  size_t i = 0;
  const size_t n = line.size();

  if (startsWithProgramName) {
    while (i < n && blank(line[i])) ++i;
    if (i < n) {
      std::wstring name;
      bool quoted = false;
      for (; i < n; ++i) {
        const wchar_t c = line[i];
        // In the program name a backslash is an ordinary character, so a quoted folder may end in
        // one; quotes only toggle and are dropped.
        if (c == L'"') {
          quoted = !quoted;
        } else if (!quoted && blank(c)) {
          break;
        } else {
          name.push_back(c);
        }
      }
      args.push_back(std::move(name));
    }
  }

  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      const wchar_t c = line[i];
      if (c == L'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == L'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == L'"') {
          // Before a quote, backslashes count in pairs: three give one backslash and a literal
          // quote. Elsewhere they stay as written.
          arg.append(slashes / 2, L'\\');
          if (slashes % 2) {
            arg.push_back(L'"');
            ++i;
          }
          // An even count leaves the quote to the next round, where it toggles.
        } else {
          arg.append(slashes, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        // Inside quotes a doubled quote yields one literal quote and quoting continues.
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && blank(c)) break;
      arg.push_back(c);
      ++i;
    }
    // Pushed even when empty, so "" passes an empty argument; an unclosed quote runs to the end.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace platform
