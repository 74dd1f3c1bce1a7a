/*
 * Checks how text is cut into words, both as growing snapshots and as a limited prefix, with the
 * spacing kept as it was.
 */
#include "words.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace model::testing {
namespace {

TEST(Words, SnapshotsAddOneWordWithTheSpaceBeforeIt) {
  struct Case {
    const char* text;
    std::vector<std::string> snapshots;
    std::int64_t words;
  };
  // Trailing space joins the last snapshot, so the final one equals the whole text. Spaces alone
  // give one snapshot but count as no words.
  const Case cases[] = {
      {"", {}, 0},
      {"   ", {"   "}, 0},
      {"one", {"one"}, 1},
      {"  lead in", {"  lead", "  lead in"}, 2},
      {"a\tb\n\nc  ", {"a", "a\tb", "a\tb\n\nc  "}, 3},
      {"héllo wörld", {"héllo", "héllo wörld"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    EXPECT_TRUE(forEachWordSnapshot(c.text, [&seen](const std::string& s) {
      seen.push_back(s);
      return true;
    }));
    EXPECT_EQ(seen, c.snapshots) << c.text;
    EXPECT_EQ(countWords(c.text), c.words) << c.text;
  }
}

TEST(Words, FirstWordsKeepsSpacingUpToTheLimit) {
  struct Case {
    const char* text;
    std::int64_t limit;
    const char* kept;
  };
  // With limit 2 the cut falls right after b, but once the limit covers all three words the
  // trailing space is kept too.
  const Case cases[] = {
      {"a  b c ", 0, ""},  {"a  b c ", -3, ""}, {"a  b c ", 1, "a"},       {"a  b c ", 2, "a  b"},
      {"a  b c ", 3, "a  b c "}, {"a  b c ", 9, "a  b c "}, {"  x y", 1, "  x"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstWords(c.text, c.limit), c.kept) << c.text << " / " << c.limit;
}

}  // namespace
}  // namespace model::testing
