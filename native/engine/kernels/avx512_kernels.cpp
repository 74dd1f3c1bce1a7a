// AVX-512 (F/BW/VL) with VNNI kernels. This unit alone is compiled with those
// instructions enabled; nothing here runs unless CPU detection found them and
// the OS saves the opmask and ZMM state.
//
// Only the Q8_0, Q4_0 and Q5_0 products are new: they take most of the
// cycles of both prefill and decode of files of those types, and Q5_0 holds
// most of a Q4_K file of a model whose rows are not multiples of 256 (Qwen2.5
// 0.5B). Every other type (the K-types among them), the float products, the
// row decoders, activation rounding and attention's vector work are the AVX2
// set's functions, unchanged.
//
// One 512-bit register holds two weight blocks. vpdpbusd wants one unsigned
// operand, so the activations are kept as q + 128 (repacked once per matmul,
// see prepareActivations) and the weights stay signed; the extra 128 * sum(w)
// is taken out per lane from the weight side, once per row block and not per
// column. Each pair of blocks then costs a column one vpdpbusd, one
// conversion, one multiply and one fused multiply-add.

// g++ 12's AVX-512 intrinsics pass a deliberately uninitialised register as
// the unused merge source of unmasked inserts, shuffles and conversions, and
// then warn about it where they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstring>

#include "kernels/kernel_sets.hpp"
#include "kernels/tile_rows.hpp"

namespace engine::kernels::detail {
namespace {

using gguf::TensorType;

// Lanes 0-7 a, lanes 8-15 b (AVX512F alone: no 32x8 insert without DQ).
inline __m512 halves(float a, float b) {
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(a)), _mm256_castps_pd(_mm256_set1_ps(b)), 1));
}

inline float half(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// The layout prepareActivations writes over a column's ActBlocks, in place
// and in the same bytes: per pair of blocks a 128-byte record of the 64
// values q + 128 (first block, then second) and the two scales, each repeated
// over the eight lanes of its block; a lone last block gets a 64-byte record
// of its 32 values and its scale over eight lanes. The blocks' sums are not
// kept: nothing reading this layout needs them.
struct alignas(64) PairRecord {
  uint8_t xu[64];
  float d[16];
};
static_assert(sizeof(PairRecord) == 2 * sizeof(ActBlock));

void prepareActivations(ActBlock* x, size_t n) {
  const size_t nb = n / 32;
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (size_t b = 0; b + 1 < nb; b += 2) {
    const __m256i q0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(x[b].q));
    const __m256i q1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(x[b + 1].q));
    const __m512 d = halves(x[b].d, x[b + 1].d);
    auto* rec = reinterpret_cast<PairRecord*>(x + b);
    _mm512_store_si512(rec->xu, _mm512_xor_si512(_mm512_inserti64x4(_mm512_castsi256_si512(q0), q1, 1), flip));
    _mm512_store_ps(rec->d, d);
  }
  if (nb % 2) {
    ActBlock& last = x[nb - 1];
    const __m256i q = _mm256_load_si256(reinterpret_cast<const __m256i*>(last.q));
    const __m256 d = _mm256_set1_ps(last.d);
    _mm256_store_si256(reinterpret_cast<__m256i*>(last.q), _mm256_xor_si256(q, _mm512_castsi512_si256(flip)));
    _mm256_store_ps(reinterpret_cast<float*>(last.q + 32), d);
  }
}

// Two blocks' weights as signed bytes, the lone last block in the lower half
// (upper zero), with both blocks' scales over their eight lanes each.
struct WeightPair {
  __m512i q;
  __m512 d;
};

inline __m512 pairScales(const uint8_t* b0, const uint8_t* b1) { return halves(half(b0), b1 ? half(b1) : 0.0f); }

// b1 is null for a lone last block: its half of the register reads nothing.
template <TensorType T>
inline WeightPair loadPair(const uint8_t* b0, const uint8_t* b1) {
  if constexpr (T == TensorType::Q8_0) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + 2));
    const __m512i q = b1 ? _mm512_inserti64x4(_mm512_castsi256_si512(lo), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + 2)), 1)
                         : _mm512_zextsi256_si512(lo);
    return {q, pairScales(b0, b1)};
  } else {
    static_assert(T == TensorType::Q4_0 || T == TensorType::Q5_0);
    constexpr size_t kNibbles = T == TensorType::Q4_0 ? 2 : 6;
    // Bytes of both blocks as 128-bit lanes [b0, b0, b1, b1]; the low nibbles
    // of the first copy and the high of the second are each block's elements
    // 0-15 and 16-31, so byte k of the register is element k % 32 of block k / 32.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b0 + kNibbles));
    const __m128i hi = b1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(b1 + kNibbles)) : _mm_setzero_si128();
    const __m512i both = _mm512_castsi256_si512(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
    const __m512i spread = _mm512_shuffle_i64x2(both, both, 0x50);
    const __m512i nib = _mm512_and_si512(_mm512_srlv_epi64(spread, _mm512_setr_epi64(0, 0, 4, 4, 0, 0, 4, 4)),
                                         _mm512_set1_epi8(15));
    __m512i q;
    if constexpr (T == TensorType::Q4_0) {
      q = _mm512_sub_epi8(nib, _mm512_set1_epi8(8));
    } else {
      // Element j's fifth bit is bit j of the block's u32, so the two u32s
      // side by side are the byte mask of the register: set bits add 16,
      // which cancels the offset of 16.
      uint32_t h0, h1 = 0;
      std::memcpy(&h0, b0 + 2, 4);
      if (b1) std::memcpy(&h1, b1 + 2, 4);
      const __mmask64 high = _cvtu64_mask64(static_cast<uint64_t>(h1) << 32 | h0);
      q = _mm512_mask_sub_epi8(nib, _knot_mask64(high), nib, _mm512_set1_epi8(16));
    }
    if (!b1) q = _mm512_maskz_mov_epi32(0x00ff, q);
    return {q, pairScales(b0, b1)};
  }
}

