// Fuzz target for the text readers of the platform layer: the UTF-8, UTF-16LE and
// Windows-1252 decoders, the command-line splitter, the number parsers and wildcards.
#include "Platform/CommandLine.h"
#include "Platform/Numbers.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The end pointer comes from the string length, so the terminating zero is not part of a seed. The
// third seed holds a four-byte and a two-byte sequence followed by an encoded surrogate, which is
// not valid UTF-8. The last one has the bar that the wildcard step below needs.
void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  for (const char* s : {"\"C:\\Program Files\\x.exe\" hwnd12 laser=\"a b\\\"c\" -mls",
                        "1.500000000E+001", "\xF0\x9F\x98\x80\xC3\xA4\xED\xA0\x80", "*.t?c|calib.tmc"})
    seeds.emplace_back(s, s + std::char_traits<char>::length(s));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Decoding never fails and always gives well-formed text that survives a second pass.
  const std::wstring wide = platform::Utf8ToWide(bytes);
  const std::string utf8 = platform::WideToUtf8(wide);
  if (!platform::IsValidUtf8(utf8) || platform::Utf8ToWide(utf8) != wide) abort();
  if (platform::Utf16ToWide(platform::WideToUtf16(wide)) != wide) abort();
  // The raw input may have an odd length or lone surrogates, so the round trip is compared as
  // decoded text and not byte by byte.
  const std::wstring fromLE = platform::Utf16LEToWide(data, size);
  const auto le = platform::WideToUtf16LE(fromLE);
  if (platform::Utf16LEToWide(le.data(), le.size()) != fromLE) abort();
  // This direction compares bytes, so each of the 256 byte values needs a wide character of its
  // own that maps back to it.
  if (platform::WideToWindows1252(platform::Windows1252ToWide(bytes)) != bytes) abort();

  // The lowest bit of the size chooses the program-name mode, which reaches both modes without
  // using up an input byte.
  const auto args = platform::SplitCommandLine(wide, (size & 1) != 0);
  for (const auto& a : args)
    if (a.size() > wide.size()) abort();

  double d = 0;
  platform::ParseDouble(bytes, d);
  platform::ParseDouble(std::wstring_view(wide), d);
  int64_t i = 0;
  platform::ParseInt64(bytes, i);

  // Text before the first bar is the pattern and the rest is the name: "*.t?c|calib.tmc" matches
  // calib.tmc against *.t?c. The length cap bounds the matching work for one input.
  const size_t bar = wide.find(L'|');
  if (bar != std::wstring::npos && wide.size() < 256)
    platform::MatchWildcard(std::wstring_view(wide).substr(bar + 1), std::wstring_view(wide).substr(0, bar));
  platform::FileNameOf(std::wstring_view(wide));
  platform::ExtensionOf(std::wstring_view(wide));
  platform::FolderOf(std::wstring_view(wide));
  return 0;
}
