#pragma once
// Q8_0, Q4_0 and Q5_0 products on weights interleaved by row, for the AVX-512
// set only (this header is included by its unit alone, which is compiled with
// those instructions).
//
// packRows rewrites each group of 16 rows once: for block b of the group,
// 64-byte chunks, chunk j holding bytes 4j..4j+3 of block b's values of rows
// 0..15 (lane i = row i): 8 chunks of Q8_0's bytes as w + 128, so unsigned,
// or 4 of Q4_0's and Q5_0's nibble bytes as they are, Q5_0's followed by a
// chunk of the rows' fifth bits, rearranged (see fifthBits); after the
// group's nb blocks of chunks, its nb times 16 row scales (f16). A group is
// 16 rows' bytes, so row r0, a multiple of 16, starts where it did in the
// file's layout; the last group is padded with zero rows.
//
// Per block and column, then, 8 vpdpbusd of 16 rows' unsigned values (the
// low nibbles of chunk j are elements 4j.., the high ones 16 + 4j..) and the
// column's 4 signed activation bytes broadcast sum the block's products of 16
// rows in 16 lanes, with no horizontal sums: one conversion, one multiply
// (row scales times the column's block scale) and one FMA per 8 vpdpbusd. The
// weights' offset (128, Q4_0's 8, Q5_0's 16) adds offset * sum(q) of the
// column's block to every lane, which is where that block's chain starts,
// negated: one broadcast per column and block, whatever the rows.

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/gguf/tensor_type.hpp"
#include "engine/kernels/kernels.hpp"
#include "kernels/tile_rows.hpp"

namespace engine::kernels::detail::packed {

using gguf::TensorType;

constexpr size_t kRows = 16;
constexpr size_t kChunkBytes = 64;
constexpr size_t kBlockScaleBytes = kRows * 2;

template <TensorType T>
constexpr size_t kValueChunks = T == TensorType::Q8_0 ? 8 : 4;
template <TensorType T>
constexpr size_t kChunks = kValueChunks<T> + (T == TensorType::Q5_0 ? 1 : 0);
template <TensorType T>
constexpr size_t kBlockQuantBytes = kChunks<T> * kChunkBytes;

// A prepared column of nb blocks, in the room of its nb ActBlocks (64 bytes
// each, of which this takes 48): per block its 32 signed values, its scale
// and the starting points -128, -16 and -8 times sum(q), so that eight columns
// take eight pointers and one offset (with an array a field, the registers
// ran out and the tile spilled pointers).
struct ColumnBlock {
  int8_t q[32];
  float d;
  int32_t start128, start16, start8;
};
static_assert(sizeof(ColumnBlock) == 48);

template <TensorType T>
inline int32_t startOf(const ColumnBlock& c) {
  return T == TensorType::Q8_0 ? c.start128 : T == TensorType::Q5_0 ? c.start16 : c.start8;
}

inline void prepareActivations(const ActBlock* x, size_t /*n*/, size_t first, size_t end, ActBlock* out) {
  auto* col = reinterpret_cast<ColumnBlock*>(out);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  for (size_t b = first; b < end; ++b) {
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(x[b].q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(col[b].q), v);
    // Sums of q + 128 in four 64-bit lanes: 32 * 128 too much in all.
    const __m256i s = _mm256_sad_epu8(_mm256_xor_si256(v, flip), _mm256_setzero_si256());
    const __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    const int32_t sum = _mm_cvtsi128_si32(_mm_add_epi64(s2, _mm_unpackhi_epi64(s2, s2))) - 32 * 128;
    col[b].d = x[b].d;
    col[b].start128 = -128 * sum;
    col[b].start16 = -16 * sum;
    col[b].start8 = -8 * sum;
  }
}

// The same 4 bytes of 16 rows wStride bytes apart (rows past live zero),
// gathered with 64-bit offsets: a hostile file's rows may be longer than 32
// bits of offset reach over 16 rows.
inline __m512i gatherRows(const uint8_t* p, __m512i rowsLo, __m512i rowsHi, __mmask16 live) {
  const __m256i lo = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), static_cast<__mmask8>(live), rowsLo, p, 1);
  const __m256i hi = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), static_cast<__mmask8>(live >> 8), rowsHi, p, 1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Q5_0's fifth bits of 16 rows, bit e of a lane being element e's, moved so
