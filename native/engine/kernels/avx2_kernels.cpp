// AVX2+FMA+F16C kernels. This unit alone is compiled with those instructions
// enabled; nothing here runs unless CPU detection found them.
//
// Quantised products: the weight block's integers (unsigned for the offset
// types, sign-folded for Q8_0) times the activation's int8 values with
// vpmaddubsw, summed to int32 with vpmaddwd, scaled in f32 per block. Each
// weight block is decoded once and used for up to eight activation columns, so
// that prefill reads the weights once per eight tokens from cache.

#include <immintrin.h>

#include <cstring>

#include "kernels/block_decode.hpp"
#include "kernels/kernel_sets.hpp"
#include "kernels/tile_rows.hpp"
#include "kernels/vector_attention.hpp"

namespace engine::kernels::detail {
namespace {

using gguf::TensorType;

// One half through F16C: the block scales are read once per block, so the
// portable bit-twiddling conversion would cost a tenth of the time.
inline float half(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Low nibbles of the 16 bytes in the lower lane, high nibbles in the upper:
// one broadcast load, one shift of the upper lane, one mask.
inline __m256i nibbles(const uint8_t* p) {
  const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_and_si256(_mm256_srlv_epi64(b, _mm256_setr_epi64x(0, 0, 4, 4)), _mm256_set1_epi8(15));
}

// 0x10 in byte j where bit j of the 32 bits at p is set.
inline __m256i fifthBits(const uint8_t* p) {
  uint32_t bits;
  std::memcpy(&bits, p, 4);
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(bits)),
      _mm256_setr_epi64x(0, 0x0101010101010101LL, 0x0202020202020202LL, 0x0303030303030303LL));
  const __m256i pick = _mm256_set1_epi64x(0x8040201008040201LL);
  const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, pick), pick);
  return _mm256_and_si256(set, _mm256_set1_epi8(0x10));
}

inline __m256i loadX(const ActBlock& b) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(b.q)); }

// --- 32-element block types ---------------------------------------------------
struct Block32 {
  __m256i q;
  float d, m;
};

template <TensorType T>
inline Block32 load32(const uint8_t* b) {
  if constexpr (T == TensorType::Q8_0) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2)), half(b), 0.0f};
  } else if constexpr (T == TensorType::Q4_0) {
    return {nibbles(b + 2), half(b), 0.0f};
  } else if constexpr (T == TensorType::Q4_1) {
    return {nibbles(b + 4), half(b), half(b + 2)};
  } else if constexpr (T == TensorType::Q5_0) {
    return {_mm256_or_si256(nibbles(b + 6), fifthBits(b + 2)), half(b), 0.0f};
  } else {
    static_assert(T == TensorType::Q5_1);
    return {_mm256_or_si256(nibbles(b + 8), fifthBits(b + 4)), half(b), half(b + 2)};
  }
}

// With few columns, two sets of accumulators, for even and odd blocks, so that
// one column's multiply-adds do not wait on each other; with many, the columns
// themselves are independent and the registers go to more of them. The loops
// over columns unroll fully, which keeps every accumulator in a register.
template <TensorType T, int NC>
void dotCols32(const uint8_t* row, const ActBlock* const* xs, size_t nb, float* out) {
  constexpr int kSets = NC >= 4 ? 1 : 2;
  constexpr uint32_t kBytes = gguf::typeTraits(T).blockBytes;
  // Q8_0's signed weights go through the sign trick (vpmaddubsw takes one
  // unsigned operand). The others stay unsigned and add an offset term per
  // block, m * sum(x) (m is -8d for Q4_0, -16d for Q5_0), spread over the
  // eight lanes of the column's one accumulator: a second set of offset
  // accumulators made eight columns spill to the stack.
  constexpr bool kSigned = T == TensorType::Q8_0;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[kSets][NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 2
    for (int p = 0; p < kSets; ++p) acc[p][c] = _mm256_setzero_ps();
  }
  for (size_t b = 0; b < nb; b += kSets) {
#pragma GCC unroll 2
    for (int p = 0; p < kSets; ++p) {
      if (p == 1 && b + 1 >= nb) break;
      const Block32 w = load32<T>(row + (b + p) * kBytes);
      const __m256i wq = kSigned ? _mm256_sign_epi8(w.q, w.q) : w.q;
      const __m256 wd = _mm256_set1_ps(w.d);
      // The offset per lane: an eighth of m.
      const __m256 wm = _mm256_set1_ps(T == TensorType::Q5_0 ? -2.0f * w.d : 0.125f * w.m);
#pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) {
        const ActBlock& x = xs[c][b + p];
        __m256i xv = loadX(x);
        if constexpr (kSigned) xv = _mm256_sign_epi8(xv, w.q);
        const __m256 s = _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_maddubs_epi16(wq, xv), ones));
        if constexpr (T == TensorType::Q4_0) {
          // d * (s * dx - sum(x)) per lane: the offset costs no extra product.
          const __m256 t = _mm256_fmsub_ps(s, _mm256_broadcast_ss(&x.d), _mm256_broadcast_ss(&x.sum));
          acc[p][c] = _mm256_fmadd_ps(t, wd, acc[p][c]);
        } else {
          acc[p][c] = _mm256_fmadd_ps(s, _mm256_mul_ps(wd, _mm256_broadcast_ss(&x.d)), acc[p][c]);
          if constexpr (!kSigned) acc[p][c] = _mm256_fmadd_ps(wm, _mm256_broadcast_ss(&x.sum), acc[p][c]);
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    __m256 a = acc[0][c];
    if constexpr (kSets == 2) a = _mm256_add_ps(a, acc[1][c]);
    out[c] = hsum(a);
  }
}

