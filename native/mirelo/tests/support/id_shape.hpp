#pragma once
// Checks of generated id texts: 8-4-4-4-12 hexadecimal digits of one case
// joined by hyphens, after an optional prefix.

#include <string_view>

namespace mirelo::testing {

inline bool isUUIDText(std::string_view text, bool upper) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f')))) {
      return false;
    }
  }
  return true;
}

inline bool hasIdShape(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix && isUUIDText(text.substr(prefix.size()), false);
}

}  // namespace mirelo::testing
