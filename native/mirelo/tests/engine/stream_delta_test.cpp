/*
 * Checks StreamDelta, which turns successive full snapshots of a reply into the pieces still to be
 * sent. next returns the new tail, or nullopt when a snapshot changes text that has already gone
 * out. Many table rows sit on character boundaries, because added bytes only count as growth if
 * they leave the last sent character as it was. The separate tests cover the sent text kept
 * between calls.
 */
#include "stream_delta.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo::testing {
namespace {

struct DeltaCase {
  const char* name;
  std::vector<std::string> snapshots;
  // One entry per snapshot: the delta, or nullopt for a rewrite (which ends the reply).
  std::vector<std::optional<std::string>> expected;
};

const DeltaCase kCases[] = {
    {"grows", {"Hello", "Hello", "Hello world"}, {"Hello", "", " world"}},
    {"first snapshot whole", {"a b c"}, {"a b c"}},
    {"empty snapshots", {"", ""}, {"", ""}},
    {"replaced word", {"Hello world", "Hello there"}, {"Hello world", std::nullopt}},
    {"dropped text", {"Hello world", "Hello"}, {"Hello world", std::nullopt}},
    {"combining mark joins last character", {"cafe", "cafe\u0301"}, {"cafe", std::nullopt}},
    {"combining mark joins a trailing space", {"cafe ", "cafe \u0301"}, {"cafe ", std::nullopt}},
    {"combining mark after a line feed starts a character", {"a\n", "a\n\u0301"}, {"a\n", "\u0301"}},
    {"precomposed then decomposed is equivalent", {"caf\u00e9", "cafe\u0301!"}, {"caf\u00e9", "!"}},
    {"decomposed then precomposed is equivalent", {"cafe\u0301", "caf\u00e9 ok"}, {"cafe\u0301", " ok"}},
    {"reordered marks are equivalent", {"q\u0323\u0307", "q\u0307\u0323x"}, {"q\u0323\u0307", "x"}},
    {"compatibility forms are not", {"\ufb01", "fi"}, {"\ufb01", std::nullopt}},
    {"CR then LF merges into one character", {"a\r", "a\r\nb"}, {"a\r", std::nullopt}},
    {"ZWJ extends an emoji", {"\U0001F469", "\U0001F469\u200D\U0001F4BB"}, {"\U0001F469", std::nullopt}},
    {"second flag letter completes a flag", {"\U0001F1E9", "\U0001F1E9\U0001F1EA"}, {"\U0001F1E9", std::nullopt}},
    {"a new flag after a whole one", {"\U0001F1E9\U0001F1EA", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"},
     {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"}},
    {"multibyte divergence inside a character", {"\u00e9", "\u00e8"}, {"\u00e9", std::nullopt}},
    {"line breaks pass", {"one\n", "one\ntwo\n"}, {"one\n", "two\n"}},
    {"CR then a letter is a new character", {"a\r", "a\rb"}, {"a\r", "b"}},
    {"a prepended mark takes the next letter", {"\u0600", "\u06001"}, {"\u0600", std::nullopt}},
    {"a letter after a non-ASCII one", {"\u00e9", "\u00e9t\u00e9"}, {"\u00e9", "t\u00e9"}},
};

class StreamDeltaTable : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(StreamDeltaTable, Deltas) {
  const DeltaCase& c = GetParam();
  // One object has to see the whole row in order, since each delta depends on the snapshots before
  // it.
  StreamDelta delta;
  for (std::size_t i = 0; i < c.snapshots.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(delta.next(c.snapshots[i]), c.expected[i]);
    if (!c.expected[i]) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rule, StreamDeltaTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DeltaCase>& param) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and wants them unique, so two rows must not differ in
                           // punctuation alone.
                           std::string name = param.param.name;
                           // The cast matters because std::isalnum is undefined for a negative
                           // char.
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(StreamDelta, RewriteKeepsSentText) {
  StreamDelta delta;
  ASSERT_EQ(delta.next("abc"), "abc");
  EXPECT_EQ(delta.next("abd"), std::nullopt);
  // The sent text stays at what went out, neither the refused snapshot nor the common prefix "ab".
  EXPECT_EQ(delta.sent(), "abc");
}

TEST(StreamDelta, DeltasRebuildTheText) {
  StreamDelta delta;
  std::string text, rebuilt;
  for (int i = 0; i < 300; ++i) {
    // Additions start with a space, so none of them joins the character before it, even after the
    // trailing combining mark.
    text += (i % 7 == 0) ? " na\u00efve\u0301" : " word";
    const auto piece = delta.next(text);
    ASSERT_TRUE(piece.has_value()) << i;
    rebuilt += *piece;
  }
  EXPECT_EQ(rebuilt, text);
}

// Whatever path the comparison takes, an accepted snapshot is the new sent text.
TEST(StreamDelta, AcceptedSnapshotBecomesTheSentText) {
  struct Pair {
    std::string sent, snapshot, delta;
  };
  const Pair pairs[] = {
      {"Hello", "Hello world", " world"},
      {"caf\u00e9", "cafe\u0301!", "!"},
      // The byte after a cut-off lead byte joins its U+FFFD.
      {"a\xf0", "a\xf0\xabi\x01", "i\x01"},
      {"a\xe2\x82", "a\xe2\x82x", "x"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.snapshot);
    StreamDelta delta;
    ASSERT_EQ(delta.next(p.sent), p.sent);
    EXPECT_EQ(delta.next(p.snapshot), p.delta);
    // sent is the snapshot itself, not the old text plus the delta: after the precomposed é, the
    // decomposed spelling replaces it, and those bytes differ.
    EXPECT_EQ(delta.sent(), p.snapshot);
    EXPECT_EQ(delta.next(p.snapshot), std::string());
  }
}

}  // namespace
}  // namespace mirelo::testing
