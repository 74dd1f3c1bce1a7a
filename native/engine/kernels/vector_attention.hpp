#pragma once
// Attention, e^x and the gated activation over f32 vectors, written once for
// the AVX2 and the AVX-512 set. Each includes this from its own unit and
// instantiates it with a type of operations from its own unnamed namespace,
// so that no instantiation is shared between units compiled for different
// instructions.
//
// V supplies: Vec, W (its lanes), zero, set1, load, loadN (the first m lanes,
// the rest `fill`), store, storeN, add, sub, mul, div, fmadd(a, b, c) = a * b
// + c, max, reduceAdd, reduceMax, transposeSum (lane j the sum of the lanes of
// a[j], j < W) and exp (see KernelSet::exp).

#include <xmmintrin.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "engine/kernels/kernels.hpp"

namespace engine::kernels::detail {

// The e^x polynomial's coefficients (Cephes' single-precision expf) and the
// split of ln 2 that keeps the reduced argument exact.
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2Hi = 0.693359375f;
inline constexpr float kLn2Lo = -2.12194440e-4f;
inline constexpr float kExpPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                      4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
// Beyond these e^x is +inf or below the smallest float; clamping keeps the
// scaling by 2^n in range and NaN passes through unchanged.
inline constexpr float kExpMax = 89.0f;
inline constexpr float kExpMin = -110.0f;

// e^r for |r| <= ln 2 / 2 and the n of the range reduction x = n ln 2 + r.
template <class V>
inline typename V::Vec expReduced(typename V::Vec x, typename V::Vec& n) {
  n = V::round(V::mul(x, V::set1(kLog2e)));
  typename V::Vec r = V::fmadd(n, V::set1(-kLn2Hi), x);
  r = V::fmadd(n, V::set1(-kLn2Lo), r);
  typename V::Vec y = V::set1(kExpPoly[0]);
  for (int i = 1; i < 6; ++i) y = V::fmadd(y, r, V::set1(kExpPoly[i]));
  y = V::fmadd(y, V::mul(r, r), r);
  return V::add(y, V::set1(1.0f));
}

template <class V>
void expRow(const float* x, float* out, size_t n) {
  size_t i = 0;
  for (; i + V::W <= n; i += V::W) V::store(out + i, V::exp(V::load(x + i)));
  if (i < n) V::storeN(out + i, V::exp(V::loadN(x + i, n - i, 0.0f)), n - i);
}

template <class V>
void swiglu(float* gate, const float* up, size_t n) {
  auto one = [](typename V::Vec g, typename V::Vec u) {
    const auto e = V::exp(V::sub(V::zero(), g));
    return V::mul(V::div(g, V::add(V::set1(1.0f), e)), u);
  };
  size_t i = 0;
  for (; i + V::W <= n; i += V::W) V::store(gate + i, one(V::load(gate + i), V::load(up + i)));
  if (i < n) V::storeN(gate + i, one(V::loadN(gate + i, n - i, 0.0f), V::loadN(up + i, n - i, 0.0f)), n - i);
}

namespace attention_detail {

// Asks for every cache line of the row of bytes at p.
inline void askRow(const float* p, size_t bytes) {
  for (size_t i = 0; i < bytes; i += 64) _mm_prefetch(reinterpret_cast<const char*>(p) + i, _MM_HINT_T0);
}

// Scores of up to W positions from p0 for one head: each position's products
// gather in a register of their own, summed across lanes all together.
template <class V, bool kFull>
__attribute__((always_inline)) inline void scoreBlock(const AttentionTask& t, const float* q, size_t p0, size_t m,
                                                      float* row) {
  using Vec = typename V::Vec;
  constexpr size_t W = V::W;
  Vec acc[W];
#pragma GCC unroll 16
  for (size_t j = 0; j < W; ++j) acc[j] = V::zero();
  const float* k = t.keys + p0 * t.stride;
  size_t c = 0;
  for (; c + W <= t.headDim; c += W) {
    const Vec qc = V::load(q + c);
    const float* kj = k + c;
#pragma GCC unroll 16
    for (size_t j = 0; j < W; ++j, kj += t.stride) {
      if (kFull || j < m) acc[j] = V::fmadd(qc, V::load(kj), acc[j]);
    }
  }
  if (c < t.headDim) {
    const size_t rest = t.headDim - c;
    const Vec qc = V::loadN(q + c, rest, 0.0f);
#pragma GCC unroll 16
    for (size_t j = 0; j < W; ++j) {
      if (kFull || j < m) acc[j] = V::fmadd(qc, V::loadN(k + j * t.stride + c, rest, 0.0f), acc[j]);
    }
  }
  const Vec s = V::mul(V::transposeSum(acc), V::set1(t.scale));
  if (kFull) {
    V::store(row + p0, s);
  } else {
    V::storeN(row + p0, s, m);
  }
}

// Each row of n scores becomes its softmax.
template <class V>
void softmaxRow(float* row, size_t n) {
  using Vec = typename V::Vec;
  constexpr size_t W = V::W;
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  Vec best = V::set1(kNegInf);
  size_t i = 0;
  for (; i + W <= n; i += W) best = V::max(best, V::load(row + i));
  if (i < n) best = V::max(best, V::loadN(row + i, n - i, kNegInf));
  const Vec top = V::set1(V::reduceMax(best));
  Vec sum = V::zero();
  for (i = 0; i + W <= n; i += W) {
    const Vec e = V::exp(V::sub(V::load(row + i), top));
    V::store(row + i, e);
    sum = V::add(sum, e);
  }
  if (i < n) {
    const Vec e = V::exp(V::sub(V::loadN(row + i, n - i, kNegInf), top));  // e^-inf = 0 past the end
    V::storeN(row + i, e, n - i);
    sum = V::add(sum, e);
  }
  const Vec inv = V::set1(1.0f / V::reduceAdd(sum));
  for (i = 0; i + W <= n; i += W) V::store(row + i, V::mul(V::load(row + i), inv));
  if (i < n) V::storeN(row + i, V::mul(V::loadN(row + i, n - i, 0.0f), inv), n - i);
}

// Up to kHeads heads' outputs for up to kChunks vectors of elements from c
// (the last one w wide): the weights of a position are broadcast against
// that stretch of its value, and the sums of every head and vector stay in
// registers over all positions, so that each position's multiply-adds are
// independent of each other and its value is read in one piece.
constexpr size_t kHeads = 4, kChunks = 4;

template <class V, bool kFullLast>
void weightedValues(const AttentionTask& t, size_t c, size_t chunks, size_t w, size_t h0, size_t hm) {
  using Vec = typename V::Vec;
  constexpr size_t W = V::W;
  const size_t n = t.positions;
  Vec acc[kHeads][kChunks];
#pragma GCC unroll 4
  for (size_t i = 0; i < kHeads; ++i) {
#pragma GCC unroll 4
    for (size_t k = 0; k < kChunks; ++k) acc[i][k] = V::zero();
  }
  const float* e = t.scores + h0 * n;
  const float* v = t.values + c;
  for (size_t p = 0; p < n; ++p, v += t.stride) {
    Vec x[kChunks];
#pragma GCC unroll 4
    for (size_t k = 0; k < kChunks; ++k) {
      if (k + 1 < chunks || (k + 1 == chunks && kFullLast)) {
        x[k] = V::load(v + k * W);
      } else if (k + 1 == chunks) {
        x[k] = V::loadN(v + k * W, w, 0.0f);
      } else {
        x[k] = V::zero();  // past the span: unused
      }
    }
#pragma GCC unroll 4
    for (size_t i = 0; i < kHeads; ++i) {
      if (i >= hm) break;
      const Vec a = V::set1(e[i * n + p]);
#pragma GCC unroll 4
      for (size_t k = 0; k < kChunks; ++k) {
        if (k < chunks) acc[i][k] = V::fmadd(a, x[k], acc[i][k]);
      }
    }
  }
  for (size_t i = 0; i < hm; ++i) {
    float* o = t.out + (h0 + i) * t.headDim + c;
    for (size_t k = 0; k < chunks; ++k) {
      if (k + 1 < chunks || kFullLast) {
        V::store(o + k * W, acc[i][k]);
      } else {
        V::storeN(o + k * W, acc[i][k], w);
      }
    }
  }
}

}  // namespace attention_detail

template <class V>
void attention(const AttentionTask& t) {
  using namespace attention_detail;
  constexpr size_t W = V::W;
  const size_t n = t.positions, rowBytes = t.headDim * sizeof(float);
  // Keys are asked for two blocks ahead, and each block's values while its
  // scores are computed, so that the weighted sum finds them in cache: a
  // value row asked for only a few positions ahead of its use still waits
  // on memory (the sum does a few multiply-adds per position).
  for (size_t j = 0; j < std::min(n, 2 * W); ++j) askRow(t.keys + j * t.stride, rowBytes);
  for (size_t p0 = 0; p0 < n; p0 += W) {
    const size_t m = std::min(W, n - p0);
    for (size_t j = p0 + 2 * W; j < std::min(n, p0 + 3 * W); ++j) askRow(t.keys + j * t.stride, rowBytes);
    for (size_t j = p0; j < p0 + m; ++j) askRow(t.values + j * t.stride, rowBytes);
    for (size_t h = 0; h < t.heads; ++h) {
      if (m == W) {
        scoreBlock<V, true>(t, t.q + h * t.headDim, p0, m, t.scores + h * n);
      } else {
        scoreBlock<V, false>(t, t.q + h * t.headDim, p0, m, t.scores + h * n);
      }
    }
  }
  for (size_t h = 0; h < t.heads; ++h) softmaxRow<V>(t.scores + h * n, n);
  for (size_t c = 0; c < t.headDim; c += kChunks * W) {
    const size_t span = std::min(kChunks * W, t.headDim - c);
    const size_t chunks = (span + W - 1) / W, w = span - (chunks - 1) * W;
    for (size_t h0 = 0; h0 < t.heads; h0 += kHeads) {
      const size_t hm = std::min(kHeads, t.heads - h0);
      if (w == W) {
        weightedValues<V, true>(t, c, chunks, w, h0, hm);
      } else {
        weightedValues<V, false>(t, c, chunks, w, h0, hm);
      }
    }
  }
}

}  // namespace engine::kernels::detail
