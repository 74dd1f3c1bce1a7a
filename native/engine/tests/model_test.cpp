// The forward pass's bookkeeping on a tiny generated model (ENGINE_TEST_MODEL):
// prefill against token-by-token decode, several sequences in one batch against
// each alone, cache truncation and extension, and the refusals. Numbers themselves are
// checked against the numpy reference in forward_test.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/transformer/model.hpp"

namespace engine::testing {
namespace {

using transformer::BatchItem;
using transformer::KvCache;
using transformer::Model;

// Gives null when the variable is unset, the file does not open or the model does not load.
// Callers have to check, as SetUp does.
std::unique_ptr<Model> loadModel(unsigned threads) {
  const char* path = std::getenv("ENGINE_TEST_MODEL");
  if (!path) return nullptr;
  auto file = gguf::File::open(path);
  if (!file) return nullptr;
  transformer::ModelOptions options;
  options.threads = threads;
  auto model = Model::load(*file, options);
  return model ? std::move(*model) : nullptr;
}

// The largest absolute difference between two rows of logits. b must be at least as long as a.
double maxDiff(const std::vector<float>& a, const std::vector<float>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, static_cast<double>(std::fabs(a[i] - b[i])));
  return m;
}

// Every test gets a freshly loaded model with two threads, and makes its own caches from it.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = loadModel(2);
    ASSERT_NE(model, nullptr) << "ENGINE_TEST_MODEL must name a loadable model";
    vocab = model->vocabSize();
  }
  // Appends the tokens to the cache and returns the logits: one row for the last token, or with
  // all set one row per token, in order. A failed pass is reported but does not stop the test, and
  // the rows are returned anyway.
  std::vector<float> run(KvCache& cache, const std::vector<int32_t>& tokens, bool all = false) {
    std::vector<float> out((all ? tokens.size() : 1) * vocab);
    BatchItem item{&cache, tokens, out.data(), all};
    auto r = model->forward(std::span(&item, 1));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return out;
  }
  std::unique_ptr<Model> model;
  size_t vocab = 0;
};

TEST_F(ModelTest, PrefillEqualsTokenByTokenDecode) {
  const std::vector<int32_t> prompt{5, 17, 200, 3, 99, 42, 7, 8};
  auto cache = model->newCache(16);
  const auto all = run(cache, prompt, true);
  auto stepCache = model->newCache(16);
  // Activations are rounded per token, so batch size changes only f32
  // summation order: logits agree to 1e-3, unless that order puts one 8-bit
  // activation on the other side of a rounding boundary, which moves a
  // position's logits by a few hundredths of their spread (about 3 here).
  size_t flipped = 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    const auto one = run(stepCache, {prompt[i]});
    const std::vector<float> row(all.begin() + static_cast<std::ptrdiff_t>(i * vocab),
                                 all.begin() + static_cast<std::ptrdiff_t>((i + 1) * vocab));
    const double d = maxDiff(row, one);
    EXPECT_LT(d, 0.15) << "position " << i;
    flipped += d >= 1e-3;
  }
  EXPECT_LE(flipped, 1u) << "positions whose logits differ by more than 1e-3";
  EXPECT_EQ(stepCache.length(), prompt.size());
}

TEST_F(ModelTest, SequencesInOneBatchMatchEachAlone) {
  // Different lengths, so mixing up where one sequence ends and the next begins would change the
  // logits.
  const std::vector<int32_t> a{1, 2, 3, 4, 5}, b{250, 9}, c{77};
  auto ca = model->newCache(8), cb = model->newCache(8), cc = model->newCache(8);
  run(cc, {60, 61});  // c continues a sequence that is already under way
  std::vector<float> la(vocab), lb(vocab), lc(vocab);
  std::vector<BatchItem> batch{{&ca, a, la.data(), false}, {&cb, b, lb.data(), false}, {&cc, c, lc.data(), false}};
  ASSERT_TRUE(model->forward(batch));

  // The references need caches of their own, since those used in the batch already hold the
  // tokens. For the same reason the third one replays 60 and 61 first.
  auto sa = model->newCache(8), sb = model->newCache(8), sc = model->newCache(8);
  EXPECT_LT(maxDiff(la, run(sa, a)), 1e-3);
  EXPECT_LT(maxDiff(lb, run(sb, b)), 1e-3);
  run(sc, {60, 61});
  EXPECT_LT(maxDiff(lc, run(sc, c)), 1e-3);
  EXPECT_EQ(cc.length(), 3u);

  // An item without tokens rides along untouched, its logits too.
  std::vector<float> untouched(vocab, 7.0f);
  // The second item does have tokens, so the pass has real work to do beside the empty one.
  std::vector<BatchItem> withEmpty{{&ca, std::span<const int32_t>{}, untouched.data(), false}, {&cb, c, lb.data(), false}};
  ASSERT_TRUE(model->forward(withEmpty));
  EXPECT_EQ(untouched, std::vector<float>(vocab, 7.0f));
  EXPECT_EQ(ca.length(), 5u);
}