// --- Q4_K / Q5_K ----------------------------------------------------------------
// Sub-blocks alternate between two accumulator sets when columns are few, as
// in dotCols32.
template <TensorType T, int NC>
void dotColsK(const uint8_t* row, const ActBlock* const* xs, size_t nb, float* out) {
  constexpr int kSets = NC >= 4 ? 1 : 2;
  constexpr bool kFive = T == TensorType::Q5_K;
  constexpr uint32_t kBytes = gguf::typeTraits(T).blockBytes;
  const __m256i low = _mm256_set1_epi8(15);
  const __m256i ones = _mm256_set1_epi16(1);
  // Both sets exist; with one in use the other stays zero and folds away.
  __m256 acc[2][NC];
  float off[2][NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    acc[0][c] = acc[1][c] = _mm256_setzero_ps();
    off[0][c] = off[1][c] = 0;
  }
  for (size_t b = 0; b < nb; ++b) {
    const uint8_t* blk = row + b * kBytes;
    const float d = half(blk), dmin = half(blk + 2);
    int sc[8], mn[8];
    scalesK(blk + 4, sc, mn);
    const uint8_t* qs = blk + (kFive ? 48 : 16);
    __m256i qh = _mm256_setzero_si256();
    if constexpr (kFive) qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16));
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const int p = kSets == 2 ? (j & 1) : 0;
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * (j / 2)));
      __m256i q = (j & 1) ? _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low) : _mm256_and_si256(bytes, low);
      if constexpr (kFive) {
        const __m256i bit = _mm256_set1_epi8(static_cast<char>(1 << j));
        const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(qh, bit), bit);
        q = _mm256_or_si256(q, _mm256_and_si256(set, _mm256_set1_epi8(0x10)));
      }
      const __m256 dj = _mm256_set1_ps(d * static_cast<float>(sc[j]));
      const float mj = dmin * static_cast<float>(mn[j]);
#pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) {
        const ActBlock& x = xs[c][8 * b + static_cast<size_t>(j)];
        const __m256 s = _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_maddubs_epi16(q, loadX(x)), ones));
        acc[p][c] = _mm256_fmadd_ps(s, _mm256_mul_ps(dj, _mm256_broadcast_ss(&x.d)), acc[p][c]);
        off[p][c] -= mj * x.sum;
      }
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) out[c] = hsum(_mm256_add_ps(acc[0][c], acc[1][c])) + off[0][c] + off[1][c];
}

// --- Q6_K -----------------------------------------------------------------------
template <int NC>
void dotColsQ6K(const uint8_t* row, const ActBlock* const* xs, size_t nb, float* out) {
  constexpr int kSets = NC >= 4 ? 1 : 2;
  const __m256i low = _mm256_set1_epi8(15);
  const __m256i two = _mm256_set1_epi8(0x30);
  const __m256i bias = _mm256_set1_epi8(32);
  __m256 acc[2][NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) acc[0][c] = acc[1][c] = _mm256_setzero_ps();
  for (size_t b = 0; b < nb; ++b) {
    const uint8_t* blk = row + b * 210;
    const int8_t* sc = reinterpret_cast<const int8_t*>(blk + 192);
    const __m256 d = _mm256_set1_ps(half(blk + 208));
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 64 * h));
      const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 64 * h + 32));
      const __m256i hb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 128 + 32 * h));
      const __m256i q[4] = {
          _mm256_or_si256(_mm256_and_si256(ql0, low), _mm256_and_si256(_mm256_slli_epi16(hb, 4), two)),
          _mm256_or_si256(_mm256_and_si256(ql1, low), _mm256_and_si256(_mm256_slli_epi16(hb, 2), two)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low), _mm256_and_si256(hb, two)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low), _mm256_and_si256(_mm256_srli_epi16(hb, 2), two)),
      };
