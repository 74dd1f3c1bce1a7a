// AVX-512 (F/BW/VL) with VNNI kernels. This unit alone is compiled with those
// instructions enabled; nothing here runs unless CPU detection found them and
// the OS saves the opmask and ZMM state.
//
// Only the Q8_0, Q4_0 and Q5_0 products, attention, e^x and the gated
// activation are new: the products take most of the cycles of prefill and
// decode of files of those types (Q5_0 holds most of a Q4_K file of a model
// whose rows are not multiples of 256, Qwen2.5 0.5B). Every other type (Q4_K,
// Q6_K and the rest), the float products, the row decoders and activation
// rounding are the AVX2 set's functions, unchanged. (A Q4_K product in this layout measured 37% faster
// prefill on Llama-3.2-1B's shape but a third slower decode, so Q4_K stays
// with the AVX2 set.)
//
// Q8_0 and Q4_0 weights are multiplied in a layout of their own, interleaved
// by row (packed_rows_avx512.hpp): 16 rows' 4-byte pieces of a block side by
// side, so that a block costs a column 8 vpdpbusd, each summing 16 rows in 16
// lanes, and one conversion, multiply and FMA, with no horizontal sums.
// Against the layout below, where every pair of blocks costs a column three
// other vector ops beside its one vpdpbusd (and on Zen 5 vpdpbusd and FMA
// share pipes), Q8_0 measured 2.1 to 2.7 times the prefill and twice the
// tokens/s of 16 streams decoding together through Mirelo, and no less for one
// stream; Q4_0 2.5 times the prefill, and its decode, which decoded nibbles
// per column before, 1.8 times on one thread and 1.3 times on four.
//
// Q5_0 keeps the file's layout. One 512-bit register holds two
// 32-element blocks. vpdpbusd wants one unsigned operand, so the activations
// are kept as q + 128 and the weights as signed bytes; the extra 128 * sum(w)
// is taken out per lane from the weight side, once per row and not per column. The activations are
// repacked once per matmul (prepareActivations): the values of a column in
// one array, its scales in another, so that a column costs 32 bytes
// and a scale per block instead of a 64-byte ActBlock, and a pair of blocks
// costs a column one vpdpbusd, one conversion, one permute of the combined
// scales and one fused multiply-add. The permute stays: with the pairs
// interleaved by lane on both sides, so that a 64-bit broadcast load spreads
// the scales instead, prefill was a sixth slower and 16 decoding sequences a
// tenth (on Zen 5), with or without the weight scales spread once per group
// and multiplied in per column.

// g++ 12's AVX-512 intrinsics pass a deliberately uninitialised register as
// the unused merge source of unmasked inserts, shuffles and conversions, and
// then warn about it where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "kernels/kernel_sets.hpp"
#include "kernels/packed_rows_avx512.hpp"
#include "kernels/tile_rows.hpp"
#include "kernels/vector_attention.hpp"

