// The project document: construction, destruction, its item kind, Base64 decoding and the
// factories.
#include "TARVENPanoramaProject/Project.h"

#include <cstring>
#include <new>

#include "Factory.h"
#include "OpticModel/OpticModel.h"
#include "TARVENPanoramaProject/Notify.h"

TARVENPanoramaNotify::~TARVENPanoramaNotify() = default;

TARVENPanoramaProject::TARVENPanoramaProject() : tuned(false), lens_model(nullptr), tile_lock(nullptr) {
  capture_time.SetCurrentTime();
  modification_time.SetCurrentTime();
  description.Set(L"TARVENmodular Panorama Project");
}

TARVENPanoramaProject::~TARVENPanoramaProject() {
  delete tile_lock;
  tile_lock = nullptr;
  // The tiles go first: a background warp of one of their images still reads the project's
  // field of view until the image has waited for it.
  DeleteAllItems();
  delete lens_model;
  lens_model = nullptr;
  // The path and the records go with the members.
}

CMemoryItem* TARVENPanoramaProject::CreateItem() { return new (std::nothrow) TARVENPanoramaTile(); }

void* TARVENPanoramaProject::DecodeBase64(char* text, uint32_t& length) {
  if (!text || !*text) return nullptr;
  constexpr uint8_t kSkip = 255;

  // Pass one, in place: each character becomes its 6-bit value or the skip marker.
  size_t counted = 0;
  char* end = text;
  for (; *end && *end != '='; ++end) {
    const unsigned char c = static_cast<unsigned char>(*end);
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '.') v = 0;
    else v = kSkip;
    *end = static_cast<char>(v);
    if (v != kSkip) ++counted;
  }
  if (counted == 0) return nullptr;
  const uint64_t bytes = uint64_t(counted) * 3 / 4;
  if (bytes > UINT32_MAX) return nullptr;
  uint8_t* out = new (std::nothrow) uint8_t[bytes ? bytes : 1];
  if (!out) return nullptr;

  // Pass two: groups of four values give three bytes; a final group of two or three values
  // gives one or two.
  uint8_t group[4];
  int filled = 0;
  size_t at = 0;
  for (const char* p = text; p != end; ++p) {
    const uint8_t v = static_cast<uint8_t>(*p);
    if (v == kSkip) continue;
    group[filled++] = v;
    if (filled == 4) {
      out[at++] = uint8_t(group[0] << 2 | group[1] >> 4);
      out[at++] = uint8_t((group[1] & 15) << 4 | group[2] >> 2);
      out[at++] = uint8_t((group[2] & 3) << 6 | group[3]);
      filled = 0;
    }
  }
  if (filled >= 2) out[at++] = uint8_t(group[0] << 2 | group[1] >> 4);
  if (filled == 3) out[at++] = uint8_t((group[1] & 15) << 4 | group[2] >> 2);
  length = uint32_t(bytes);
  return out;
}

extern "C" TARVENPanoramaProject* new_TARVENPanoramaProject(uint32_t count) {
  return tarven_panorama::MakeObjects<TARVENPanoramaProject>(count);
}
