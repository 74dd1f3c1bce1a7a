// The portable kernels: plain loops any x86-64 (or other) CPU runs. The tests
// run them against the AVX2 set and against a reference of their own.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/block_decode.hpp"
#include "kernels/kernel_sets.hpp"

namespace engine::kernels::detail {
namespace {

using gguf::TensorType;

// Each 32 floats become one block of signed 8-bit values, scaled so that the largest magnitude
// lands on 127 or -127. A remainder of n beyond a multiple of 32 is not read.
void quantizeActivations(const float* x, ActBlock* out, size_t n) {
  for (size_t b = 0; b < n / 32; ++b) {
    const float* v = x + 32 * b;
    float amax = 0;
    for (int i = 0; i < 32; ++i) {
      const float a = std::fabs(v[i]);
      amax = a > amax ? a : amax;
    }
    const float d = amax / 127.0f;
    // An all-zero block has d = 0; an inverse of 0 then gives zero q values where a division would
    // give infinity.
    const float inv = d > 0 ? 1.0f / d : 0.0f;
    int sum = 0;
    for (int i = 0; i < 32; ++i) {
      // Ties go to even in the default rounding mode, a rule the vector sets must match bit for
      // bit. With amax = 2, 0.5 becomes 0.5 * 63.5 = 31.75 and is stored as 32.
      const int q = static_cast<int>(std::nearbyint(v[i] * inv));
      out[b].q[i] = static_cast<int8_t>(q);
      sum += q;
    }
    out[b].d = d;
    // This sums the values after rounding, scaled back by d, and so can differ from the sum of x.
    out[b].sum = d * static_cast<float>(sum);
  }
}

// The reference the vector sets are checked against: each step as written.
void attention(const AttentionTask& t) {
  const size_t n = t.positions, hd = t.headDim;
  for (size_t h = 0; h < t.heads; ++h) {
    const float* q = t.q + h * hd;
    // The caller's scores serve as working space, n per head. They are left holding the
    // exponentials before division by their sum, whereas the vector version leaves normalised
    // weights.
    float* row = t.scores + h * n;
    float best = -INFINITY;
    for (size_t p = 0; p < n; ++p) {
      const float* k = t.keys + p * t.stride;
      float s = 0;
      for (size_t i = 0; i < hd; ++i) s += q[i] * k[i];
      row[p] = s * t.scale;
      best = std::max(best, row[p]);
    }
    float sum = 0;
    // Subtracting the maximum keeps exp from overflowing: the top score gives 1. Scores of 1000
    // and 998 give 1 and about 0.135, hence weights of about 0.88 and 0.12.
    for (size_t p = 0; p < n; ++p) sum += row[p] = std::exp(row[p] - best);
    float* out = t.out + h * hd;
    std::fill(out, out + hd, 0.0f);
    for (size_t p = 0; p < n; ++p) {
      const float* v = t.values + p * t.stride;
      const float a = row[p] / sum;
      for (size_t i = 0; i < hd; ++i) out[i] += a * v[i];
    }
  }
}

void expRow(const float* x, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}

void swiglu(float* gate, const float* up, size_t n) {
  // The result overwrites gate. For a very negative finite gate the exponential overflows to
  // infinity and the quotient becomes zero, as it should.
  for (size_t i = 0; i < n; ++i) gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

template <TensorType T>
void dequantizeQuant(const uint8_t* row, float* out, size_t n) {
  const auto& tr = gguf::typeTraits(T);
  Decoded dec;
  for (size_t b = 0; b < n / tr.blockElements; ++b) {
    decode(T, row + b * tr.blockBytes, dec);
    for (uint32_t i = 0; i < tr.blockElements; ++i) {
      // Elements share a scale and an offset per run of subSize: with a subSize of 32, element 40
      // takes d[1] and m[1].
      const int j = static_cast<int>(i) / dec.subSize;
      out[b * tr.blockElements + i] = dec.d[j] * dec.q[i] + dec.m[j];
    }
  }
}

template <TensorType T>
float dotQuant(const uint8_t* row, const ActBlock* x, size_t n) {
  const auto& tr = gguf::typeTraits(T);
  Decoded dec;
  float total = 0;
  for (size_t b = 0; b < n / tr.blockElements; ++b) {
    decode(T, row + b * tr.blockBytes, dec);
    // Activation blocks hold 32 elements whatever the weight type, so a 256-element weight block
    // advances eight of them.
    const ActBlock* xb = x + b * tr.blockElements / 32;
    for (uint32_t s = 0; s < tr.blockElements / static_cast<uint32_t>(dec.subSize); ++s) {
      int dot = 0, sum = 0;
      for (int i = 0; i < dec.subSize; ++i) {
        const uint32_t e = s * static_cast<uint32_t>(dec.subSize) + static_cast<uint32_t>(i);
        const int xq = xb[e / 32].q[e % 32];
        dot += dec.q[e] * xq;
        sum += xq;
      }
      // One activation scale serves the whole sub-block, which therefore must not straddle two
      // activation blocks.
      const float dx = xb[s * static_cast<uint32_t>(dec.subSize) / 32].d;
      // Expanding (d * q + m) * dx * xq over the sub-block leaves two integer sums and a single
      // float step. With d = 0.5, m = -4, q = {2, 10} and xq = {3, 1}, dot is 16 and sum is 4,
      // giving dx * (8 - 16) = -8 dx.
      total += dx * (dec.d[s] * static_cast<float>(dot) + dec.m[s] * static_cast<float>(sum));
    }
  }
  return total;
}

template <TensorType T>
void tileQuant(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
               float* out, size_t outStride) {
  const auto* xb = static_cast<const ActBlock*>(x);
  for (size_t r = 0; r < rows; ++r) {
    // Results of one activation column lie next to each other, and outStride separates columns.
    // wStride counts bytes, while xStride counts ActBlocks here and floats in tileFloat.
    for (size_t c = 0; c < cols; ++c) out[c * outStride + r] = dotQuant<T>(w + r * wStride, xb + c * xStride, n);
  }
}

template <class Load>
void tileFloat(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
               float* out, size_t outStride, Load load) {
  const auto* xf = static_cast<const float*>(x);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      const float* xc = xf + c * xStride;
      float acc = 0;
      for (size_t i = 0; i < n; ++i) acc += load(w + r * wStride, i) * xc[i];
      out[c * outStride + r] = acc;
    }
  }
}

float loadF32(const uint8_t* row, size_t i) {
  float f;
  // Copying the bytes avoids assuming that row is aligned for float.
  std::memcpy(&f, row + 4 * i, 4);
  return f;
}
float loadF16(const uint8_t* row, size_t i) {
  uint16_t h;
  std::memcpy(&h, row + 2 * i, 2);
  return halfToFloat(h);
}
float loadBF16(const uint8_t* row, size_t i) {
  uint16_t h;
  std::memcpy(&h, row + 2 * i, 2);
  return bf16ToFloat(h);
}

// Taking the loader as a template argument gives each format a plain function whose address fits
// the kernel table.
template <float (*L)(const uint8_t*, size_t)>
void dequantizeFloat(const uint8_t* row, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = L(row, i);
}

template <float (*L)(const uint8_t*, size_t)>
void tileFloatOf(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
                 float* out, size_t outStride) {
  tileFloat(w, wStride, rows, x, xStride, cols, n, out, outStride, L);
}

template <TensorType T>
constexpr TypeKernels quant() {
  return TypeKernels{&dequantizeQuant<T>, &tileQuant<T>};
}

template <float (*L)(const uint8_t*, size_t)>
constexpr TypeKernels floating() {
  return TypeKernels{&dequantizeFloat<L>, &tileFloatOf<L>};
}

// Entries are matched by position, so their order must follow the declaration of KernelSet; two
// swapped quantised types would still compile.
const KernelSet kScalar{
    Isa::Scalar,
    floating<loadF32>(),
    floating<loadF16>(),
    floating<loadBF16>(),
    quant<TensorType::Q4_0>(),
    quant<TensorType::Q4_1>(),
    quant<TensorType::Q5_0>(),
    quant<TensorType::Q5_1>(),
    quant<TensorType::Q8_0>(),
    quant<TensorType::Q4_K>(),
    quant<TensorType::Q5_K>(),
    quant<TensorType::Q6_K>(),
    &quantizeActivations,
    &attention,
    &expRow,
    &swiglu,
};

}  // namespace

const KernelSet& scalarKernelSet() { return kScalar; }

}  // namespace engine::kernels::detail
