#pragma once
// Q8_0 products on weights interleaved by row, for the AVX-512 set only (this
// header is included by its unit alone, which is compiled with those
// instructions).
//
// packRows rewrites each group of 16 rows once: for block b of the group, 8
// chunks of 64 bytes, chunk j holding bytes 4j..4j+3 of block b of rows 0..15
// (lane i = row i) as w + 128, so unsigned; after the group's nb blocks of
// chunks, its nb times 16 row scales (f16). A group is 16 rows' bytes, so row
// r0, a multiple of 16, starts where it did in the file's layout; the last
// group is padded with zero rows.
//
// Per block and column, then, 8 vpdpbusd of a chunk and the column's 4 signed
// activation bytes broadcast sum the block's products of 16 rows in 16 lanes,
// with no horizontal sums: one conversion, one multiply (row scales times the
// column's block scale) and one FMA per 8 vpdpbusd. The + 128 of the weights
// adds 128 * sum(q) of the column's block to every lane, which is where that
// block's chain starts, negated: one broadcast per column and block, whatever
// the rows.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "engine/kernels/kernels.hpp"

namespace engine::kernels::detail::packed_q8 {

constexpr size_t kRows = 16;
constexpr size_t kChunkBytes = 64;
constexpr size_t kBlockQuantBytes = 8 * kChunkBytes;  // 16 rows x 32 bytes
constexpr size_t kBlockScaleBytes = kRows * 2;
constexpr size_t kQ8Bytes = 34;  // f16 scale + 32 signed bytes

// A prepared column of nb blocks, in the room of its nb ActBlocks (64 bytes
// each, of which this takes 40): per block its 32 signed values, its scale
// and its starting point -128 * sum(q), so that eight columns take eight
// pointers and one offset (with three arrays a column, the registers ran out
// and the tile spilled pointers).
constexpr size_t kColumnBlockBytes = 40;
struct ColumnBlock {
  int8_t q[32];
  float d;
  int32_t start;
};
static_assert(sizeof(ColumnBlock) == kColumnBlockBytes);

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
    col[b].start = -128 * sum;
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

// Groups of rows [0, rows) of the file's layout (rows wStride bytes apart,
// n elements each) into out, ceil(rows / 16) groups of 16 * wStride bytes.
inline void packRows(const uint8_t* w, size_t wStride, size_t rows, size_t n, uint8_t* out) {
  const size_t nb = n / 32;
  long long offsets[kRows];
  for (size_t i = 0; i < kRows; ++i) offsets[i] = static_cast<long long>(i * wStride);
  const __m512i rowsLo = _mm512_loadu_si512(offsets), rowsHi = _mm512_loadu_si512(offsets + 8);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (size_t r0 = 0; r0 < rows; r0 += kRows) {
    const size_t present = std::min(kRows, rows - r0);
    const __mmask16 live = _cvtu32_mask16((1u << present) - 1);
    const uint8_t* src = w + r0 * wStride;
    uint8_t* group = out + r0 * wStride;
    uint8_t* scales = group + nb * kBlockQuantBytes;
    for (size_t b = 0; b < nb; ++b) {
      const uint8_t* blk = src + b * kQ8Bytes;
      for (size_t j = 0; j < 8; ++j) {
        const __m512i v = gatherRows(blk + 2 + 4 * j, rowsLo, rowsHi, live);
        // Absent rows stay zero rather than 128: their lanes are never stored.
        _mm512_storeu_si512(group + b * kBlockQuantBytes + j * kChunkBytes, _mm512_maskz_xor_epi32(live, v, flip));
      }
      const __m512i d = gatherRows(blk, rowsLo, rowsHi, live);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(scales + b * kBlockScaleBytes), _mm512_cvtepi32_epi16(d));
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
template <int NC>
__attribute__((always_inline)) inline void groupProducts(const uint8_t* g, size_t nb, const ColumnBlock* const* xs, size_t ahead,
                                                         __m512* res) {
  constexpr int kSets = NC >= 4 ? 1 : 2;
  __m512 acc[kSets][NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 2
    for (int s = 0; s < kSets; ++s) acc[s][c] = _mm512_setzero_ps();
  }
  const uint8_t* scales = g + nb * kBlockQuantBytes;
  for (size_t b = 0; b < nb; ++b) {
    const uint8_t* blk = g + b * kBlockQuantBytes;
    if (ahead) {
      // The group's bytes in the order they are read, spread over its blocks.
      const uint8_t* next = g + b * (kBlockQuantBytes + kBlockScaleBytes) + ahead;
      for (size_t i = 0; i < kBlockQuantBytes + kBlockScaleBytes; i += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(next + i), _MM_HINT_T0);
      }
    }
    __m512i w[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) w[j] = _mm512_loadu_si512(blk + j * kChunkBytes);
    const __m512 wd = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales + b * kBlockScaleBytes)));
    const int set = kSets == 1 ? 0 : static_cast<int>(b % kSets);
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      const ColumnBlock& xc = xs[c][b];
      __m512i dot = _mm512_set1_epi32(xc.start);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) dot = _mm512_dpbusd_epi32(dot, w[j], broadcast4(reinterpret_cast<const uint8_t*>(xc.q) + 4 * j));
      const __m512 scale = _mm512_mul_ps(wd, _mm512_set1_ps(xc.d));
      acc[set][c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), scale, acc[set][c]);
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) res[c] = kSets == 1 ? acc[0][c] : _mm512_add_ps(acc[0][c], acc[kSets - 1][c]);
}

