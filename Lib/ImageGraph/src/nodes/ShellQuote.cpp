// The shell node's command: a scanner that follows the POSIX shell's quoting contexts through
// the author's text and writes each value as a quoted reference to a positional parameter.
#include "ShellQuote.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace imagegraph {
namespace {

// Text with a mark per character: true where a value put the character in.
struct Marked {
  std::wstring text;
  std::vector<bool> value;
  void Push(wchar_t c, bool fromValue) {
    text.push_back(c);
    value.push_back(fromValue);
  }
};

enum class Context {
  Command,       // the top level or a backquoted command: words are split
  Substitution,  // $( ... )
  Single,        // '...'
  Double,        // "..."
  Param,         // ${ ... }
  Arith,         // $(( ... ))
  Comment,       // # ... up to the end of the line
  HereDoc,       // the body of a here-document whose delimiter is not quoted
};

struct Frame {
  explicit Frame(Context c, bool openedInDouble = false) : context(c), inDouble(openedInDouble) {}
  Context context;
  bool inDouble;               // a ${...} opened inside double quotes or a here-document
  unsigned parens = 0;         // ( ) opened inside a command context or an arithmetic one
  unsigned cases = 0;          // case ... esac open in a command context
  unsigned caseWords = 0;      // after "case": 1 the subject comes, 2 "in" comes
  bool patterns = false;       // in a case item's pattern list (its ')' ends the list)
  bool patternStart = false;   // at the start of a pattern list, where "esac" ends the case
  bool wordStart = true;       // the next character starts a word (a '#' starts a comment)
  bool commandStart = true;    // that word is in command position (keywords count)
  std::wstring word;           // the word so far, to spot the case keywords
};

struct HereDoc {
  std::wstring delimiter;
  bool quoted = false;     // nothing in the body is expanded
  bool stripTabs = false;  // <<-
};

bool IsCommandContext(Context c) { return c == Context::Command || c == Context::Substitution; }

bool IsMeta(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L';' || c == L'&' || c == L'|' || c == L'(' ||
         c == L')' || c == L'<' || c == L'>';
}

// Words after which the next word is again in command position.
bool LeadsToCommand(const std::wstring& word) {
  static const wchar_t* const kWords[] = {L"then", L"do", L"else", L"elif", L"if", L"while", L"until",
                                          L"!", L"{", L"}", L"time"};
  for (const wchar_t* w : kWords)
    if (word == w) return true;
  return false;
}

class Scanner {
 public:
  Scanner(ShellCommand& command, std::string& refusal) : m_Command(command), m_Refusal(refusal) {}

  // Scans in[begin, end) from the given context and appends the command text to out.
  bool Scan(const Marked& in, size_t begin, size_t end, Frame base, std::wstring& out) {
    // Backquotes and here-documents inside one another are scanned by recursion: bounded.
    struct Depth {
      explicit Depth(unsigned& d) : depth(++d) {}
      ~Depth() { --depth; }
      unsigned& depth;
    } depth(m_Depth);
    if (m_Depth > kMaxDepth) return Refuse("backquotes or here-documents nested too deeply");
    std::vector<Frame> stack{std::move(base)};
    std::vector<HereDoc> pending;
    size_t i = begin;
    while (i < end) {
      Frame& f = stack.back();
      if (in.value[i]) {
        size_t j = i;
        while (j < end && in.value[j]) ++j;
        if (!Value(in.text.substr(i, j - i), f, out)) return false;
        if (IsCommandContext(f.context)) {
          f.wordStart = false;
          f.word.push_back(L'\x01');  // a word with a value in it is no keyword
        }
        i = j;
        continue;
      }
      const wchar_t c = in.text[i];
      switch (f.context) {
        case Context::Single:
          out.push_back(c);
          if (c == L'\'') stack.pop_back();
          ++i;
          break;
        case Context::Comment:
          if (c == L'\n') {
            stack.pop_back();  // the line end belongs to the command context below
          } else {
            out.push_back(c);
            ++i;
          }
          break;
        case Context::Double:
        case Context::HereDoc:
          if (c == L'"' && f.context == Context::Double) {
            out.push_back(c);
            stack.pop_back();
            ++i;
          } else if (c == L'\\') {
            i = Backslash(in, i, end, f.context == Context::Double ? L"$`\"\\\n" : L"$`\\\n", out);
          } else if (c == L'`') {
            if (!Backquote(in, i, end, f.context == Context::Double, out)) return false;
          } else if (c == L'$') {
            i = Dollar(in, i, end, stack, true, out);
          } else {
            out.push_back(c);
            ++i;
          }
          break;
        case Context::Arith:
          if (c == L'(') {
            ++f.parens;
            out.push_back(c);
            ++i;
          } else if (c == L')' && f.parens == 0 && i + 1 < end && !in.value[i + 1] && in.text[i + 1] == L')') {
            out += L"))";
            stack.pop_back();
            i += 2;
          } else if (c == L')') {
            if (f.parens > 0) --f.parens;
            out.push_back(c);
            ++i;
          } else if (c == L'\\') {
            i = Backslash(in, i, end, L"$`\"\\\n", out);
          } else if (c == L'`') {
            if (!Backquote(in, i, end, false, out)) return false;
          } else if (c == L'$') {
            i = Dollar(in, i, end, stack, true, out);
          } else {
            out.push_back(c);
            ++i;
          }
          break;
        case Context::Param:
          if (c == L'}') {
            out.push_back(c);
            stack.pop_back();
            ++i;
          } else if (c == L'\\') {
            i = Backslash(in, i, end, f.inDouble ? L"$`\"\\\n}" : nullptr, out);
          } else if (c == L'\'' && !f.inDouble) {
            out.push_back(c);
            stack.push_back(Frame{Context::Single});
            ++i;
          } else if (c == L'"') {
            out.push_back(c);
            stack.push_back(Frame{Context::Double});
            ++i;
          } else if (c == L'`') {
            if (!Backquote(in, i, end, f.inDouble, out)) return false;
          } else if (c == L'$') {
            i = Dollar(in, i, end, stack, f.inDouble, out);
          } else {
            out.push_back(c);
            ++i;
          }
          break;
        case Context::Command:
        case Context::Substitution:
          if (!CommandChar(in, i, end, stack, pending, out)) return false;
          break;
      }
    }
    return true;
  }

