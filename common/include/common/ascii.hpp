#pragma once
// ASCII-only text helpers for protocol tokens (header names, methods,
// coding names), which are case-insensitive in ASCII only.

#include <string_view>

namespace common {

constexpr char toLowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerASCII(a[i]) != toLowerASCII(b[i])) return false;
  }
  return true;
}

// Drops optional whitespace (spaces and horizontal tabs, RFC 9110 §5.6.3)
// from both ends.
constexpr std::string_view trimOWS(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace common
