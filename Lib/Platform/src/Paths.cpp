/*
 * Takes paths apart and puts them together as plain text, without asking the file system.
 * Templates over the character type do the work, and the public wide and narrow overloads forward
 * to them. Slash and backslash both count as separators on input; folders and joined paths come
 * back with forward slashes, while ReplaceExtension leaves separators as they are. MatchWildcard
 * stands apart and compares names with patterns of * and ?.
 */
#include "Platform/Paths.h"

#include "Platform/Text.h"

namespace platform {
namespace {

template <class Char>
bool Sep(Char c) {
  return c == Char('/') || c == Char('\\');
}

template <class Char>
std::basic_string<Char> Normalize(std::basic_string_view<Char> path) {
  std::basic_string<Char> out(path);
  for (auto& c : out)
    if (c == Char('\\')) c = Char('/');
  return out;
}

template <class Char>
size_t LastSep(std::basic_string_view<Char> path) {
  for (size_t i = path.size(); i > 0; --i)
    if (Sep(path[i - 1])) return i - 1;
  return std::basic_string_view<Char>::npos;
}

template <class Char>
std::basic_string<Char> NameOf(std::basic_string_view<Char> path) {
  const size_t s = LastSep(path);
  return std::basic_string<Char>(s == path.npos ? path : path.substr(s + 1));
}

template <class Char>
std::basic_string<Char> FolderPart(std::basic_string_view<Char> path) {
  const size_t s = LastSep(path);
  if (s == path.npos) return {};
  // The root keeps its separator: /x gives /, whereas an empty result means the path has no folder
  // part.
  if (s == 0) return std::basic_string<Char>(1, Char('/'));
  return Normalize(path.substr(0, s));
}

// Position of the extension's dot in `path`, or npos.
template <class Char>
size_t ExtDot(std::basic_string_view<Char> path) {
  const size_t s = LastSep(path);
  const size_t nameStart = s == path.npos ? 0 : s + 1;
  const size_t dot = path.rfind(Char('.'));
  // A dot in a folder name (a.b/c) or at the start of the file name (.profile) begins no
  // extension. In x/a.tar.gz the last dot counts, giving .gz.
  if (dot == path.npos || dot <= nameStart) return path.npos;
  return dot;
}

template <class Char>
std::basic_string<Char> Extension(std::basic_string_view<Char> path) {
  const size_t d = ExtDot(path);
  return d == path.npos ? std::basic_string<Char>() : std::basic_string<Char>(path.substr(d));
}

template <class Char>
std::basic_string<Char> ReplaceExt(std::basic_string_view<Char> path,
                                   std::basic_string_view<Char> ext) {
  const size_t d = ExtDot(path);
  std::basic_string<Char> out(d == path.npos ? path : path.substr(0, d));
  // The extension is appended as given, so it must bring its own dot: a/b.txt with .bin gives
  // a/b.bin.
  out += ext;
  return out;
}

template <class Char>
std::basic_string<Char> Join(std::basic_string_view<Char> folder,
                             std::basic_string_view<Char> name) {
  // A name that starts with a separator is taken as absolute and replaces the folder.
  if (folder.empty() || (!name.empty() && Sep(name.front()))) return Normalize(name);
  std::basic_string<Char> out = Normalize(folder);
  while (out.size() > 1 && out.back() == Char('/')) out.pop_back();
  size_t skip = 0;
  while (skip < name.size() && Sep(name[skip])) ++skip;
  // Only the root still ends in a slash here, so / and x give /x, while a// and b give a/b. An
  // empty name yields the folder with a slash at its end.
  if (out.back() != Char('/')) out.push_back(Char('/'));
  out += Normalize(name.substr(skip));
  return out;
}

}  // namespace

std::wstring NormalizeSeparators(std::wstring_view path) { return Normalize(path); }
std::string NormalizeSeparators(std::string_view path) { return Normalize(path); }

std::string PathToUtf8(std::wstring_view path) { return WideToUtf8KeepingBytes(Normalize(path)); }
std::string PathToUtf8(std::string_view path) { return Normalize(path); }
std::wstring PathFromUtf8(std::string_view path) { return Utf8ToWideKeepingBytes(path); }

std::wstring FileNameOf(std::wstring_view path) { return NameOf(path); }
std::string FileNameOf(std::string_view path) { return NameOf(path); }

std::wstring FolderOf(std::wstring_view path) { return FolderPart(path); }
std::string FolderOf(std::string_view path) { return FolderPart(path); }

std::wstring ExtensionOf(std::wstring_view path) { return Extension(path); }
std::string ExtensionOf(std::string_view path) { return Extension(path); }

std::wstring ReplaceExtension(std::wstring_view path, std::wstring_view extension) {
  return ReplaceExt(path, extension);
}
std::string ReplaceExtension(std::string_view path, std::string_view extension) {
  return ReplaceExt(path, extension);
}

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) { return Join(folder, name); }
std::string JoinPath(std::string_view folder, std::string_view name) { return Join(folder, name); }

// A drive prefix does not count: C:/x is not absolute here.
bool IsAbsolutePath(std::wstring_view path) { return !path.empty() && Sep(path.front()); }
bool IsAbsolutePath(std::string_view path) { return !path.empty() && Sep(path.front()); }

bool MatchWildcard(std::wstring_view name, std::wstring_view pattern, bool caseInsensitive) {
  const auto eq = [&](wchar_t a, wchar_t b) {
    return caseInsensitive ? ToLower(a) == ToLower(b) : a == b;
  };
  if (pattern == L"*.*") return true;  // as file search treats it: every name
  // Iterative match with backtracking to the last '*': linear in practice, no recursion.
  size_t n = 0, p = 0, starP = std::wstring_view::npos, starN = 0;
  while (n < name.size()) {
    // The star is excluded from the literal case so that a * in the name cannot use it up as an
    // ordinary character.
    if (p < pattern.size() && (pattern[p] == L'?' || (pattern[p] != L'*' && eq(pattern[p], name[n])))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      // A star stands for no characters at first; both positions are kept for later retries.
      starP = p++;
      starN = n;
    } else if (starP != std::wstring_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. With
      // name aab and pattern *ab, the b fails against the second a, so the star takes the first a
      // and ab matches the rest.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

}  // namespace platform