 private:
  // One author character in a command context (top level, backquotes, $( )).
  bool CommandChar(const Marked& in, size_t& i, size_t end, std::vector<Frame>& stack, std::vector<HereDoc>& pending,
                   std::wstring& out) {
    Frame& f = stack.back();
    const wchar_t c = in.text[i];
    const bool authorNext = i + 1 < end && !in.value[i + 1];
    if (IsMeta(c)) {
      EndWord(f);
      f.wordStart = true;
    }
    if (c == L'#' && f.wordStart) {
      out.push_back(c);
      stack.push_back(Frame{Context::Comment});
      ++i;
      return true;
    }
    if (!IsMeta(c)) {
      f.wordStart = false;
      f.word.push_back(c);
    }
    switch (c) {
      case L'\\':
        i = Backslash(in, i, end, nullptr, out);
        return true;
      case L'\'':
        out.push_back(c);
        stack.push_back(Frame{Context::Single});
        ++i;
        return true;
      case L'"':
        out.push_back(c);
        stack.push_back(Frame{Context::Double});
        ++i;
        return true;
      case L'`':
        return Backquote(in, i, end, false, out);
      case L'$':
        i = Dollar(in, i, end, stack, false, out);
        return true;
      case L'(':
        if (f.patternStart) {
          f.patternStart = false;  // "(pattern)": the list's optional opening parenthesis
        } else {
          ++f.parens;
          f.commandStart = true;
        }
        break;
      case L')':
        if (f.parens > 0) {
          --f.parens;
        } else if (f.patterns) {
          f.patterns = f.patternStart = false;  // the end of a pattern list
        } else if (f.context == Context::Substitution) {
          out.push_back(c);
          stack.pop_back();
          ++i;
          return true;
        }
        f.commandStart = true;
        break;
      case L';':
        if (authorNext && in.text[i + 1] == L';' && f.cases > 0) {
          out += L";;";  // the end of a case item: a pattern list (or "esac") follows
          i += 2;
          f.patterns = f.patternStart = true;
          f.commandStart = false;
          return true;
        }
        f.commandStart = true;
        break;
      case L'|':
        if (f.patterns) {
          f.patternStart = false;  // another pattern of the list
          break;
        }
        f.commandStart = true;
        break;
      case L'&':
        f.commandStart = true;
        break;
      case L'<':
        if (authorNext && in.text[i + 1] == L'<') {
          if (i + 2 < end && !in.value[i + 2] && in.text[i + 2] == L'<') {
            out += L"<<<";
            i += 3;
            return true;
          }
          return HereDocOperator(in, i, end, pending, out);
        }
        break;
      case L'\n':
        if (!f.patterns) f.commandStart = true;
        out.push_back(c);
        ++i;
        for (const HereDoc& doc : pending)
          if (!HereDocBody(in, i, end, doc, out)) return false;
        pending.clear();
        return true;
      default:
        break;
    }
    out.push_back(c);
    ++i;
    return true;
  }