template <int NC>
void groupColumns(const uint8_t* g, size_t nb, const ActBlock* x, size_t xStride, size_t c0, size_t ahead,
                  __mmask16 live, float* out, size_t outStride) {
  const ColumnBlock* cs[NC];
  for (int c = 0; c < NC; ++c) cs[c] = reinterpret_cast<const ColumnBlock*>(x + (c0 + static_cast<size_t>(c)) * xStride);
  __m512 res[NC];
  groupProducts<NC>(g, nb, cs, ahead, res);
  for (int c = 0; c < NC; ++c) _mm512_mask_storeu_ps(out + (c0 + static_cast<size_t>(c)) * outStride, live, res[c]);
}

// dotTile on packed rows: w is the packed copy at a group's start.
inline void dotTile(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
                    float* out, size_t outStride) {
  const size_t nb = n / 32;
  const size_t groupBytes = kRows * wStride;
  const size_t groups = (rows + kRows - 1) / kRows;
  const auto* xb = static_cast<const ActBlock*>(x);
  // Up to eight columns at a time share each block's chunks in registers;
  // the first pass over a group asks for the next one, as far as the tile
  // goes, and the other passes find the group in cache.
  constexpr size_t kCols = 8;
  for (size_t gi = 0; gi < groups; ++gi) {
    const uint8_t* g = w + gi * groupBytes;
    const size_t r0 = gi * kRows;
    const __mmask16 live = _cvtu32_mask16((1u << std::min(kRows, rows - r0)) - 1);
    float* o = out + r0;
    for (size_t c0 = 0; c0 < cols; c0 += kCols) {
      const size_t ahead = c0 == 0 && gi + 1 < groups ? groupBytes : 0;
      switch (std::min(kCols, cols - c0)) {
        case 8: groupColumns<8>(g, nb, xb, xStride, c0, ahead, live, o, outStride); break;
        case 7: groupColumns<7>(g, nb, xb, xStride, c0, ahead, live, o, outStride); break;
        case 6: groupColumns<6>(g, nb, xb, xStride, c0, ahead, live, o, outStride); break;
        case 5: groupColumns<5>(g, nb, xb, xStride, c0, ahead, live, o, outStride); break;
        case 4: groupColumns<4>(g, nb, xb, xStride, c0, ahead, live, o, outStride); break;
        case 3: groupColumns<3>(g, nb, xb, xStride, c0, ahead, live, o, outStride); break;
        case 2: groupColumns<2>(g, nb, xb, xStride, c0, ahead, live, o, outStride); break;
        default: groupColumns<1>(g, nb, xb, xStride, c0, ahead, live, o, outStride); break;
      }
    }
  }
}

}  // namespace engine::kernels::detail::packed_q8
