#pragma once
// GPT-2's byte-to-unicode table: byte-level BPE vocabularies spell each byte
// as a printable code point, so that no token text holds a space or a control
// character. Printable Latin-1 bytes ('!'..'~', '¡'..'¬', '®'..'ÿ') stand for
// themselves; the other 68 bytes take U+0100, U+0101, ... in byte order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace engine::tokenizer::detail {

class ByteUnicode {
 public:
  ByteUnicode();
  // The UTF-8 text of the code point that stands for `byte`.
  const std::string& encode(unsigned char byte) const { return utf8_[byte]; }
  // The byte a code point stands for, if it is one of the 256.
  std::optional<unsigned char> decode(char32_t codePoint) const;

 private:
  std::array<std::string, 256> utf8_;
  std::array<char32_t, 256> codePoint_{};
  std::array<int16_t, 0x100 + 68> byte_{};  // -1: not one of the 256
};

const ByteUnicode& byteUnicode();

void appendUTF8(std::string& out, char32_t codePoint);

}  // namespace engine::tokenizer::detail