  // A word ends: the case keywords open and close case commands and their pattern lists.
  void EndWord(Frame& f) {
    if (f.word.empty()) return;
    const std::wstring word = std::move(f.word);
    f.word.clear();
    if (f.caseWords == 1) {
      f.caseWords = 2;  // the subject
      f.commandStart = false;
    } else if (f.caseWords == 2 && word == L"in") {
      f.caseWords = 0;
      f.patterns = f.patternStart = true;
      f.commandStart = false;
    } else if ((f.patternStart || f.commandStart) && word == L"esac" && f.cases > 0) {
      --f.cases;
      f.patterns = f.patternStart = false;
      f.commandStart = false;
    } else if (f.patterns) {
      f.patternStart = false;  // a pattern
    } else if (f.commandStart && word == L"case") {
      ++f.cases;
      f.caseWords = 1;
      f.commandStart = false;
    } else {
      f.commandStart = LeadsToCommand(word);
    }
  }

  // A backslash of the author. `escapes` lists what it escapes in this context (null: every
  // character). Before a value it is dropped where it would escape the value's first
  // character (the reference keeps that character literal anyway, and a leading line end
  // stays in the value), and written as a literal backslash where it would stay one.
  static size_t Backslash(const Marked& in, size_t i, size_t end, const wchar_t* escapes, std::wstring& out) {
    if (i + 1 >= end) {
      out.push_back(L'\\');
      return i + 1;
    }
    const wchar_t next = in.text[i + 1];
    const bool escapesNext = !escapes || std::wstring(escapes).find(next) != std::wstring::npos;
    if (in.value[i + 1]) {
      if (!escapesNext) out += L"\\\\";
      return i + 1;
    }
    out.push_back(L'\\');
    out.push_back(next);
    return i + 2;
  }

  // A dollar sign of the author: opens $( ), $(( )) or ${ }. Right before a value it is a
  // literal dollar (pasted, the two would make an expansion of the value's text).
  static size_t Dollar(const Marked& in, size_t i, size_t end, std::vector<Frame>& stack, bool inDouble,
                       std::wstring& out) {
    auto author = [&](size_t k, wchar_t c) { return k < end && !in.value[k] && in.text[k] == c; };
    if (i + 1 < end && in.value[i + 1]) {
      out += L"\\$";
      return i + 1;
    }
    if (author(i + 1, L'(') && author(i + 2, L'(')) {
      out += L"$((";
      stack.push_back(Frame{Context::Arith});
      return i + 3;
    }
    if (author(i + 1, L'(')) {
      out += L"$(";
      stack.push_back(Frame{Context::Substitution});
      return i + 2;
    }
    if (author(i + 1, L'{')) {
      out += L"${";
      stack.push_back(Frame(Context::Param, inDouble));
      return i + 2;
    }
    out.push_back(L'$');
    return i + 1;
  }

  // A backquoted command: its text is what the shell gets after removing the backslashes
  // before $ ` \ (and " inside double quotes); that text is made into a command of its own
  // and encoded again. Without values the author's text stays as written.
  bool Backquote(const Marked& in, size_t& i, size_t end, bool inDouble, std::wstring& out) {
    size_t close = i + 1;
    bool hasValue = false;
    while (close < end) {
      if (in.value[close]) {
        hasValue = true;
        ++close;
      } else if (in.text[close] == L'\\') {
        hasValue = hasValue || (close + 1 < end && in.value[close + 1]);
        close += 2;
      } else if (in.text[close] == L'`') {
        break;
      } else {
        ++close;
      }
    }
    close = std::min(close, end);
    if (!hasValue) {
      out.append(in.text, i, close - i);
      if (close < end) out.push_back(L'`');
      i = close < end ? close + 1 : end;
      return true;
    }
    Marked inner;
    for (size_t k = i + 1; k < close;) {
      if (!in.value[k] && in.text[k] == L'\\' && k + 1 < close) {
        const wchar_t next = in.text[k + 1];
        if (next == L'$' || next == L'`' || next == L'\\' || (inDouble && next == L'"')) {
          inner.Push(next, in.value[k + 1]);
          k += 2;
          continue;
        }
      }
      inner.Push(in.text[k], in.value[k]);
      ++k;
    }
    std::wstring command;
    if (!Scan(inner, 0, inner.text.size(), Frame{Context::Command}, command)) return false;
    out.push_back(L'`');
    for (wchar_t c : command) {
      if (c == L'\\' || c == L'`' || (inDouble && c == L'"')) out.push_back(L'\\');
      out.push_back(c);
    }
    if (close < end) out.push_back(L'`');
    i = close < end ? close + 1 : end;
    return true;
  }