// One token for each of several sequences is the decode step that readies
// each sequence's heads inside attention; one sequence alone takes the
// separate step. Both, and the keys and values each leaves in the cache,
// must agree.
TEST_F(ModelTest, DecodeStepOfManySequencesMatchesEachAlone) {
  const std::vector<std::vector<int32_t>> prompts{{1, 2, 3}, {40, 41}, {7}, {90, 91, 92, 93}, {5, 6}};
  std::vector<KvCache> together, alone;
  for (const auto& p : prompts) {
    together.push_back(model->newCache(8));
    run(together.back(), p);
    alone.push_back(model->newCache(8));
    run(alone.back(), p);
  }
  for (int32_t step = 0; step < 2; ++step) {
    std::vector<std::vector<float>> logits(prompts.size(), std::vector<float>(vocab));
    std::vector<int32_t> next(prompts.size());
    std::vector<BatchItem> batch;
    for (size_t i = 0; i < prompts.size(); ++i) {
      next[i] = static_cast<int32_t>(100 + 10 * i + step);
      batch.push_back({&together[i], std::span(&next[i], 1), logits[i].data(), false});
    }
    ASSERT_TRUE(model->forward(batch));
    for (size_t i = 0; i < prompts.size(); ++i) {
      EXPECT_LT(maxDiff(logits[i], run(alone[i], {next[i]})), 1e-3) << "sequence " << i << ", step " << step;
    }
  }
}

TEST_F(ModelTest, TruncatedCacheRecomputesTheSameContinuation) {
  auto cache = model->newCache(8);
  run(cache, {10, 11, 12});
  const auto first = run(cache, {13});
  // Drops the fourth position, so 13 is computed again in the same place, after the same three
  // tokens and in a pass of the same size. That is why the difference must be exactly 0.
  cache.truncate(3);
  EXPECT_EQ(maxDiff(first, run(cache, {13})), 0.0);
  // Keeps only token 10. With 99 in between, 13 follows another history, and equal logits would
  // mean that old entries are still being read.
  cache.truncate(1);
  const auto other = run(cache, {99, 13});
  EXPECT_GT(maxDiff(first, other), 1e-3);
}

TEST_F(ModelTest, CacheExtendedFromAnotherContinuesLikeIt) {
  auto source = model->newCache(8);
  run(source, {10, 11, 12, 13});
  const auto next = run(source, {14});
  auto copy = model->newCache(6);
  run(copy, {10});  // holds the first position already: only the rest is copied
  ASSERT_TRUE(copy.extendFrom(source, 4));
  EXPECT_EQ(copy.length(), 4u);
  EXPECT_LT(maxDiff(next, run(copy, {14})), 1e-3);

  auto small = model->newCache(2);
  KvCache foreign(1, 2, 4, 8);
  // As wide per position, in other heads: its positions lie elsewhere.
  const auto& hp = model->hparams();
  KvCache regrouped(hp.layers, hp.kvHeads * 2, hp.headDim / 2, 8);
  struct Case {
    const char* what;
    KvCache* from;
    uint32_t n;
  };
  for (const Case& c : {Case{"another model's shape", &foreign, 0}, Case{"the same width in other heads", &regrouped, 0},
                        Case{"beyond what the source holds", &source, 6},
                        Case{"beyond this cache's capacity", &source, 3}}) {
    EXPECT_FALSE(small.extendFrom(*c.from, c.n)) << c.what;
    EXPECT_EQ(small.length(), 0u) << c.what;
  }
}

TEST_F(ModelTest, RefusesWhatItCannotRun) {
  auto cache = model->newCache(4);
  std::vector<float> logits(vocab);
  const std::vector<int32_t> tooLong{1, 2, 3, 4, 5}, badToken{static_cast<int32_t>(vocab)}, negative{-1};
  BatchItem item{&cache, tooLong, logits.data(), false};
  EXPECT_EQ(model->forward(std::span(&item, 1)).error().code, ErrorCode::ContextFull);
  item.tokens = badToken;
  EXPECT_EQ(model->forward(std::span(&item, 1)).error().code, ErrorCode::BadArgument);
  item.tokens = negative;
  EXPECT_EQ(model->forward(std::span(&item, 1)).error().code, ErrorCode::BadArgument);
  KvCache foreign(1, 2, 4, 4);
  item = BatchItem{&foreign, std::vector<int32_t>{}, nullptr, false};
  const std::vector<int32_t> one{1};
  item.tokens = one;
  EXPECT_EQ(model->forward(std::span(&item, 1)).error().code, ErrorCode::BadArgument);
  const auto& hp = model->hparams();
  KvCache regrouped(hp.layers, hp.kvHeads * 2, hp.headDim / 2, 4);  // as wide per position, in other heads
  item.cache = &regrouped;
  EXPECT_EQ(model->forward(std::span(&item, 1)).error().code, ErrorCode::BadArgument);
  std::vector<BatchItem> twice{{&cache, one, nullptr, false}, {&cache, one, nullptr, false}};
  EXPECT_EQ(model->forward(twice).error().code, ErrorCode::BadArgument);
  EXPECT_EQ(cache.length(), 0u);  // nothing was appended by a refused pass
}

// Compares exactly, without a tolerance: how the work is shared between threads must not alter
// even the rounding.
TEST_F(ModelTest, ThreadCountDoesNotChangeTheLogits) {
  auto single = loadModel(1);
  ASSERT_NE(single, nullptr);
  const std::vector<int32_t> prompt{3, 1, 4, 1, 5, 9, 2, 6};
  auto c1 = single->newCache(8), c2 = model->newCache(8);
  std::vector<float> l1(vocab), l2(vocab);
  BatchItem i1{&c1, prompt, l1.data(), false}, i2{&c2, prompt, l2.data(), false};
  ASSERT_TRUE(single->forward(std::span(&i1, 1)));
  ASSERT_TRUE(model->forward(std::span(&i2, 1)));
  EXPECT_EQ(l1, l2);
}

}  // namespace
}  // namespace engine::testing
