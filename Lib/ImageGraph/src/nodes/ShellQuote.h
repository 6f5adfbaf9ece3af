#pragma once
// The shell node's command: text whose characters are marked as written by the graph's author
// or put in by a value, made into a /bin/sh -c command in which every value arrives intact.
#include <string>
#include <vector>

namespace imagegraph {

struct ShellCommand {
  std::wstring command;              // for /bin/sh -c
  std::vector<std::wstring> values;  // the positional parameters $1, $2, ... in order
};

// The author's text stays the command. Each run of value characters becomes a reference to a
// positional parameter that holds it, written for the quoting context the shell is in at that
// point: "${n}" where words are split (outside quotes, in a command substitution, which starts
// a new context also inside double quotes, in a ${...} word), ${n} inside double quotes, a
// here-document and an arithmetic expansion, '"${n}"' inside single quotes. Backquoted
// commands are decoded as the shell decodes them, made the same way and encoded again. An
// author's backslash or dollar sign right before a value stays what it means before a literal
// character. Inside a quoted here-document (<<'EOF'), where nothing is expanded, a value is
// put in as text; a value that would end the document there (a line equal to its delimiter) or
// lose its leading tabs (<<-) cannot arrive intact, and neither can a value in a delimiter or
// a value holding a NUL character: then false with the reason in `refusal` (also for
// backquotes or here-documents nested more than 64 deep). Text without values is the command
// as it stands.
bool MakeShellCommand(const std::wstring& text, const std::vector<bool>& fromValue, ShellCommand& out,
                      std::string& refusal);

}  // namespace imagegraph
