/*
 * Checks how a token id is picked from a row of logits: the greedy choice, which is deterministic,
 * and the seeded Sampler, whose draws are random. Greedy cases compare exact ids, including ties,
 * NaN, infinities and an empty row. Sampler cases either fix the outcome through the options or
 * count many draws under a fixed seed, so that the tallies repeat from run to run.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "engine/sampling/sampler.hpp"

namespace engine::testing {
namespace {

using sampling::Sampler;
using sampling::SamplerOptions;

TEST(Greedy, TakesTheLowestIdAmongEqualMaxima) {
  EXPECT_EQ(sampling::greedy(std::vector<float>{1, 3, 2, 3}), 1);
  EXPECT_EQ(sampling::greedy(std::vector<float>{-1, -1}), 0);
  EXPECT_EQ(sampling::greedy(std::vector<float>{0, 0, 5}), 2);
}

TEST(Greedy, FindsTheFirstMaximumAnywhereInALongRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    size_t size;
    std::vector<std::pair<size_t, float>> set;  // over a row of -1s
    int32_t want;
  };
  const Case cases[] = {
      {1000, {}, 0},
      {1000, {{0, 2}}, 0},
      {1000, {{5, 2}}, 5},
      {1000, {{17, 2}, {33, 2}}, 17},
      {1000, {{991, 2}}, 991},                 // the last full group of lanes
      {1000, {{999, 2}}, 999},                 // past the last full group
      {1000, {{998, 2}, {40, 2}}, 40},
      {1000, {{0, nan}, {7, 2}}, 0},           // a NaN first wins, as nothing compares above it
      {1000, {{3, nan}, {700, nan}, {9, 2}}, 9},
      {1000, {{12, -inf}, {600, inf}}, 600},
      {1000, {{64, 0.0f}, {32, -0.0f}}, 32},   // -0 and +0 are equal
      {37, {{36, 5}}, 36},
      {7, {{4, 5}}, 4},
  };
  for (const auto& c : cases) {
    std::vector<float> row(c.size, -1.0f);
    for (auto [at, v] : c.set) row[at] = v;
    EXPECT_EQ(sampling::greedy(row), c.want) << "row of " << c.size << ", want " << c.want;
  }
  EXPECT_EQ(sampling::greedy(std::vector<float>(1000, -inf)), 0);
  // An empty row yields 0 as well, so the result alone does not tell it from a row won by id 0.
  EXPECT_EQ(sampling::greedy(std::span<const float>()), 0);
}

// Ids 1 and 2 tie at 2.0, so repeated draws would expose a random choice between them; both
// samplers must keep to the lower id.
TEST(Sampler, ZeroTemperatureOrTopKOneIsGreedy) {
  const std::vector<float> logits{0.5f, 2.0f, 2.0f, 1.0f};
  Sampler cold(SamplerOptions{0.0f, 0, 1.0f, 1});
  Sampler topOne(SamplerOptions{1.0f, 1, 1.0f, 1});
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(cold.sample(logits), 1);
    EXPECT_EQ(topOne.sample(logits), 1);
  }
}

TEST(Sampler, ASeedReproducesItsSequence) {
  std::vector<float> logits(50);
  // Values repeat every 7 ids, so a top-k of 20 cuts through a tie (7 + 7 + 6 of the next 7);
  // reproducing a sequence needs that cut to be repeatable too.
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % 7) * 0.3f;
  auto draw = [&](uint64_t seed) {
    // A new sampler for each run, so that both start from the seed's first draw.
    Sampler s(SamplerOptions{0.9f, 20, 0.95f, seed});
    std::vector<int32_t> out;
    for (int i = 0; i < 64; ++i) out.push_back(s.sample(logits));
    return out;
  };
  EXPECT_EQ(draw(42), draw(42));
  EXPECT_NE(draw(42), draw(43));
}

TEST(Sampler, TopKAndTopPKeepOnlyTheLikeliestTokens) {
  // Probabilities at temperature 1: ids 0..3 hold about 0.64, 0.24, 0.09, 0.03.
  const std::vector<float> logits{3.0f, 2.0f, 1.0f, 0.0f};
  Sampler topK(SamplerOptions{1.0f, 2, 1.0f, 7});
  Sampler topP(SamplerOptions{1.0f, 0, 0.85f, 7});  // 0.64 + 0.24 reaches 0.85
  std::map<int32_t, int> k, p;
  for (int i = 0; i < 2000; ++i) {
    ++k[topK.sample(logits)];
    ++p[topP.sample(logits)];
  }
  // Sizes are checked before the lookups below, since indexing a map inserts a missing id.
  EXPECT_EQ(k.size(), 2u);
  EXPECT_EQ(p.size(), 2u);
  EXPECT_GT(k[0], k[1]);
  // 0.64 / 0.88 of the draws: well away from a uniform or untruncated choice.
  EXPECT_NEAR(static_cast<double>(p[0]) / 2000, 0.73, 0.05);
}

TEST(Sampler, HighTemperatureSpreadsTheChoice) {
  const std::vector<float> logits{1.0f, 0.0f, 0.0f};
  Sampler s(SamplerOptions{100.0f, 0, 1.0f, 3});
  std::map<int32_t, int> seen;
  for (int i = 0; i < 600; ++i) ++seen[s.sample(logits)];
  // At temperature 100 each id expects about 200 of 600 draws; at temperature 1 ids 1 and 2 would
  // get about 127 each and miss the bound.
  for (int32_t id = 0; id < 3; ++id) EXPECT_GT(seen[id], 150) << id;
}

}  // namespace
}  // namespace engine::testing