// that bit 8k + m is element 4m + k's: shifted by m, then masked, they are
// bit 0 of byte k of the register of elements 4m..4m+3.
inline __m512i fifthBits(__m512i qh) {
  __m512i out = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi32(1);
  for (int m = 0; m < 8; ++m) {
    for (int k = 0; k < 4; ++k) {
      const __m512i bit = _mm512_and_si512(_mm512_srlv_epi32(qh, _mm512_set1_epi32(4 * m + k)), one);
      out = _mm512_or_si512(out, _mm512_sllv_epi32(bit, _mm512_set1_epi32(8 * k + m)));
    }
  }
  return out;
}

// Groups of rows [0, rows) of the file's layout (rows wStride bytes apart,
// n elements each) into out, ceil(rows / 16) groups of 16 * wStride bytes.
template <TensorType T>
void packRows(const uint8_t* w, size_t wStride, size_t rows, size_t n, uint8_t* out) {
  constexpr uint32_t kBytes = gguf::typeTraits(T).blockBytes;
  const size_t nb = n / 32;
  long long offsets[kRows];
  for (size_t i = 0; i < kRows; ++i) offsets[i] = static_cast<long long>(i * wStride);
  const __m512i rowsLo = _mm512_loadu_si512(offsets), rowsHi = _mm512_loadu_si512(offsets + 8);
  // Q8_0's signed bytes become unsigned; absent rows stay zero, their lanes
  // never stored.
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(T == TensorType::Q8_0 ? 0x80 : 0));
  for (size_t r0 = 0; r0 < rows; r0 += kRows) {
    const __mmask16 live = _cvtu32_mask16((1u << std::min(kRows, rows - r0)) - 1);
    const uint8_t* src = w + r0 * wStride;
    uint8_t* group = out + r0 * wStride;
    uint8_t* scales = group + nb * kBlockQuantBytes<T>;
    for (size_t b = 0; b < nb; ++b) {
      const uint8_t* blk = src + b * kBytes;
      uint8_t* chunks = group + b * kBlockQuantBytes<T>;
      constexpr size_t kValues = T == TensorType::Q5_0 ? 6 : 2;
      for (size_t j = 0; j < kValueChunks<T>; ++j) {
        const __m512i v = gatherRows(blk + kValues + 4 * j, rowsLo, rowsHi, live);
        _mm512_storeu_si512(chunks + j * kChunkBytes, _mm512_maskz_xor_epi32(live, v, flip));
      }
      if constexpr (T == TensorType::Q5_0) {
        _mm512_storeu_si512(chunks + 4 * kChunkBytes, fifthBits(gatherRows(blk + 2, rowsLo, rowsHi, live)));
      }
      const __m512i d = gatherRows(blk, rowsLo, rowsHi, live);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(scales + b * kBlockScaleBytes), _mm512_cvtepi32_epi16(d));
    }
  }
}

// Register m's fifth bits (see fifthBits) at bit 4 of each byte, unmasked.
template <int M>
inline __m512i fifthOf(__m512i qh) {
  if constexpr (M <= 4) {
    return _mm512_slli_epi32(qh, 4 - M);
  } else {
    return _mm512_srli_epi32(qh, M - 4);
  }
}

template <int... M>
__attribute__((always_inline)) inline void addFifthBits(__m512i qh, __m512i* w, std::integer_sequence<int, M...>) {
  const __m512i bit4 = _mm512_set1_epi8(0x10);
  // w | (shifted & bit4) in one instruction.
  ((w[M] = _mm512_ternarylogic_epi32(w[M], fifthOf<M>(qh), bit4, 0xf8)), ...);
}

// Block blk's 16 rows as 8 registers of unsigned values, register m holding
// elements 4m..4m+3.
template <TensorType T>
__attribute__((always_inline)) inline void loadBlock(const uint8_t* blk, __m512i* w) {
  if constexpr (T == TensorType::Q8_0) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) w[j] = _mm512_loadu_si512(blk + j * kChunkBytes);
  } else {
    const __m512i low = _mm512_set1_epi8(15);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const __m512i c = _mm512_loadu_si512(blk + j * kChunkBytes);
      w[j] = _mm512_and_si512(c, low);
      w[4 + j] = _mm512_and_si512(_mm512_srli_epi16(c, 4), low);
    }
    if constexpr (T == TensorType::Q5_0) {
      addFifthBits(_mm512_loadu_si512(blk + 4 * kChunkBytes), w, std::make_integer_sequence<int, 8>{});
    }
  }
}