// A record of prepareActivations, the lone last block's with upper lanes zero.
struct ActPair {
  __m512i xu;
  __m512 d;
};

inline ActPair loadAct(const ActBlock* at, bool lone) {
  const auto* rec = reinterpret_cast<const uint8_t*>(at);
  if (lone) return {_mm512_maskz_loadu_epi32(0x00ff, rec), _mm512_maskz_loadu_ps(0x00ff, rec + 32)};
  return {_mm512_load_si512(rec), _mm512_load_ps(rec + 64)};
}

// -128 times the sum of each lane's four weights: what the + 128 of the
// activations adds to that lane's vpdpbusd.
inline __m512i offsetOf(__m512i wq) {
  const __m512i scaled = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8(static_cast<char>(0x80)), wq);
  return _mm512_sub_epi32(_mm512_setzero_si512(), scaled);
}

inline __m512 accumulate(__m512 acc, const WeightPair& w, __m512i offset, const ActPair& x) {
  const __m512 dot = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(offset, x.xu, w.q));
  return _mm512_fmadd_ps(dot, _mm512_mul_ps(w.d, x.d), acc);
}

// out[i] = the sum of a[i]'s lanes, i < N <= 8: halves folded, then
// horizontal adds across the registers, so that eight sums cost about what
// two would one by one.
template <int N>
inline void laneSums(const __m512* a, float* out) {
  __m256 h[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    h[i] = i < N ? _mm256_add_ps(_mm512_castps512_ps256(a[i]),
                                 _mm512_castps512_ps256(_mm512_shuffle_f32x4(a[i], a[i], 0xee)))
                 : _mm256_setzero_ps();
  }
  const __m256 q0 = _mm256_hadd_ps(_mm256_hadd_ps(h[0], h[1]), _mm256_hadd_ps(h[2], h[3]));
  const __m256 q1 = _mm256_hadd_ps(_mm256_hadd_ps(h[4], h[5]), _mm256_hadd_ps(h[6], h[7]));
  const __m256 sums = _mm256_add_ps(_mm256_permute2f128_ps(q0, q1, 0x20), _mm256_permute2f128_ps(q0, q1, 0x31));
  _mm256_mask_storeu_ps(out, static_cast<__mmask8>((1u << N) - 1), sums);
}

// One weight row against NC columns (decode's product is NC = 1). With few columns the
// accumulators of one column are split over several sets, so that
// consecutive pairs' multiply-adds do not wait on each other.
template <TensorType T, int NC>
void dotCols(const uint8_t* row, const ActBlock* const* xs, size_t nb, float* out) {
  constexpr int kSets = NC >= 4 ? 1 : NC >= 2 ? 2 : 4;
  constexpr uint32_t kBytes = gguf::typeTraits(T).blockBytes;
  __m512 acc[kSets][NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 4
    for (int s = 0; s < kSets; ++s) acc[s][c] = _mm512_setzero_ps();
  }
  // One pair of blocks (or the lone last block) into accumulator set s.
  auto step = [&](size_t b, int s, bool lone) __attribute__((always_inline)) {
    const uint8_t* b0 = row + b * kBytes;
    const WeightPair w = loadPair<T>(b0, lone ? nullptr : b0 + kBytes);
    const __m512i offset = offsetOf(w.q);
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) acc[s][c] = accumulate(acc[s][c], w, offset, loadAct(xs[c] + b, lone));
  };
  size_t b = 0;
  for (; b + 2 * kSets <= nb; b += 2 * kSets) {
#pragma GCC unroll 4
    for (int s = 0; s < kSets; ++s) step(b + 2 * static_cast<size_t>(s), s, false);
  }
  for (; b + 2 <= nb; b += 2) step(b, 0, false);
  if (b < nb) step(b, kSets - 1, true);
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 4
    for (int s = 1; s < kSets; ++s) acc[0][c] = _mm512_add_ps(acc[0][c], acc[s][c]);
  }
  laneSums<NC>(acc[0], out);
}

template <TensorType T>
void tileQuant(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
               float* out, size_t outStride) {
  const size_t nb = n / 32;
  const size_t rowBytes = nb * gguf::typeTraits(T).blockBytes;
  tileRows(w, wStride, rows, x, xStride, cols, rowBytes, out, outStride,
           [nb](auto nc, const uint8_t* row, const ActBlock* const* xs, float* res) { dotCols<T, nc>(row, xs, nb, res); });
}

template <TensorType T>
TypeKernels quant(const TypeKernels& avx2) {
  return TypeKernels{avx2.dequantizeRow, &tileQuant<T>, &prepareActivations};
}

}  // namespace

const KernelSet& avx512KernelSet() {
  static const KernelSet set = [] {
    KernelSet s = avx2KernelSet();
    s.isa = Isa::Avx512;
    s.q8_0 = quant<TensorType::Q8_0>(s.q8_0);
    s.q4_0 = quant<TensorType::Q4_0>(s.q4_0);
    s.q5_0 = quant<TensorType::Q5_0>(s.q5_0);
    return s;
  }();
  return set;
}

}  // namespace engine::kernels::detail