namespace engine::kernels::detail {
namespace {

using gguf::TensorType;

// A prepared column of n elements (nb = n / 32 blocks), in the room of its nb
// ActBlocks: nb * 32 values q + 128, then nb scales. The products need no
// block sums: the weight side takes the offset out.
struct Column {
  const uint8_t* xu;
  const float* d;
};

inline Column columnAt(const ActBlock* base, size_t nb) {
  const auto* p = reinterpret_cast<const uint8_t*>(base);
  return {p, reinterpret_cast<const float*>(p + 32 * nb)};
}

void prepareActivations(const ActBlock* x, size_t n, size_t first, size_t end, ActBlock* out) {
  const size_t nb = n / 32;
  auto* xu = reinterpret_cast<uint8_t*>(out);
  auto* d = reinterpret_cast<float*>(xu + 32 * nb);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  for (size_t b = first; b < end; ++b) {
    const __m256i q = _mm256_load_si256(reinterpret_cast<const __m256i*>(x[b].q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(xu + 32 * b), _mm256_xor_si256(q, flip));
    d[b] = x[b].d;
  }
}

inline uint16_t halfBits(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return h;
}

// The scales of up to eight consecutive 32-element blocks (zero past count),
// gathered in a register: through memory, eight narrow stores and one wide
// load would stall on store forwarding.
// (The lane of an insert must be a constant, hence the pack of indices.)
template <uint32_t kBytes, int... I>
inline __m128i insertHalves(const uint8_t* blk, int count, std::integer_sequence<int, I...>) {
  __m128i h = _mm_setzero_si128();
  ((h = I < count ? _mm_insert_epi16(h, halfBits(blk + static_cast<size_t>(I) * kBytes), I) : h), ...);
  return h;
}

template <uint32_t kBytes>
inline __m256 blockScales(const uint8_t* blk, int count) {
  return _mm256_cvtph_ps(insertHalves<kBytes>(blk, count, std::make_integer_sequence<int, 8>{}));
}

// Two 32-element Q5_0 blocks' weights as signed bytes, byte k being element
// k % 32 of block k / 32; for a lone last block (b1 null) the upper half is
// zero.
template <TensorType T>
inline __m512i loadPair(const uint8_t* b0, const uint8_t* b1) {
  static_assert(T == TensorType::Q5_0);
  constexpr size_t kNibbles = 6;
  // Bytes of both blocks as 128-bit lanes [b0, b0, b1, b1]; the low nibbles
  // of the first copy and the high of the second are elements 0-15 and 16-31.
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b0 + kNibbles));
  const __m128i hi = b1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(b1 + kNibbles)) : _mm_setzero_si128();
  const __m512i both = _mm512_castsi256_si512(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
  const __m512i spread = _mm512_shuffle_i64x2(both, both, 0x50);
  const __m512i nib = _mm512_and_si512(_mm512_srlv_epi64(spread, _mm512_setr_epi64(0, 0, 4, 4, 0, 0, 4, 4)),
                                       _mm512_set1_epi8(15));
  // Element j's fifth bit is bit j of the block's u32, so the two u32s side
  // by side are the byte mask of the register: set bits add 16, which
  // cancels the offset of 16.
  uint32_t h0, h1 = 0;
  std::memcpy(&h0, b0 + 2, 4);
  if (b1) std::memcpy(&h1, b1 + 2, 4);
  const __mmask64 high = _cvtu64_mask64(static_cast<uint64_t>(h1) << 32 | h0);
  const __m512i q = _mm512_mask_sub_epi8(nib, _knot_mask64(high), nib, _mm512_set1_epi8(16));
  return b1 ? q : _mm512_maskz_mov_epi32(0x00ff, q);
}

// -128 times the sum of each lane's four weights: what the + 128 of the
// activations adds to that lane's vpdpbusd.
inline __m512i offsetOf(__m512i wq) {
  const __m512i scaled = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8(static_cast<char>(0x80)), wq);
  return _mm512_sub_epi32(_mm512_setzero_si512(), scaled);
}

// A group of up to eight blocks of one row, decoded once for every column:
// up to four pairs of signed weights with their offsets, and the blocks' scales.
struct Group {
  int blocks, pairs;
  bool lone;  // the last pair is one block
  __m512i q[4], offset[4];
  __m256 d;
};

template <TensorType T>
__attribute__((always_inline)) inline void decodeGroup(const uint8_t* row, size_t b, size_t nb, Group& g) {
  constexpr uint32_t kBytes = gguf::typeTraits(T).blockBytes;
  const uint8_t* blk = row + b * kBytes;
  g.blocks = nb - b < 8 ? static_cast<int>(nb - b) : 8;
  g.pairs = (g.blocks + 1) / 2;
  g.lone = g.blocks % 2;
  g.d = blockScales<kBytes>(blk, g.blocks);
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    if (k >= g.pairs) break;
    const uint8_t* b0 = blk + 2 * static_cast<size_t>(k) * kBytes;
    g.q[k] = loadPair<T>(b0, g.lone && k == g.pairs - 1 ? nullptr : b0 + kBytes);
    g.offset[k] = offsetOf(g.q[k]);
  }
}

// A group's pairs against one column: its values from xu and the group's
// scales times the column's. Pair k goes to accumulator acc[(k % kSets) *
// stride], so that with few columns consecutive pairs do not wait on each
// other.
template <int kSets>
__attribute__((always_inline)) inline void pairProducts(const Group& g, int pairs, bool lone, const uint8_t* xu,
                                                        __m512 scales, __m512* acc, size_t stride) {
  // Pair k's combined scales: lanes 0-7 block 2k's, 8-15 block 2k + 1's.
  const __m512i pick[4] = {
      _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
      _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3),
      _mm512_setr_epi32(4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5),
      _mm512_setr_epi32(6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7),
  };
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    if (k >= pairs) break;
    const __m512i x = lone && k == pairs - 1 ? _mm512_maskz_loadu_epi32(0x00ff, xu + 64 * k)
                                             : _mm512_loadu_si512(xu + 64 * k);
    const __m512 dot = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(g.offset[k], x, g.q[k]));
    __m512& a = acc[static_cast<size_t>(k % kSets) * stride];
    a = _mm512_fmadd_ps(dot, _mm512_permutexvar_ps(pick[k], scales), a);
  }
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

