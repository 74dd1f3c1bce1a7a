#include "../src/pre_tokenizer.hpp"

#include <gtest/gtest.h>

namespace engine::tokenizer::testing {
namespace {

using detail::PreTokenizerRule;

struct Case {
  PreTokenizerRule rule;
  std::string text;
  std::vector<std::string> pieces;
};

std::vector<std::string> split(const Case& c) {
  std::vector<std::string_view> views;
  detail::preTokenize(c.text, c.rule, views);
  return {views.begin(), views.end()};
}

TEST(PreTokenizer, CutsTextAsEachPublishedPatternDoes) {
  const auto L3 = PreTokenizerRule::Llama3;
  const auto Q2 = PreTokenizerRule::Qwen2;
  const auto G2 = PreTokenizerRule::Gpt2;
  const auto SM = PreTokenizerRule::SmolLM;
  const Case cases[] = {
      {L3, "Hello world", {"Hello", " world"}},
      {G2, "Hello world", {"Hello", " world"}},
      // Digits: runs of up to three, one at a time, or whole runs.
      {L3, "12345678", {"123", "456", "78"}},
      {Q2, "1234", {"1", "2", "3", "4"}},
      {G2, "1234 56", {"1234", " 56"}},
      // SmolLM: digits leave first, so no space joins them and a space run before one stays whole.
      {SM, "abc 123", {"abc", " ", "1", "2", "3"}},
      {SM, "x  12 y", {"x", "  ", "1", "2", " y"}},
      {SM, "it's 4u", {"it", "'s", " ", "4", "u"}},
      {L3, "a 123", {"a", " ", "123"}},
      // Contractions: case-insensitive in Llama 3's and Qwen 2's rules only.
      {L3, "it's I'M we'LL", {"it", "'s", " I", "'M", " we", "'LL"}},
      {G2, "it's I'M", {"it", "'s", " I", "'", "M"}},
      // A letter run may take one leading symbol that is not a letter, digit or line break.
      {L3, "(hello) 'quoted'", {"(hello", ")", " '", "quoted", "'"}},
      {L3, "\thello", {"\thello"}},
      {G2, "\thello", {"\t", "hello"}},
      // Whitespace: a run leaves its last space to the word after it.
      {L3, "a   b", {"a", "  ", " b"}},
      {G2, "a   b", {"a", "  ", " b"}},
      {L3, "end   ", {"end", "   "}},
      {L3, "a \t b", {"a", " \t", " b"}},
      // Line breaks: whitespace up to the last line break is one piece.
      {L3, "a\n\n  b", {"a", "\n\n", " ", " b"}},
      {L3, "x  \n  \ny", {"x", "  \n  \n", "y"}},
      {L3, "x!!\n\ny", {"x", "!!\n\n", "y"}},
      {G2, "x\n\ny", {"x", "\n", "\n", "y"}},  // no line-break rule: a run gives up its last character
      // Punctuation runs keep one leading space.
      {L3, "ok ... !?", {"ok", " ...", " !?"}},
      // Unicode categories: accents are letters, combining marks are not, CJK is letters.
      {L3, "café naïve", {"café", " naïve"}},
      {L3, "e\xCC\x81t", {"e", "\xCC\x81t"}},
      {L3, "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x81", {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xEF\xBC\x81"}},
      {L3, "\xF0\x9F\x98\x80 ok", {"\xF0\x9F\x98\x80", " ok"}},
      // Digits of other scripts are \p{N}; NBSP is whitespace.
      {L3, "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", {"\xD9\xA1\xD9\xA2\xD9\xA3", "\xD9\xA4"}},
      {L3, "a\xC2\xA0\xC2\xA0" "b", {"a", "\xC2\xA0", "\xC2\xA0" "b"}},
      // Bytes that are not UTF-8 are symbols of their own class and stay as they are.
      {L3, "a\xFF\xFE b", {"a", "\xFF\xFE", " b"}},
      {L3, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c), c.pieces) << static_cast<int>(c.rule) << " '" << c.text << "'";
}

TEST(PreTokenizer, NamesFromModelFiles) {
  EXPECT_EQ(detail::preTokenizerRule(""), PreTokenizerRule::Gpt2);
  EXPECT_EQ(detail::preTokenizerRule("default"), PreTokenizerRule::Gpt2);
  EXPECT_EQ(detail::preTokenizerRule("llama-bpe"), PreTokenizerRule::Llama3);
  EXPECT_EQ(detail::preTokenizerRule("qwen2"), PreTokenizerRule::Qwen2);
  EXPECT_EQ(detail::preTokenizerRule("smollm"), PreTokenizerRule::SmolLM);
  EXPECT_EQ(detail::preTokenizerRule("deepseek-coder"), std::nullopt);
}

}  // namespace
}  // namespace engine::tokenizer::testing
