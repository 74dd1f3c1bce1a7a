#pragma once
// Per-type kernels: decoding rows to f32 and products of weight rows with
// activation columns, in a portable scalar version, an AVX2+FMA version and an
// AVX-512 VNNI version, the best the CPU runs chosen at run time.
//
// Quantised weights are multiplied with activations rounded to 8 bits first:
// each activation row is cut into blocks of 32 with an f32 scale (ActBlock),
// for every quantised type, K-types included (their 32- and 16-element
// sub-blocks fall inside those blocks). This makes the products integer
// products, which is what makes them fast; it changes logits of random models
// by a few tenths against exact f32 products, which the tests allow for.
// F32, F16 and BF16 weights are multiplied with f32 activations.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/gguf/tensor_type.hpp"

namespace engine::kernels {

// A cache line each, so that no 32-byte load of q straddles two lines.
struct alignas(64) ActBlock {
  int8_t q[32];
  float d;    // scale: x[i] ~ d * q[i]
  float sum;  // d * sum of q: the block's sum as the products see it
};

enum class Isa { Scalar, Avx2, Avx512 };

// Query heads [0, heads) of one token against the positions [0, positions)
// it sees: out[h * headDim + i] = sum over p of softmax_p(scale * q_h . k_p)
// * v_p[i].
struct AttentionTask {
  const float* q;       // heads rows of headDim
  const float* keys;    // position p's key at keys + p * stride
  const float* values;  // and its value at values + p * stride
  size_t heads, headDim, stride, positions;
  float scale;
  float* scores;  // scratch of heads * positions floats
  float* out;     // heads rows of headDim
};

// "scalar", "avx2", "avx512"; parseIsa is false for any other text.
const char* isaName(Isa isa);
bool parseIsa(std::string_view text, Isa& out);

struct TypeKernels {
  // Decodes n elements (a multiple of the block) of one row into f32.
  void (*dequantizeRow)(const uint8_t* row, float* out, size_t n) = nullptr;
  // out[c * outStride + r] = row r of w . column c of x, for r < rows, c < cols.
  // Rows of w are wStride bytes apart; columns of x are xStride elements apart
  // (floats for F32/F16/BF16, ActBlocks for quantised types); n elements each.
  void (*dotTile)(const uint8_t* w, size_t wStride, size_t rows, const void* x, size_t xStride, size_t cols, size_t n,
                  float* out, size_t outStride) = nullptr;
  // When set, dotTile reads activations in a layout of its own: a matmul
  // rounds each column to ActBlocks, then calls this for the column (n
  // elements), which writes blocks [first, end) of it in that layout into the
  // room of n / 32 ActBlocks at out, and passes dotTile those with the same
  // stride.
  void (*prepareActivations)(const ActBlock* x, size_t n, size_t first, size_t end, ActBlock* out) = nullptr;
  // When set, dotTile reads weights in a layout of its own, which packRows
  // makes once per matrix from the file's rows: groups of packedRows rows, each
  // group the bytes of that many rows, so that a row that starts a group
  // starts where it did in the file (the last group is padded: a copy of rows
  // rows takes packedBytes(rows, wStride)). packRows writes rows [0, rows)
  // from w to out; dotTile is then given w at a group's start. Row decoding
  // (dequantizeRow) still reads the file's layout.
  size_t packedRows = 0;
  void (*packRows)(const uint8_t* w, size_t wStride, size_t rows, size_t n, uint8_t* out) = nullptr;

  size_t packedBytes(size_t rows, size_t wStride) const {
    return (rows + packedRows - 1) / packedRows * packedRows * wStride;
  }
};

struct KernelSet {
  Isa isa;
  TypeKernels f32, f16, bf16, q4_0, q4_1, q5_0, q5_1, q8_0, q4_k, q5_k, q6_k;
  // Rounds n floats (a multiple of 32) to n / 32 ActBlocks.
  void (*quantizeActivations)(const float* x, ActBlock* out, size_t n) = nullptr;
  // One token's attention for query heads that share a KV head, whole: the
  // scores, their softmax and the weighted sum of the values.
  void (*attention)(const AttentionTask& task) = nullptr;
  // out[i] = e^x[i] (out may be x), to within a few ulp of std::exp where the
  // result is a normal float; 0 below that range, +inf above it.
  void (*exp)(const float* x, float* out, size_t n) = nullptr;
  // gate[i] = silu(gate[i]) * up[i]: the feed-forward's gated activation.
  void (*swiglu)(float* gate, const float* up, size_t n) = nullptr;

  const TypeKernels& forType(gguf::TensorType type) const;
};

// Whether this CPU runs the AVX2+FMA+F16C kernels, and the AVX-512 ones
// (F, BW, VL, VNNI, with the OS saving opmask and ZMM state; AVX2 as well).
bool cpuHasAvx2();
bool cpuHasAvx512();
// The set asked for, or the best below it this CPU runs (Avx512 falls back to
// Avx2, Avx2 to Scalar); bestKernels is the best this CPU runs.
const KernelSet& kernelSet(Isa isa);
const KernelSet& bestKernels();

// Half and bfloat16 conversions used everywhere outside the kernels.
float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);
inline float bf16ToFloat(uint16_t h) {
  uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  __builtin_memcpy(&f, &bits, 4);
  return f;
}

}  // namespace engine::kernels
