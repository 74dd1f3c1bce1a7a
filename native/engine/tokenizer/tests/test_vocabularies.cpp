/*
 * Builds the two vocabularies the tokenizer tests share, and wraps creation and lookup so that a
 * failure shows up as a test failure. A token's id is its position in the list, so the order of
 * the pushes fixes the ids, and types and scores must grow in step with tokens.
 */
#include "test_vocabularies.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "../src/byte_unicode.hpp"

namespace engine::tokenizer::testing {

Vocabulary byteLevelVocabulary(std::string pre) {
  Vocabulary v;
  v.kind = ModelKind::Gpt2;
  v.preTokenizer = std::move(pre);
  // Pushed in byte order, so these ids equal the byte values: "h" is 104.
  for (unsigned b = 0; b < 256; ++b) v.tokens.push_back(detail::byteUnicode().encode(static_cast<unsigned char>(b)));
  // List order is merge rank, and a merge can only use parts that earlier ones built: "Ġw" and
  // "or" come before "Ġw or".
  v.merges = {"Ġ w", "o r", "l d", "Ġw or", "Ġwor ld", "h e", "l l", "he ll", "hell o"};
  for (const auto& m : v.merges) {
    std::string joined = m;
    // Dropping the separator turns "Ġw or" into "Ġwor". The nine results take ids 256 to 264.
    joined.erase(joined.find(' '), 1);
    v.tokens.push_back(joined);
  }
  v.types.assign(v.tokens.size(), TokenType::Normal);
  for (const auto& [text, type] : {std::pair{"<|im_start|>", TokenType::Control},
                                   std::pair{"<|im_end|>", TokenType::Control},
                                   std::pair{"<think>", TokenType::UserDefined}}) {
    v.tokens.emplace_back(text);
    v.types.push_back(type);
  }
  // The second of the three special tokens: 268 - 2 = 266, which is <|im_end|>.
  v.eos = static_cast<TokenId>(v.tokens.size() - 2);
  return v;
}

Vocabulary sentencePieceVocabulary() {
  Vocabulary v;
  v.kind = ModelKind::Llama;
  v.tokens = {"<unk>", "<s>", "</s>"};
  v.types = {TokenType::Unknown, TokenType::Control, TokenType::Control};
  // Three tokens come first, so byte b has id b + 3: <0xC3> is 198.
  for (unsigned b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    v.tokens.emplace_back(name);
    v.types.push_back(TokenType::Byte);
  }
  const std::pair<const char*, float> pieces[] = {
      {"\xE2\x96\x81", -1}, {"h", -2}, {"e", -3}, {"l", -4}, {"o", -5}, {"i", -6},
      {"\xE2\x96\x81h", -10}, {"\xE2\x96\x81he", -11}, {"ll", -12}, {"\xE2\x96\x81hell", -13},
      {"\xE2\x96\x81hello", -14}, {"\xE2\x96\x81hi", -9}};
  // Zeros for the 259 tokens so far; this must run before the pieces append their own scores.
  v.scores.assign(v.tokens.size(), 0.0f);
  for (const auto& [text, score] : pieces) {
    v.tokens.emplace_back(text);
    v.types.push_back(TokenType::Normal);
    v.scores.push_back(score);
  }
  v.unknown = 0;
  v.bos = 1;
  v.eos = 2;
  v.addBos = true;
  return v;
}

Tokenizer makeTokenizer(Vocabulary v) {
  auto t = Tokenizer::create(std::move(v));
  if (!t) ADD_FAILURE() << t.error().message;
  return std::move(*t);
}

TokenId idOf(const Tokenizer& t, std::string_view text) {
  const auto id = t.find(text);
  if (!id) ADD_FAILURE() << "no token '" << text << "'";
  return id.value_or(-1);
}

}  // namespace engine::tokenizer::testing
