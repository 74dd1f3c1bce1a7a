#pragma once
// A llama/qwen2/qwen3 model over a mapped GGUF file: weights checked against
// the hyper-parameters at load, and the forward pass.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/gguf/file.hpp"
#include "engine/kernels/kernels.hpp"
#include "engine/runtime/thread_pool.hpp"
#include "engine/transformer/hparams.hpp"
#include "engine/transformer/kv_cache.hpp"

namespace engine::transformer {

// A copy of a matrix's rows in its kernels' own layout, made at its first
// product (see kernels::TypeKernels::packRows).
struct PackedRows;

struct Matrix {  // y = W x, W of rows x cols, rows stored contiguously
  const uint8_t* data = nullptr;
  gguf::TensorType type = gguf::TensorType::F32;
  size_t rows = 0, cols = 0, rowBytes = 0;
  // Set where the kernels multiply this type in a layout of their own; rows
  // are still read (embedding lookups) from data.
  std::shared_ptr<PackedRows> packed;
  size_t bytes() const { return rows * rowBytes; }
};

struct LayerWeights {
  std::vector<float> attnNorm, ffnNorm, qBias, kBias, vBias, qNorm, kNorm;
  Matrix q, k, v, o, gate, up, down;
};

struct ModelOptions {
  unsigned threads = 1;
  uint32_t maxBatch = 512;  // tokens per forward pass; longer prompts go in pieces
  kernels::Isa isa = kernels::Isa::Avx512;  // falls back to the best set below it the CPU runs
};

// One sequence's share of a forward pass: its cache, the tokens that follow
// what the cache holds, and where its logits go.
struct BatchItem {
  KvCache* cache;
  std::span<const int32_t> tokens;
  // Logits of the last token (vocab floats), or of every token with allLogits
  // (tokens.size() * vocab floats); nullptr for none.
  float* logits = nullptr;
  bool allLogits = false;
};

struct MemoryReport {
  size_t weightBytes;   // mapped, or for packed types a copy whose mapped pages are dropped
  size_t scratchBytes;  // activations of the largest batch
  size_t kvBytesPerPosition;
};

class Model {
 public:
  static Result<std::unique_ptr<Model>> load(std::shared_ptr<const gguf::File> file, const ModelOptions& options);
  ~Model();

  const HParams& hparams() const { return hp_; }
  uint32_t vocabSize() const { return vocab_; }
  const gguf::File& file() const { return *file_; }
  MemoryReport memory() const;
  // Bytes of weights one decode step reads (every matrix, one embedding row).
  size_t decodeBytesPerToken() const;
  const kernels::KernelSet& kernelSet() const { return *kernels_; }
  runtime::ThreadPool& pool() { return pool_; }

  KvCache newCache(uint32_t capacity) const;

  // Runs the tokens of every item through the model, appending to the caches.
  // All tokens of all items together are at most maxBatch; each cache appears
  // once. A refused pass changes no cache.
  Result<void> forward(std::span<const BatchItem> batch);

 private:
  struct Scratch;
  Model(std::shared_ptr<const gguf::File> file, const HParams& hp, const ModelOptions& options);
  Result<void> bind();
  // out = w x for each product, all of the same input x (cols columns).
  struct Product {
    const Matrix* w;
    float* out;
  };
  void matmul(std::span<const Product> products, const float* x, size_t cols);
  void matmul(const Matrix& w, const float* x, size_t cols, float* out);
  // The parts of matmul: whether one rounding of the input serves every
  // product; column c's rounding for a matrix like w (nothing for float
  // weights); and the products of the input rounded so.
  bool oneRounding(std::span<const Product> products) const;
  void roundColumn(const Matrix& w, const float* x, size_t c);
  // Blocks [first, end) of that rounding alone (x is the column's start).
  void roundBlocks(const Matrix& w, const float* x, size_t c, size_t first, size_t end);
  void multiplyRounded(std::span<const Product> products, const float* x, size_t cols);
  // Where the kernels pack w's type, makes w's packed copy on the first call
  // (over the pool, once) and drops the file's pages of it.
  void packOnce(const Matrix& w);

  std::shared_ptr<const gguf::File> file_;
  HParams hp_;
  ModelOptions options_;
  const kernels::KernelSet* kernels_;
  runtime::ThreadPool pool_;
  uint32_t vocab_ = 0;
  Matrix embedding_, output_;
  std::vector<float> outputNorm_, ropeFreqs_;
  std::vector<LayerWeights> layers_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace engine::transformer
