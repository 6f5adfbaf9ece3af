#pragma once
// The one locale the platform layer formats, parses and folds case with: "C" rules for
// numbers, UTF-8 for characters (C.UTF-8; plain "C" where it is missing).
#include <locale.h>

namespace platform {

inline locale_t Utf8CLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    if (!l) l = newlocale(LC_ALL_MASK, "C", nullptr);
    return l;
  }();
  return loc;
}

}  // namespace platform
