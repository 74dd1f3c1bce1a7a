// AVX-512 (F/BW/VL) with VNNI kernels. This unit alone is compiled with those
// instructions enabled; nothing here runs unless CPU detection found them and
// the OS saves the opmask and ZMM state.
//
// Only the Q8_0, Q4_0 and Q5_0 products, attention, e^x and the gated
// activation are new: the products take most of the cycles of prefill and
// decode of files of those types (Q5_0 holds most of a Q4_K file of a model
// whose rows are not multiples of 256, Qwen2.5 0.5B). Every other type (Q4_K,
// Q6_K and the rest), the float products, the row decoders and activation
// rounding are the AVX2 set's functions, unchanged. (A Q4_K product in the
// file's layout measured 37% faster prefill on Llama-3.2-1B's shape but a
// third slower decode, so Q4_K stays with the AVX2 set.)
//
// The three products read weights in a layout of their own, interleaved by
// row (packed_rows_avx512.hpp): 16 rows' 4-byte pieces of a block side by
// side, so that a block costs a column 8 vpdpbusd, each summing 16 rows in 16
// lanes, and one conversion, multiply and FMA, with no horizontal sums.
// They replaced products on the file's layout, two blocks of a row to a
// register, where every pair of blocks cost a column a vpdpbusd and three
// other vector ops (a conversion, a permute of the combined scales, an FMA;
// on Zen 5 vpdpbusd and FMA share pipes) and a row's lanes were summed at the
// end; variants of that layout (the pairs interleaved by lane on both sides,
// the scales spread by broadcast loads) had lost to it. Against it, on 4
// threads: Q8_0 2.1 to 2.7 times the prefill and twice the tokens/s of 16
// streams decoding together through Mirelo, one stream no slower; Q4_0 2.5
// times the prefill and 1.3 times the decode (1.8 times on one thread, where
// decoding nibbles per column had been the bound); a Q4_K file of Qwen2.5
// 0.5B's shape, mostly Q5_0, 1.5 times the prefill and 1.35 times the decode.

// g++ 12's AVX-512 intrinsics pass a deliberately uninitialised register as
// the unused merge source of unmasked inserts, shuffles and conversions, and
// then warn about it where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "kernels/kernel_sets.hpp"
#include "kernels/packed_rows_avx512.hpp"
#include "kernels/vector_attention.hpp"

namespace engine::kernels::detail {
namespace {

using gguf::TensorType;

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

}  // namespace

const KernelSet& avx512KernelSet() {
  static const KernelSet set = [] {
    KernelSet s = avx2KernelSet();
    s.isa = Isa::Avx512;
    s.q8_0 = packed::kernels<TensorType::Q8_0>(s.q8_0);
    s.q4_0 = packed::kernels<TensorType::Q4_0>(s.q4_0);
    s.q5_0 = packed::kernels<TensorType::Q5_0>(s.q5_0);
    s.attention = &attention<Avx512Ops>;
    s.exp = &expRow<Avx512Ops>;
    s.swiglu = &swiglu<Avx512Ops>;
    return s;
  }();
  return set;
}

}  // namespace engine::kernels::detail
