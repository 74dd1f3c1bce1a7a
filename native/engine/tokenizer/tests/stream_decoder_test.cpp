#include "engine/tokenizer/stream_decoder.hpp"

#include <gtest/gtest.h>

#include "test_vocabularies.hpp"

namespace engine::tokenizer::testing {
namespace {

TEST(IncompleteUTF8Tail, CountsOnlyBytesThatMoreBytesCouldComplete) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 0},
      {"\xC3\xA9", 0},
      {"a\xC3", 1},
      {"a\xE2\x82", 2},
      {"\xE2", 1},
      {"\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0},
      {"\xC0", 0},              // never starts a sequence (overlong)
      {"\xFF", 0},
      {"\x80", 0},              // a stray continuation byte
      {"\xE0\x80", 0},          // overlong three-byte form
      {"\xED\xA0", 0},          // a surrogate
      {"\xF4\x90", 0},          // past U+10FFFF
      {"\xE2\x41", 0},          // the lead byte already failed
  };
  for (const auto& [text, tail] : cases) EXPECT_EQ(incompleteUTF8Tail(text), tail) << ::testing::PrintToString(text);
}

// Tokens fed one at a time: what each push hands out, then finish().
struct Case {
  std::string what;
  std::vector<std::string> tokens;  // token texts
  std::vector<std::string> pushed;
  std::string finished;
};

TEST(StreamDecoder, HoldsBackSplitCharactersUntilTheyComplete) {
  const auto t = makeTokenizer(sentencePieceVocabulary());
  const Case cases[] = {
      {"two-byte character in two tokens", {"<0xC3>", "<0xA9>"}, {"", "\xC3\xA9"}, ""},
      {"emoji in four tokens", {"<0xF0>", "<0x9F>", "<0x98>", "<0x80>"}, {"", "", "", "\xF0\x9F\x98\x80"}, ""},
      {"text, then a split character", {"\xE2\x96\x81hi", "<0xE2>", "<0x82>", "<0xAC>"}, {"hi", "", "", "\xE2\x82\xAC"}, ""},
      {"a sequence that breaks passes through", {"<0xC3>", "<0x41>"}, {"", "\xC3" "A"}, ""},
      {"unfinished at the end", {"\xE2\x96\x81hi", "<0xE2>", "<0x82>"}, {"hi", "", ""}, "\xE2\x82"},
      {"the dummy space goes once, after BOS", {"<s>", "\xE2\x96\x81hi", "\xE2\x96\x81hi"}, {"", "hi", " hi"}, ""},
      {"control tokens give nothing", {"\xE2\x96\x81hi", "</s>"}, {"hi", ""}, ""},
  };
  for (const auto& c : cases) {
    StreamDecoder decoder(t);
    std::vector<std::string> pushed;
    std::string all;
    std::vector<TokenId> ids;
    for (const auto& text : c.tokens) {
      ids.push_back(idOf(t, text));
      pushed.push_back(decoder.push(ids.back()));
      all += pushed.back();
    }
    EXPECT_EQ(pushed, c.pushed) << c.what;
    const std::string rest = decoder.finish();
    EXPECT_EQ(rest, c.finished) << c.what;
    // Streamed or at once, the bytes are the same.
    EXPECT_EQ(all + rest, t.decode(ids)) << c.what;
  }
}

TEST(StreamDecoder, ByteLevelTokensOfOneByteEach) {
  const auto t = makeTokenizer(byteLevelVocabulary());
  // "你" is E4 BD A0; the small vocabulary has no merge for it, so three byte tokens.
  const auto ids = t.encode("\xE4\xBD\xA0!");
  ASSERT_EQ(ids.size(), 4u);
  StreamDecoder decoder(t);
  EXPECT_EQ(decoder.push(ids[0]), "");
  EXPECT_EQ(decoder.push(ids[1]), "");
  EXPECT_EQ(decoder.push(ids[2]), "\xE4\xBD\xA0");
  EXPECT_EQ(decoder.push(ids[3]), "!");
  EXPECT_EQ(decoder.finish(), "");
}

}  // namespace
}  // namespace engine::tokenizer::testing
