#pragma once
// UTF-8 decoding as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace common {

struct DecodedRune {
  char32_t rune;     // U+FFFD when !valid
  std::size_t size;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the first code point of `text`; an empty text is invalid.
DecodedRune decodeRune(std::string_view text);

bool isValidUTF8(std::string_view text);

}  // namespace common
