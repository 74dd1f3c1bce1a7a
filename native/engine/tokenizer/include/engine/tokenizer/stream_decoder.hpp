#pragma once
// Decodes tokens as they are generated. A token can end inside a UTF-8
// sequence (byte-fallback pieces, byte-level tokens of one byte); its bytes
// are held back until the sequence completes, so that every piece handed out
// is whole text. Bytes that can never complete pass through as they are.
//
// One decoder per generated sequence; not for concurrent use. The tokenizer
// must outlive it.

#include <string>

#include "engine/tokenizer/tokenizer.hpp"

namespace engine::tokenizer {

class StreamDecoder {
 public:
  explicit StreamDecoder(const Tokenizer& tokenizer, DecodeOptions options = {})
      : tokenizer_(tokenizer), options_(options) {}

  // The text that became complete with this token (possibly empty).
  std::string push(TokenId id);
  // At the end of the sequence: whatever is still held back.
  std::string finish();

 private:
  const Tokenizer& tokenizer_;
  DecodeOptions options_;
  std::string pending_;
  bool started_ = false;  // a non-empty piece was seen (the dummy space is gone)
};

// The length of the trailing bytes of `text` that begin a UTF-8 sequence
// which more bytes could still complete (0 to 3).
std::size_t incompleteUTF8Tail(std::string_view text);

}  // namespace engine::tokenizer