inline __m512i broadcast4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

// One group of 16 rows against NC columns: lane i of res[c] is row i . column
// c. With few columns, consecutive blocks go to separate accumulators so that
// the FMAs of one block do not wait on the last. Each block also asks for the
// bytes ahead further on in the tile (none when ahead is 0).
template <TensorType T, int NC>
__attribute__((always_inline)) inline void groupProducts(const uint8_t* g, size_t nb, const ColumnBlock* const* xs,
                                                         size_t ahead, __m512* res) {
  constexpr size_t kQuant = kBlockQuantBytes<T>;
  constexpr int kSets = NC >= 4 ? 1 : 2;
  __m512 acc[kSets][NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 2
    for (int s = 0; s < kSets; ++s) acc[s][c] = _mm512_setzero_ps();
  }
  const uint8_t* scales = g + nb * kQuant;
  for (size_t b = 0; b < nb; ++b) {
    if (ahead) {
      // The group's bytes in the order they are read, spread over its blocks.
      const uint8_t* next = g + b * (kQuant + kBlockScaleBytes) + ahead;
      for (size_t i = 0; i < kQuant + kBlockScaleBytes; i += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(next + i), _MM_HINT_T0);
      }
    }
    __m512i w[8];
    loadBlock<T>(g + b * kQuant, w);
    const __m512 wd = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales + b * kBlockScaleBytes)));
    const int set = kSets == 1 ? 0 : static_cast<int>(b % kSets);
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      const ColumnBlock& xc = xs[c][b];
      __m512i dot = _mm512_set1_epi32(startOf<T>(xc));
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) dot = _mm512_dpbusd_epi32(dot, w[j], broadcast4(reinterpret_cast<const uint8_t*>(xc.q) + 4 * j));
      const __m512 scale = _mm512_mul_ps(wd, _mm512_set1_ps(xc.d));
      acc[set][c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), scale, acc[set][c]);
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) res[c] = kSets == 1 ? acc[0][c] : _mm512_add_ps(acc[0][c], acc[kSets - 1][c]);
}

template <TensorType T, int NC>
void groupColumns(const uint8_t* g, size_t nb, const ActBlock* x, size_t xStride, size_t c0, size_t ahead,
                  __mmask16 live, float* out, size_t outStride) {
  const ColumnBlock* cs[NC];
  for (int c = 0; c < NC; ++c) cs[c] = reinterpret_cast<const ColumnBlock*>(x + (c0 + static_cast<size_t>(c)) * xStride);
  __m512 res[NC];
  groupProducts<T, NC>(g, nb, cs, ahead, res);
  for (int c = 0; c < NC; ++c) _mm512_mask_storeu_ps(out + (c0 + static_cast<size_t>(c)) * outStride, live, res[c]);
}

// dotTile on packed rows: w is the packed copy at a group's start.
template <TensorType T>
void dotTile(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
             float* out, size_t outStride) {
  const size_t nb = n / 32;
  const size_t groupBytes = kRows * wStride;
  const size_t groups = (rows + kRows - 1) / kRows;
  const auto* xb = static_cast<const ActBlock*>(x);
  // Up to eight columns at a time share each block's chunks in registers;
  // the first pass over a group asks for the next one, as far as the tile
  // goes, and the other passes find the group in cache.
  for (size_t gi = 0; gi < groups; ++gi) {
    const uint8_t* g = w + gi * groupBytes;
    const size_t r0 = gi * kRows;
    const __mmask16 live = _cvtu32_mask16((1u << std::min(kRows, rows - r0)) - 1);
    float* o = out + r0;
    for (size_t c0 = 0; c0 < cols; c0 += kMaxCols) {
      const size_t ahead = c0 == 0 && gi + 1 < groups ? groupBytes : 0;
      withColumnCount(std::min(kMaxCols, cols - c0), [&](auto k) {
        groupColumns<T, decltype(k)::value>(g, nb, xb, xStride, c0, ahead, live, o, outStride);
      });
    }
  }
}

template <TensorType T>
TypeKernels kernels(const TypeKernels& avx2) {
  return TypeKernels{avx2.dequantizeRow, &dotTile<T>, &prepareActivations, kRows, &packRows<T>};
}

}  // namespace engine::kernels::detail::packed