#pragma GCC unroll 4
      for (int g = 0; g < 4; ++g) {
        const int chunk = 4 * h + g;
        const int p = kSets == 2 ? (g & 1) : 0;
        const __m256i scales = _mm256_set_m128i(_mm_set1_epi16(sc[2 * chunk + 1]), _mm_set1_epi16(sc[2 * chunk]));
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) {
          const ActBlock& x = xs[c][8 * b + static_cast<size_t>(chunk)];
          const __m256i xv = loadX(x);
          const __m256i prod = _mm256_sub_epi16(_mm256_maddubs_epi16(q[g], xv), _mm256_maddubs_epi16(bias, xv));
          const __m256 s = _mm256_cvtepi32_ps(_mm256_madd_epi16(prod, scales));
          acc[p][c] = _mm256_fmadd_ps(s, _mm256_mul_ps(d, _mm256_broadcast_ss(&x.d)), acc[p][c]);
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) out[c] = hsum(_mm256_add_ps(acc[0][c], acc[1][c]));
}

template <TensorType T, int NC>
void dotCols(const uint8_t* row, const ActBlock* const* xs, size_t n, float* out) {
  if constexpr (T == TensorType::Q4_K || T == TensorType::Q5_K) {
    dotColsK<T, NC>(row, xs, n / 256, out);
  } else if constexpr (T == TensorType::Q6_K) {
    dotColsQ6K<NC>(row, xs, n / 256, out);
  } else {
    dotCols32<T, NC>(row, xs, n / 32, out);
  }
}

template <TensorType T>
void tileQuant(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
               float* out, size_t outStride) {
  const size_t rowBytes = n / gguf::typeTraits(T).blockElements * gguf::typeTraits(T).blockBytes;
  tileRows(w, wStride, rows, x, xStride, cols, rowBytes, out, outStride,
           [n](auto nc, const uint8_t* row, const ActBlock* const* xs, float* res) { dotCols<T, nc>(row, xs, n, res); });
}

// --- float types ----------------------------------------------------------------
template <TensorType T>
inline __m256 load8(const uint8_t* row, size_t i) {
  if constexpr (T == TensorType::F32) {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(row) + i);
  } else if constexpr (T == TensorType::F16) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * i)));
  } else {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * i)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
  }
}

template <TensorType T>
inline float load1(const uint8_t* row, size_t i) {
  uint16_t h;
  if constexpr (T == TensorType::F32) {
    float f;
    std::memcpy(&f, row + 4 * i, 4);
    return f;
  } else if constexpr (T == TensorType::F16) {
    std::memcpy(&h, row + 2 * i, 2);
    return _cvtsh_ss(h);
  } else {
    std::memcpy(&h, row + 2 * i, 2);
    return bf16ToFloat(h);
  }
}

template <TensorType T>
void tileFloat(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
               float* out, size_t outStride) {
  const auto* xf = static_cast<const float*>(x);
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* wr = w + r * wStride;
    for (size_t c = 0; c < cols; ++c) {
      const float* xc = xf + c * xStride;
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
      size_t i = 0;
      for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(load8<T>(wr, i), _mm256_loadu_ps(xc + i), a0);
        a1 = _mm256_fmadd_ps(load8<T>(wr, i + 8), _mm256_loadu_ps(xc + i + 8), a1);
      }
      float acc = hsum(_mm256_add_ps(a0, a1));
      for (; i < n; ++i) acc += load1<T>(wr, i) * xc[i];
      out[c * outStride + r] = acc;
    }
  }
}

template <TensorType T>
void dequantizeFloat(const uint8_t* row, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, load8<T>(row, i));
  for (; i < n; ++i) out[i] = load1<T>(row, i);
}

template <TensorType T>
TypeKernels quant() {
  // Decoding whole rows is rare (embedding look-ups): the scalar decoder serves.
  return TypeKernels{scalarKernelSet().forType(T).dequantizeRow, &tileQuant<T>};
}

template <TensorType T>
constexpr TypeKernels floating() {
  return TypeKernels{&dequantizeFloat<T>, &tileFloat<T>};
}

