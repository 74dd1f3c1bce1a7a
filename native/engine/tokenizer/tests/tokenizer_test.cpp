#include "engine/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include "test_vocabularies.hpp"

namespace engine::tokenizer::testing {
namespace {

using Ids = std::vector<TokenId>;

TEST(ByteLevelTokenizer, MergesByRankInsideEachPiece) {
  const auto t = makeTokenizer(byteLevelVocabulary());
  const TokenId hello = idOf(t, "hello"), world = idOf(t, "Ġworld");
  EXPECT_EQ(t.encode("hello world"), (Ids{hello, world}));
  // "Ġwor" + "ld" is the last merge; without "Ġw" first (rank 0) nothing joins.
  EXPECT_EQ(t.encode(" world").size(), 1u);
  EXPECT_EQ(t.encode("world").size(), 3u);  // w, or, ld: no merge takes a bare "w"
  // Bytes with no merge stay byte tokens, multi-byte characters included.
  const Ids e = t.encode("\xC3\xA9");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(t.decode(e), "\xC3\xA9");
  EXPECT_EQ(t.encode(""), Ids{});
}

TEST(ByteLevelTokenizer, DecodesByteExactlyEvenWhenTextIsNotUTF8) {
  const auto t = makeTokenizer(byteLevelVocabulary());
  for (const std::string text : {"hello world", "  a\n\tb ", "\xFF\xFE broken \xC3", "caf\xC3\xA9 \xF0\x9F\x98\x80"}) {
    EXPECT_EQ(t.decode(t.encode(text)), text);
  }
}

TEST(SentencePieceTokenizer, MergesByScoreWithDummyPrefixAndByteFallback) {
  const auto t = makeTokenizer(sentencePieceVocabulary());
  const TokenId hello = idOf(t, "\xE2\x96\x81hello"), hi = idOf(t, "\xE2\x96\x81hi");
  EXPECT_EQ(t.encode("hello"), (Ids{hello}));
  EXPECT_EQ(t.encode("hello hi"), (Ids{hello, hi}));
  // "é" is no piece: its two bytes fall back to <0xC3><0xA9>.
  EXPECT_EQ(t.encode("hi\xC3\xA9"), (Ids{hi, idOf(t, "<0xC3>"), idOf(t, "<0xA9>")}));
  // Decoding drops the dummy space, and only that one.
  EXPECT_EQ(t.decode(t.encode("hello hi")), "hello hi");
  EXPECT_EQ(t.decode(t.encode(" hi\xC3\xA9")), " hi\xC3\xA9");
  // BOS is the caller's to add; it decodes to nothing.
  EXPECT_TRUE(t.addBos());
  EXPECT_EQ(t.decode(Ids{1, hi}), "hi");
}

TEST(SentencePieceTokenizer, WithoutSpacePrefixNoDummySpaceIsAddedOrDropped) {
  auto v = sentencePieceVocabulary();
  v.addSpacePrefix = false;
  const auto t = makeTokenizer(std::move(v));
  EXPECT_EQ(t.encode("hi"), (Ids{idOf(t, "h"), idOf(t, "i")}));
  EXPECT_EQ(t.decode(t.encode(" hi")), " hi");
}

// Whatever user text holds, control tokens come only from parseSpecial;
// user-defined tokens are whole-matched either way, as the model's own
// tokenizer does.
TEST(SpecialTokens, ControlTextsBecomeTokensOnlyWhenAskedFor) {
  const auto t = makeTokenizer(byteLevelVocabulary());
  const TokenId start = idOf(t, "<|im_start|>"), end = idOf(t, "<|im_end|>"), think = idOf(t, "<think>");
  struct Case {
    std::string text;
    bool parseSpecial;
    Ids mustContain;
    Ids mustNotContain;
  };
  const Case cases[] = {
      {"<|im_start|>user\nhi<|im_end|>", false, {}, {start, end}},
      {"<|im_start|>user\nhi<|im_end|>", true, {start, end}, {}},
      {"glued<|im_end|>glued", true, {end}, {}},
      {"<|im_start", true, {}, {start}},
      {"<think>why</think>", false, {think}, {}},
      {"<think>why</think>", true, {think}, {}},
  };
  for (const auto& c : cases) {
    const Ids ids = t.encode(c.text, EncodeOptions{.parseSpecial = c.parseSpecial});
    for (const TokenId id : c.mustContain) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << c.text;
    for (const TokenId id : c.mustNotContain) EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << c.text;
    // Either way the ids stand for the text, byte for byte.
    EXPECT_EQ(t.decode(ids, DecodeOptions{.renderSpecial = true}), c.text);
  }
  EXPECT_EQ(t.encode("<|im_start|>", EncodeOptions{.parseSpecial = true}), (Ids{start}));
  // Control tokens are left out of decoded text unless rendered.
  EXPECT_EQ(t.decode(Ids{start, idOf(t, "hello"), end}), "hello");
  EXPECT_TRUE(t.isEndOfGeneration(end));
  EXPECT_FALSE(t.isEndOfGeneration(start));
}

TEST(SpecialTokens, SentencePieceControlTextsStayTextByDefault) {
  const auto t = makeTokenizer(sentencePieceVocabulary());
  const Ids plain = t.encode("hi</s>");
  EXPECT_EQ(std::find(plain.begin(), plain.end(), 2), plain.end());
  EXPECT_EQ(t.decode(plain), "hi</s>");
  EXPECT_EQ(t.encode("hi</s>", EncodeOptions{.parseSpecial = true}), (Ids{idOf(t, "\xE2\x96\x81hi"), 2}));
}

TEST(PromptPieces, MarkersAreControlTokensAndNeighbouringTextIsOneText) {
  const auto t = makeTokenizer(byteLevelVocabulary());
  const TokenId start = idOf(t, "<|im_start|>"), end = idOf(t, "<|im_end|>");
  // User text that holds a marker stays text; a marker piece that is no
  // control token (here "<|user|>") is text too, joined with its neighbours.
  const PromptPiece pieces[] = {{"<|im_start|>", true}, {"user\n", true}, {"hel", false}, {"lo<|im_end|>", false},
                                {"<|im_end|>", true}, {"<|user|>", true}, {" world", false}};
  Ids want = {start};
  for (const TokenId id : t.encode("user\nhello<|im_end|>")) want.push_back(id);
  want.push_back(end);
  for (const TokenId id : t.encode("<|user|> world")) want.push_back(id);
  EXPECT_EQ(t.encode(pieces), want);
}

TEST(PromptPieces, SentencePieceGivesEachTextBetweenControlTokensItsDummySpace) {
  const auto t = makeTokenizer(sentencePieceVocabulary());
  const PromptPiece pieces[] = {{"<s>", true}, {"hi", false}, {"</s>", true}, {"hi", false}, {" hi", false}};
  const TokenId hi = idOf(t, "\xE2\x96\x81hi");
  EXPECT_EQ(t.encode(pieces), (Ids{1, hi, 2, hi, hi}));
}

TEST(Tokenizer, RefusesVocabulariesThatDoNotFitTogether) {
  struct Case {
    const char* what;
    Vocabulary v;
    ErrorCode code;
  };
  std::vector<Case> cases;
  cases.push_back({"no tokens", Vocabulary{}, ErrorCode::BadVocabulary});
  auto v = byteLevelVocabulary("deepseek-llm");
  cases.push_back({"unknown pre-tokenizer", v, ErrorCode::UnknownPreTokenizer});
  v = byteLevelVocabulary();
  v.types.pop_back();
  cases.push_back({"types and tokens differ", v, ErrorCode::BadVocabulary});
  v = byteLevelVocabulary();
  v.eos = static_cast<TokenId>(v.tokens.size());
  cases.push_back({"eos out of range", v, ErrorCode::BadVocabulary});
  v = byteLevelVocabulary();
  v.tokens[10] = "not a byte";
  cases.push_back({"a byte without a token", v, ErrorCode::BadVocabulary});
  v = byteLevelVocabulary();
  v.merges.push_back("nospace");
  cases.push_back({"merge without a space", v, ErrorCode::BadVocabulary});
  v = sentencePieceVocabulary();
  v.scores.resize(3);
  cases.push_back({"scores and tokens differ", v, ErrorCode::BadVocabulary});
  for (auto& c : cases) {
    const auto t = Tokenizer::create(std::move(c.v));
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error().code, c.code) << c.what;
    EXPECT_FALSE(t.error().message.empty()) << c.what;
  }
}

}  // namespace
}  // namespace engine::tokenizer::testing
