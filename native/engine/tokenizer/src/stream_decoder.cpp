#include "engine/tokenizer/stream_decoder.hpp"

#include <utility>

namespace engine::tokenizer {
namespace {

// Bytes a sequence with this lead byte has in all; 0 for a byte no sequence starts with.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range the second byte must fall in (RFC 3629 §4: no overlongs, no surrogates, nothing past U+10FFFF).
bool secondByteFits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
  }
}

}  // namespace

std::size_t incompleteUTF8Tail(std::string_view text) {
  // A sequence is at most 4 bytes, so an unfinished one starts in the last 3.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto lead = static_cast<unsigned char>(text[text.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = sequenceLength(lead);
    if (need <= back) return 0;  // complete, or no sequence at all
    for (std::size_t k = 1; k < back; ++k) {
      const auto c = static_cast<unsigned char>(text[text.size() - back + k]);
      if (k == 1 ? !secondByteFits(lead, c) : (c & 0xC0) != 0x80) return 0;
    }
    return back;
  }
  return 0;
}

std::string StreamDecoder::push(TokenId id) {
  std::string_view piece = tokenizer_.tokenBytes(id, options_);
  if (!started_ && !piece.empty()) {
    started_ = true;
    if (tokenizer_.stripsLeadingSpace() && piece.front() == ' ') piece.remove_prefix(1);
  }
  pending_ += piece;
  const std::size_t hold = incompleteUTF8Tail(pending_);
  std::string ready = pending_.substr(0, pending_.size() - hold);
  pending_.erase(0, pending_.size() - hold);
  return ready;
}

std::string StreamDecoder::finish() { return std::exchange(pending_, {}); }

}  // namespace engine::tokenizer
