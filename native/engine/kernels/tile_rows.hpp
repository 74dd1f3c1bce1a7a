#pragma once
// The walk over a tile of the AVX2 set's quantised products (the column
// count's dispatch is the AVX-512 set's too): columns
// in groups of up to eight, each weight row against every column of a group,
// with the products of a group's column count chosen at compile time so that
// their accumulators stay in registers.

#include <xmmintrin.h>

#include <algorithm>
#include <type_traits>

#include "engine/kernels/kernels.hpp"

namespace engine::kernels::detail {

constexpr size_t kMaxCols = 8;

// f(std::integral_constant<int, NC>{}) for nc = NC in 1..kMaxCols: a column
// count known at run time turned into one fixed at compile time.
template <typename F>
__attribute__((always_inline)) inline void withColumnCount(size_t nc, F&& f) {
  switch (nc) {
    case 8: f(std::integral_constant<int, 8>{}); break;
    case 7: f(std::integral_constant<int, 7>{}); break;
    case 6: f(std::integral_constant<int, 6>{}); break;
    case 5: f(std::integral_constant<int, 5>{}); break;
    case 4: f(std::integral_constant<int, 4>{}); break;
    case 3: f(std::integral_constant<int, 3>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    default: f(std::integral_constant<int, 1>{}); break;
  }
}

// dot(std::integral_constant<int, NC>, row, xs, res) writes res[c] = row . xs[c]
// for c < NC; rowBytes is the bytes of one row's blocks.
template <typename Dot>
void tileRows(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols,
              size_t rowBytes, float* out, size_t outStride, Dot dot) {
  // Rows go in blocks of about 16 KB, every column group over one block
  // before the next: the first group streams the block from memory and the
  // others find it in L1, whatever the tile's height (with few columns, as
  // when many sequences decode together, a tile of many rows then costs one
  // pass over memory and not one per group).
  constexpr size_t kBlockBytes = 16384;
  // While the first group computes a row, it asks for the rows about 8 KB
  // ahead, across block ends (measured on one thread: a tenth more decode
  // tokens/s than no prefetch, and up to a tenth more than two rows ahead,
  // which is 1 KB for short Q4_0 rows; 16 streams batched through Mirelo, a
  // tenth more).
  constexpr size_t kPrefetchBytes = 8192;
  const size_t ahead = std::max<size_t>(2, (kPrefetchBytes + rowBytes - 1) / rowBytes) * wStride;
  const size_t blockRows = std::max<size_t>(1, kBlockBytes / rowBytes);
  const auto* xb = static_cast<const ActBlock*>(x);
  for (size_t r0 = 0; r0 < rows; r0 += blockRows) {
    const size_t r1 = std::min(rows, r0 + blockRows);
    for (size_t c0 = 0; c0 < cols; c0 += kMaxCols) {
      const size_t nc = cols - c0 < kMaxCols ? cols - c0 : kMaxCols;
      const ActBlock* xs[kMaxCols];
      for (size_t c = 0; c < nc; ++c) xs[c] = xb + (c0 + c) * xStride;
      for (size_t r = r0; r < r1; ++r) {
        float res[kMaxCols];
        const uint8_t* wr = w + r * wStride;
        if (c0 == 0 && r * wStride + ahead < rows * wStride) {
          for (size_t i = 0; i < rowBytes; i += 64) _mm_prefetch(reinterpret_cast<const char*>(wr + ahead + i), _MM_HINT_T0);
        }
        withColumnCount(nc, [&](auto k) { dot(k, wr, xs, res); });
        for (size_t c = 0; c < nc; ++c) out[(c0 + c) * outStride + r] = res[c];
      }
    }
  }
}

}  // namespace engine::kernels::detail
