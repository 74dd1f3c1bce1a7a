/*
 * Builds the table between bytes and code points once, in both directions, and writes code points
 * as UTF-8.
 */
#include "byte_unicode.hpp"

namespace engine::tokenizer::detail {

// U+0120 takes the two-byte branch: 0xC0 | 4 and 0x80 | 0x20 give C4 A0.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

ByteUnicode::ByteUnicode() {
  byte_.fill(-1);
  char32_t next = 0x100;
  for (unsigned b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    // Bytes 0x00 to 0x20 are the first 33 to be replaced, so the space becomes U+0120.
    codePoint_[b] = printable ? static_cast<char32_t>(b) : next++;
    appendUTF8(utf8_[b], codePoint_[b]);
    byte_[codePoint_[b]] = static_cast<int16_t>(b);
  }
}

std::optional<unsigned char> ByteUnicode::decode(char32_t c) const {
  // The bound comes first because the array ends at U+0143; below it, replaced bytes such as
  // U+0020 still hold -1.
  if (c >= byte_.size() || byte_[c] < 0) return std::nullopt;
  return static_cast<unsigned char>(byte_[c]);
}

const ByteUnicode& byteUnicode() {
  static const ByteUnicode table;  // immutable after first use; C++ makes its construction thread-safe
  return table;
}

}  // namespace engine::tokenizer::detail