// Prefill: one weight row against NC columns; with few columns each column's
// accumulators are split over several sets.
template <TensorType T, int NC>
void dotCols(const uint8_t* row, const Column* xs, size_t nb, float* out) {
  constexpr int kSets = NC >= 4 ? 1 : NC >= 2 ? 2 : 4;
  __m512 acc[kSets][NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 4
    for (int s = 0; s < kSets; ++s) acc[s][c] = _mm512_setzero_ps();
  }
  // Full groups of eight blocks with everything known at compile time, then
  // the last, partial one.
  auto group = [&](size_t b, auto full) __attribute__((always_inline)) {
    Group g;
    decodeGroup<T>(row, b, nb, g);
    const int pairs = full ? 4 : g.pairs;
    const bool lone = full ? false : g.lone;
    const __mmask8 present = full ? 0xff : static_cast<__mmask8>((1u << g.blocks) - 1);
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      const __m256 dx = full ? _mm256_loadu_ps(xs[c].d + b) : _mm256_maskz_loadu_ps(present, xs[c].d + b);
      const __m512 scales = _mm512_castps256_ps512(_mm256_mul_ps(g.d, dx));
      pairProducts<kSets>(g, pairs, lone, xs[c].xu + 32 * b, scales, &acc[0][c], NC);
    }
  };
  size_t b = 0;
  for (; b + 8 <= nb; b += 8) group(b, std::true_type{});
  if (b < nb) group(b, std::false_type{});
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 4
    for (int s = 1; s < kSets; ++s) acc[0][c] = _mm512_add_ps(acc[0][c], acc[s][c]);
  }
  laneSums<NC>(acc[0], out);
}

// Decode: NR rows against the one column, the rows being the independent
// chains and sharing the column's loads and one reduction; a row at a time,
// the end of each row's chain and its reduction showed as a fifth of decode.
// Each group also asks for the same bytes of the rows ahead bytes further on
// (none when ahead is 0): four interleaved streams are not followed by the
// hardware prefetch, and asking for whole rows at once swamps it on long rows.
template <TensorType T, int NR>
void dotRows(const uint8_t* w, size_t wStride, const Column& x, size_t nb, size_t ahead, float* out) {
  constexpr uint32_t kBytes = gguf::typeTraits(T).blockBytes;
  __m512 acc[NR];
#pragma GCC unroll 4
  for (int r = 0; r < NR; ++r) acc[r] = _mm512_setzero_ps();
  auto group = [&](size_t b, auto full) __attribute__((always_inline)) {
    const int blocks = full ? 8 : static_cast<int>(nb - b);
    const __m256 dx = full ? _mm256_loadu_ps(x.d + b) : _mm256_maskz_loadu_ps(static_cast<__mmask8>((1u << blocks) - 1), x.d + b);
    const uint8_t* xu = x.xu + 32 * b;
#pragma GCC unroll 4
    for (int r = 0; r < NR; ++r) {
      if (ahead) {
        const uint8_t* next = w + static_cast<size_t>(r) * wStride + b * kBytes + ahead;
        for (size_t i = 0; i < static_cast<size_t>(blocks) * kBytes; i += 64) {
          _mm_prefetch(reinterpret_cast<const char*>(next + i), _MM_HINT_T0);
        }
      }
      Group g;
      decodeGroup<T>(w + static_cast<size_t>(r) * wStride, b, nb, g);
      const int pairs = full ? 4 : g.pairs;
      const bool lone = full ? false : g.lone;
      const __m512 scales = _mm512_castps256_ps512(_mm256_mul_ps(g.d, dx));
      pairProducts<1>(g, pairs, lone, xu, scales, &acc[r], 0);
    }
  };
  size_t b = 0;
  for (; b + 8 <= nb; b += 8) group(b, std::true_type{});
  if (b < nb) group(b, std::false_type{});
  laneSums<NR>(acc, out);
}

constexpr size_t kDecodeRows = 4;