// The same arithmetic as the portable version (amax / 127, one reciprocal,
// round to nearest even), so both sets see the same 8-bit activations.
void quantizeActivations(const float* x, ActBlock* out, size_t n) {
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  for (size_t b = 0; b < n / 32; ++b) {
    const float* v = x + 32 * b;
    __m256 m = _mm256_setzero_ps();
    for (int i = 0; i < 32; i += 8) m = _mm256_max_ps(m, _mm256_andnot_ps(signBit, _mm256_loadu_ps(v + i)));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    const float d = _mm_cvtss_f32(h) / 127.0f;
    const __m256 inv = _mm256_set1_ps(d > 0 ? 1.0f / d : 0.0f);
    __m256i q[4];
    for (int i = 0; i < 4; ++i) q[i] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + 8 * i), inv));
    // int32 -> int8 with packs, then undo their lane interleaving.
    const __m256i p01 = _mm256_packs_epi32(q[0], q[1]);
    const __m256i p23 = _mm256_packs_epi32(q[2], q[3]);
    __m256i bytes = _mm256_packs_epi16(p01, p23);
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[b].q), bytes);
    const __m256i s16 = _mm256_maddubs_epi16(_mm256_set1_epi8(1), bytes);
    const __m256i s32 = _mm256_madd_epi16(s16, _mm256_set1_epi16(1));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s32), _mm256_extracti128_si256(s32, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
    out[b].d = d;
    out[b].sum = d * static_cast<float>(_mm_cvtsi128_si32(t));
  }
}

// Eight f32 lanes for vector_attention.hpp.
struct Avx2Ops {
  using Vec = __m256;
  static constexpr size_t W = 8;
  static __m256i lanesBelow(size_t m) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(m)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Vec zero() { return _mm256_setzero_ps(); }
  static Vec set1(float v) { return _mm256_set1_ps(v); }
  static Vec load(const float* p) { return _mm256_loadu_ps(p); }
  static Vec loadN(const float* p, size_t m, float fill) {
    const __m256i mask = lanesBelow(m);
    return _mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(p, mask), _mm256_castsi256_ps(mask));
  }
  static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
  static void storeN(float* p, Vec v, size_t m) { _mm256_maskstore_ps(p, lanesBelow(m), v); }
  static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  static Vec div(Vec a, Vec b) { return _mm256_div_ps(a, b); }
  static Vec fmadd(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
  static Vec max(Vec a, Vec b) { return _mm256_max_ps(a, b); }
  static Vec round(Vec a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static float reduceAdd(Vec v) { return hsum(v); }
  static float reduceMax(Vec v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_max_ss(s, _mm_movehdup_ps(s)));
  }
  // Halves, then pairs within 128-bit lanes, twice: lane 4k + e ends up
  // holding the sum of a[k + 2e], which the last permute puts in order.
  static Vec transposeSum(const Vec* a) {
    __m256 t[4], u[2];
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm256_add_ps(_mm256_permute2f128_ps(a[2 * i], a[2 * i + 1], 0x20),
                           _mm256_permute2f128_ps(a[2 * i], a[2 * i + 1], 0x31));
    }
    for (int i = 0; i < 2; ++i) {
      u[i] = _mm256_add_ps(_mm256_shuffle_ps(t[2 * i], t[2 * i + 1], 0x88), _mm256_shuffle_ps(t[2 * i], t[2 * i + 1], 0xdd));
    }
    const __m256 w = _mm256_add_ps(_mm256_shuffle_ps(u[0], u[1], 0x88), _mm256_shuffle_ps(u[0], u[1], 0xdd));
    return _mm256_permutevar8x32_ps(w, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
  // 2^n in two factors, each a normal float, so that results down to the
  // smallest subnormal and up to the largest float come out of one rounding.
  static Vec exp(Vec x) {
    x = _mm256_max_ps(_mm256_set1_ps(kExpMin), _mm256_min_ps(_mm256_set1_ps(kExpMax), x));
    Vec n;
    const Vec y = expReduced<Avx2Ops>(x, n);
    const __m256i ni = _mm256_cvtps_epi32(n);
    const __m256i lo = _mm256_srai_epi32(ni, 1), hi = _mm256_sub_epi32(ni, lo);
    auto pow2 = [](__m256i e) { return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23)); };
    return _mm256_mul_ps(_mm256_mul_ps(y, pow2(lo)), pow2(hi));
  }
};

}  // namespace

const KernelSet& avx2KernelSet() {
  static const KernelSet set{
      Isa::Avx2,
      floating<TensorType::F32>(),
      floating<TensorType::F16>(),
      floating<TensorType::BF16>(),
      quant<TensorType::Q4_0>(),
      quant<TensorType::Q4_1>(),
      quant<TensorType::Q5_0>(),
      quant<TensorType::Q5_1>(),
      quant<TensorType::Q8_0>(),
      quant<TensorType::Q4_K>(),
      quant<TensorType::Q5_K>(),
      quant<TensorType::Q6_K>(),
      &quantizeActivations,
      &attention<Avx2Ops>,
      &expRow<Avx2Ops>,
      &swiglu<Avx2Ops>,
  };
  return set;
}

}  // namespace engine::kernels::detail
