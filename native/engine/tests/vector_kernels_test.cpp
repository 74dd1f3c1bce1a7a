// Attention, e^x and the gated activation of every kernel set this CPU runs,
// the portable one included, against double-precision references.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/kernels/kernels.hpp"
#include "vector_sets.hpp"

namespace engine::testing {
namespace {

std::vector<const kernels::KernelSet*> setsHere() {
  std::vector<const kernels::KernelSet*> sets{&kernels::kernelSet(kernels::Isa::Scalar)};
  for (const VectorSet& vs : kVectorSets) {
    if (vs.present()) sets.push_back(&kernels::kernelSet(vs.isa));
  }
  return sets;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// What softmax hands e^x (scores minus their maximum: zero and below, down to
// -inf when a score is -inf) and what the gated activation does (either sign,
// up to overflow), with the edges of the float range.
TEST(VectorExp, MatchesStdExpOverTheRangeItMeets) {
  std::vector<float> xs = {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-7f, -1e-7f, 0.3465f, -0.3466f, 0.6931472f, -0.6931472f,
                           1.0f, -1.0f, 10.0f, -10.0f, -87.33f, -87.34f, -88.0f, -95.0f, -103.27f, -103.98f,
                           -104.0f, -110.0f, -150.0f, -1e4f, -1e30f, -FLT_MAX, -kInf, 88.0f, 88.72f, 88.73f,
                           89.0f, 1e4f, FLT_MAX, kInf};
  for (float x = -105.0f; x <= 89.0f; x += 0.0137f) xs.push_back(x);
  // Not a multiple of any vector width, so that the tails run too.
  xs.push_back(-2.5f);
  for (const auto* set : setsHere()) {
    SCOPED_TRACE(kernels::isaName(set->isa));
    std::vector<float> out(xs.size());
    set->exp(xs.data(), out.data(), xs.size());
    for (size_t i = 0; i < xs.size(); ++i) {
      const float want = std::exp(xs[i]);
      if (std::isinf(want)) {
        EXPECT_EQ(out[i], kInf) << "x = " << xs[i];
      } else if (want >= FLT_MIN) {
        EXPECT_NEAR(out[i] / want, 1.0f, 4 * FLT_EPSILON) << "x = " << xs[i];
      } else {
        // Subnormal results: an absolute bound, and exactly zero for -inf.
        EXPECT_GE(out[i], 0.0f) << "x = " << xs[i];
        EXPECT_LE(std::fabs(out[i] - want), FLT_MIN * FLT_EPSILON * 4) << "x = " << xs[i];
      }
    }
    const float nan = std::numeric_limits<float>::quiet_NaN(), minusInf = -kInf;
    float r;
    set->exp(&nan, &r, 1);
    EXPECT_TRUE(std::isnan(r));
    set->exp(&minusInf, &r, 1);
    EXPECT_EQ(r, 0.0f);
  }
}

TEST(VectorSwiglu, MatchesTheGatedActivation) {
  std::vector<float> gate = {0.0f, 1.0f, -1.0f, 3.5f, -3.5f, 20.0f, -20.0f, 90.0f, -90.0f, -200.0f, 1e30f, -1e30f};
  std::mt19937 rng(4);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  while (gate.size() < 53) gate.push_back(normal(rng));
  std::vector<float> up(gate.size());
  for (auto& u : up) u = normal(rng);
  for (const auto* set : setsHere()) {
    SCOPED_TRACE(kernels::isaName(set->isa));
    std::vector<float> out = gate;
    set->swiglu(out.data(), up.data(), out.size());
    for (size_t i = 0; i < gate.size(); ++i) {
      const double g = gate[i], want = g / (1.0 + std::exp(-g)) * up[i];
      EXPECT_NEAR(out[i], want, 1e-6 * std::fabs(want) + 1e-30) << "gate = " << g;
    }
  }
}

// heads query heads against positions keys and values stride floats apart
// (kvHeads of them side by side, as in the cache); headDims reach tails of
// either vector width and more heads than one register group holds.
struct AttentionShape {
  size_t heads, headDim, positions, kvHeads;
  float spread;  // the scores' standard deviation, large to need the maximum
};
const AttentionShape kAttentionShapes[] = {
    {1, 64, 1, 1, 1.0f},   {7, 64, 17, 2, 1.0f},  {7, 64, 200, 2, 3.0f}, {2, 8, 5, 1, 1.0f},
    {3, 40, 33, 4, 1.0f},  {9, 36, 16, 2, 1.0f},  {16, 128, 49, 1, 2.0f}, {4, 64, 31, 2, 60.0f},
    {2, 32, 64, 8, 1.0f},  {1, 2, 3, 1, 1.0f},    {2, 64, 8, 2, 1.0f},  {1, 64, 8, 2, 1.0f},
};

TEST(VectorAttention, MatchesADoubleSoftmaxOfTheScores) {
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const auto& sh : kAttentionShapes) {
    SCOPED_TRACE(::testing::Message() << sh.heads << " heads of " << sh.headDim << ", " << sh.positions
                                      << " positions, spread " << sh.spread);
    const size_t stride = sh.kvHeads * sh.headDim, kvh = sh.kvHeads - 1;  // the last KV head: nothing past it
    std::vector<float> q(sh.heads * sh.headDim), keys(sh.positions * stride), values(keys.size());
    const float scale = 1.0f / std::sqrt(static_cast<float>(sh.headDim));
    for (auto& x : q) x = normal(rng) * sh.spread;
    for (auto& x : keys) x = normal(rng);
    for (auto& x : values) x = normal(rng);
    const float* k = keys.data() + kvh * sh.headDim;
    const float* v = values.data() + kvh * sh.headDim;
    std::vector<double> want(q.size());
    for (size_t h = 0; h < sh.heads; ++h) {
      std::vector<double> s(sh.positions);
      double best = -INFINITY, sum = 0;
      for (size_t p = 0; p < sh.positions; ++p) {
        for (size_t i = 0; i < sh.headDim; ++i) s[p] += double{q[h * sh.headDim + i]} * k[p * stride + i];
        s[p] *= scale;
        best = std::max(best, s[p]);
      }
      for (auto& x : s) sum += x = std::exp(x - best);
      for (size_t p = 0; p < sh.positions; ++p) {
        for (size_t i = 0; i < sh.headDim; ++i) want[h * sh.headDim + i] += s[p] / sum * v[p * stride + i];
      }
    }
    for (const auto* set : setsHere()) {
      SCOPED_TRACE(kernels::isaName(set->isa));
      std::vector<float> scores(sh.heads * sh.positions), out(q.size() + 1, 7.0f);
      set->attention({q.data(), k, v, sh.heads, sh.headDim, stride, sh.positions, scale, scores.data(), out.data()});
      // Large spreads make the weights sensitive to each score's rounding.
      const double tol = 2e-6 * sh.spread * sh.spread * std::sqrt(double(sh.headDim));
      for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(out[i], want[i], tol) << "element " << i;
      EXPECT_EQ(out[q.size()], 7.0f) << "written past the last head";
    }
  }
}

}  // namespace
}  // namespace engine::testing
