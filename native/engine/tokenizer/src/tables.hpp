#pragma once
// What a Tokenizer shares between its copies: the vocabulary and the lookup
// tables built from it once.

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/tokenizer/tokenizer.hpp"
#include "pre_tokenizer.hpp"
#include "added_token_splitter.hpp"

namespace engine::tokenizer {

struct Merge {
  int32_t rank;
  TokenId result;
};

// The key of the merge that joins `left` and `right`.
constexpr uint64_t mergeKey(TokenId left, TokenId right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

struct Tokenizer::Tables {
  Vocabulary v;
  std::unordered_map<std::string_view, TokenId> ids;  // views into v.tokens
  std::vector<std::string> bytes;                     // what each token decodes to
  detail::AddedTokenSplitter userDefined;                // matched in every text
  detail::AddedTokenSplitter withControl;                // matched when parseSpecial

  // Byte-level BPE.
  detail::PreTokenizerRule rule = detail::PreTokenizerRule::Gpt2;
  bool ignoreMerges = false;  // a piece that is a token as a whole stays whole (Llama 3)
  bool normalizeNFC = false;  // text is composed to NFC first (Qwen 2)
  std::array<TokenId, 256> byteToken{};
  std::unordered_map<uint64_t, Merge> merges;  // by mergeKey

  // SentencePiece-style BPE.
  std::array<TokenId, 256> byteFallback{};  // -1 where the vocabulary has no <0xNN>

  TokenType typeOf(TokenId id) const {
    return v.types.empty() ? TokenType::Normal : v.types[static_cast<std::size_t>(id)];
  }
  std::optional<TokenId> lookup(std::string_view text) const {
    const auto it = ids.find(text);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
};

namespace detail {
void encodeByteLevel(const Tokenizer::Tables& t, std::string_view text, std::vector<TokenId>& out);
void encodeSentencePiece(const Tokenizer::Tables& t, std::string_view text, std::vector<TokenId>& out);
}  // namespace detail

}  // namespace engine::tokenizer