  // << or <<- and its delimiter word: the here-document's body starts after the next line end.
  bool HereDocOperator(const Marked& in, size_t& i, size_t end, std::vector<HereDoc>& pending, std::wstring& out) {
    HereDoc doc;
    out += L"<<";
    i += 2;
    if (i < end && !in.value[i] && in.text[i] == L'-') {
      doc.stripTabs = true;
      out.push_back(L'-');
      ++i;
    }
    while (i < end && !in.value[i] && (in.text[i] == L' ' || in.text[i] == L'\t')) out.push_back(in.text[i++]);
    wchar_t quote = 0;
    for (; i < end; ++i) {
      if (in.value[i]) return Refuse("a value in a here-document's delimiter");
      const wchar_t c = in.text[i];
      if (quote == 0 && IsMeta(c)) break;
      out.push_back(c);
      if (quote == L'\'') {
        if (c == L'\'') quote = 0;
        else doc.delimiter.push_back(c);
      } else if (quote == L'"') {
        if (c == L'"') {
          quote = 0;
        } else if (c == L'\\' && i + 1 < end && !in.value[i + 1] && std::wstring(L"$`\"\\").find(in.text[i + 1]) != std::wstring::npos) {
          doc.delimiter.push_back(in.text[++i]);
          out.push_back(in.text[i]);
        } else {
          doc.delimiter.push_back(c);
        }
      } else if (c == L'\'' || c == L'"') {
        quote = c;
        doc.quoted = true;
      } else if (c == L'\\') {
        doc.quoted = true;
        if (i + 1 < end && !in.value[i + 1]) {
          doc.delimiter.push_back(in.text[++i]);
          out.push_back(in.text[i]);
        }
      } else {
        doc.delimiter.push_back(c);
      }
    }
    pending.push_back(std::move(doc));
    return true;
  }

  // The body of a here-document from i up to and including its delimiter line. The body's
  // extent is found on its lines as the shell sees them (a value's line ends are lines only in
  // a quoted document, where the value is put in as text).
  bool HereDocBody(const Marked& in, size_t& i, size_t end, const HereDoc& doc, std::wstring& out) {
    size_t bodyEnd = end, after = end;
    for (size_t p = i; p < end;) {
      size_t q = p;
      bool hasValue = false;
      for (; q < end && !(in.text[q] == L'\n' && (doc.quoted || !in.value[q])); ++q)
        if (in.value[q]) hasValue = true;
      size_t s = p;
      if (doc.stripTabs)
        for (; s < q && in.text[s] == L'\t'; ++s)
          if (in.value[s] && doc.quoted) return Refuse("a value's leading tabs in a <<- here-document");
      const bool isDelimiter = in.text.compare(s, q - s, doc.delimiter) == 0;
      if (isDelimiter && !hasValue) {
        bodyEnd = p;
        after = q < end ? q + 1 : end;
        break;
      }
      if (hasValue && doc.quoted && isDelimiter) return Refuse("a value that ends a here-document");
      if (hasValue && !doc.quoted && doc.delimiter.find(L'$') != std::wstring::npos)
        return Refuse("a value in a here-document whose delimiter holds '$'");
      p = q < end ? q + 1 : end;
    }
    if (doc.quoted) {
      out.append(in.text, i, bodyEnd - i);
    } else if (!Scan(in, i, bodyEnd, Frame{Context::HereDoc}, out)) {
      return false;
    }
    out.append(in.text, bodyEnd, after - bodyEnd);
    i = after;
    return true;
  }

  // A run of value characters in the given context.
  bool Value(const std::wstring& value, const Frame& f, std::wstring& out) {
    if (value.find(L'\0') != std::wstring::npos) return Refuse("a value holding a NUL character");
    m_Command.values.push_back(value);
    const std::wstring ref = L"${" + std::to_wstring(m_Command.values.size()) + L"}";
    switch (f.context) {
      case Context::Double:
      case Context::HereDoc:
      case Context::Arith:
        out += ref;
        break;
      case Context::Single:
        out += L"'\"" + ref + L"\"'";
        break;
      default:
        out += L'"' + ref + L'"';
        break;
    }
    return true;
  }

  bool Refuse(const char* why) {
    m_Refusal = why;
    return false;
  }

  static constexpr unsigned kMaxDepth = 64;
  ShellCommand& m_Command;
  std::string& m_Refusal;
  unsigned m_Depth = 0;
};

}  // namespace

bool MakeShellCommand(const std::wstring& text, const std::vector<bool>& fromValue, ShellCommand& out,
                      std::string& refusal) {
  out = ShellCommand{};
  refusal.clear();
  bool anyValue = false;
  for (size_t i = 0; i < text.size() && i < fromValue.size() && !anyValue; ++i) anyValue = fromValue[i];
  if (!anyValue) {  // the author's text alone is the command, as written
    out.command = text;
    return true;
  }
  Marked in;
  in.text = text;
  in.value = fromValue;
  in.value.resize(text.size(), false);
  Scanner scanner(out, refusal);
  if (scanner.Scan(in, 0, text.size(), Frame{Context::Command}, out.command)) return true;
  out = ShellCommand{};
  return false;
}

}  // namespace imagegraph