template <TensorType T>
void tileQuant(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
               float* out, size_t outStride) {
  const size_t nb = n / 32;
  const size_t rowBytes = n / gguf::typeTraits(T).blockElements * gguf::typeTraits(T).blockBytes;
  if (cols == 1) {
    // Rows at least 4 KB and eight rows ahead, as far as the tile goes.
    const Column xc = columnAt(static_cast<const ActBlock*>(x), nb);
    const size_t aheadRows = std::max<size_t>(2 * kDecodeRows, (4096 + rowBytes - 1) / rowBytes);
    size_t r = 0;
    for (; r + kDecodeRows <= rows; r += kDecodeRows) {
      const size_t ahead = r + kDecodeRows + aheadRows <= rows ? aheadRows * wStride : 0;
      dotRows<T, kDecodeRows>(w + r * wStride, wStride, xc, nb, ahead, out + r);
    }
    for (; r < rows; ++r) dotRows<T, 1>(w + r * wStride, wStride, xc, nb, 0, out + r);
    return;
  }
  tileRows(w, wStride, rows, x, xStride, cols, rowBytes, out, outStride,
           [nb](auto nc, const uint8_t* row, const ActBlock* const* xs, float* res) {
             Column cs[nc];
             for (int c = 0; c < nc; ++c) cs[c] = columnAt(xs[c], nb);
             dotCols<T, nc>(row, cs, nb, res);
           });
}

// Sixteen f32 lanes for vector_attention.hpp.
struct Avx512Ops {
  using Vec = __m512;
  static constexpr size_t W = 16;
  static __mmask16 lanesBelow(size_t m) { return _cvtu32_mask16((1u << m) - 1); }
  static Vec zero() { return _mm512_setzero_ps(); }
  static Vec set1(float v) { return _mm512_set1_ps(v); }
  static Vec load(const float* p) { return _mm512_loadu_ps(p); }
  static Vec loadN(const float* p, size_t m, float fill) { return _mm512_mask_loadu_ps(_mm512_set1_ps(fill), lanesBelow(m), p); }
  static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
  static void storeN(float* p, Vec v, size_t m) { _mm512_mask_storeu_ps(p, lanesBelow(m), v); }
  static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
  static Vec div(Vec a, Vec b) { return _mm512_div_ps(a, b); }
  static Vec fmadd(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
  static Vec max(Vec a, Vec b) { return _mm512_max_ps(a, b); }
  static Vec round(Vec a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static float reduceAdd(Vec v) { return _mm512_reduce_add_ps(v); }
  static float reduceMax(Vec v) { return _mm512_reduce_max_ps(v); }
  // 256-bit halves, 128-bit quarters, then pairs within quarters twice: lane
  // 4k + e ends up holding the sum of a[k + 4e], which the last permute puts
  // in order.
  static Vec transposeSum(const Vec* a) {
    __m512 t[8], u[4], v[2];
    for (int i = 0; i < 8; ++i) {
      t[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0x44), _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0xee));
    }
    for (int i = 0; i < 4; ++i) {
      u[i] = _mm512_add_ps(_mm512_shuffle_f32x4(t[2 * i], t[2 * i + 1], 0x88), _mm512_shuffle_f32x4(t[2 * i], t[2 * i + 1], 0xdd));
    }
    for (int i = 0; i < 2; ++i) {
      v[i] = _mm512_add_ps(_mm512_shuffle_ps(u[2 * i], u[2 * i + 1], 0x88), _mm512_shuffle_ps(u[2 * i], u[2 * i + 1], 0xdd));
    }
    const __m512 w = _mm512_add_ps(_mm512_shuffle_ps(v[0], v[1], 0x88), _mm512_shuffle_ps(v[0], v[1], 0xdd));
    return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), w);
  }
  // vscalefps scales by 2^n with the range of n handled, subnormals included.
  static Vec exp(Vec x) {
    x = _mm512_max_ps(_mm512_set1_ps(kExpMin), _mm512_min_ps(_mm512_set1_ps(kExpMax), x));
    Vec n;
    const Vec y = expReduced<Avx512Ops>(x, n);
    return _mm512_scalef_ps(y, n);
  }
};

template <TensorType T>
TypeKernels quant(const TypeKernels& avx2) {
  return TypeKernels{avx2.dequantizeRow, &tileQuant<T>, &prepareActivations};
}

}  // namespace

const KernelSet& avx512KernelSet() {
  static const KernelSet set = [] {
    KernelSet s = avx2KernelSet();
    s.isa = Isa::Avx512;
    s.q8_0 = packed::kernels<TensorType::Q8_0>(s.q8_0);
    s.q4_0 = packed::kernels<TensorType::Q4_0>(s.q4_0);
    s.q5_0 = quant<TensorType::Q5_0>(s.q5_0);
    s.attention = &attention<Avx512Ops>;
    s.exp = &expRow<Avx512Ops>;
    s.swiglu = &swiglu<Avx512Ops>;
    return s;
  }();
  return set;
}

}  // namespace engine::kernels::detail
