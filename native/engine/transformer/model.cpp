#include "engine/transformer/model.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace engine::transformer {
namespace {

using gguf::TensorInfo;
using gguf::TensorType;

std::string shapeText(const std::vector<uint64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

Error badShape(const TensorInfo& t, const std::vector<uint64_t>& want) {
  return makeError(ErrorCode::BadShape, "tensor " + std::string(t.name) + " has shape " + shapeText(t.dims) +
                                            ", expected " + shapeText(want));
}

void rmsNorm(const float* x, const float* w, size_t n, float eps, float* out) {
  // Eight sums side by side: with one, each addition waits for the last.
  double part[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) part[j] += static_cast<double>(x[i + j]) * x[i + j];
  }
  for (; i < n; ++i) part[0] += static_cast<double>(x[i]) * x[i];
  double ss = 0;
  for (double p : part) ss += p;
  const float scale = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
  for (size_t k = 0; k < n; ++k) out[k] = x[k] * scale * w[k];
}

// Packed rows are allocated as the scratch vectors are (failure throws there
// as it does for them); those of 2 MB or more on 2 MB boundaries, so that they
// can be mapped with huge pages: the file's pages they replace are mapped so
// where the page cache holds them so, and decode, which streams every weight
// once per token, measured slower by the TLB misses without.
constexpr size_t kHugePage = size_t{2} << 20;
struct AlignedDelete {
  std::align_val_t align{64};
  void operator()(uint8_t* p) const { ::operator delete[](p, align); }
};

}  // namespace

struct PackedRows {
  std::once_flag once;
  std::unique_ptr<uint8_t[], AlignedDelete> bytes;
};

struct Model::Scratch {
  size_t tokens = 0;
  std::vector<float> x, xn, tmp, q, k, v, att, gate, up, ropeCos, ropeSin, logits;
  std::vector<kernels::ActBlock> act, prepared;  // prepared: act in a kernel's own layout
  std::vector<std::vector<float>> scores;  // per worker
  std::vector<uint32_t> item, pos;

  void reserve(const HParams& hp, size_t t) {
    if (t <= tokens) return;
    tokens = t;
    const size_t qDim = size_t{hp.heads} * hp.headDim, kvDim = size_t{hp.kvHeads} * hp.headDim;
    x.resize(t * hp.hidden);
    xn.resize(t * hp.hidden);
    tmp.resize(t * hp.hidden);
    q.resize(t * qDim);
    att.resize(t * qDim);
    k.resize(t * kvDim);
    v.resize(t * kvDim);
    gate.resize(t * hp.ffn);
    up.resize(t * hp.ffn);
    ropeCos.resize(t * hp.headDim / 2);
    ropeSin.resize(t * hp.headDim / 2);
    act.resize(t * std::max({size_t{hp.hidden}, qDim, size_t{hp.ffn}}) / 32 + 1);
    prepared.resize(act.size());
    item.resize(t);
    pos.resize(t);
  }

  static size_t bytesFor(const HParams& hp, size_t t) {
    const size_t qDim = size_t{hp.heads} * hp.headDim, kvDim = size_t{hp.kvHeads} * hp.headDim;
    const size_t floats = t * (3 * size_t{hp.hidden} + 2 * qDim + 2 * kvDim + 2 * size_t{hp.ffn} + hp.headDim);
    return floats * sizeof(float) + 2 * t * std::max({size_t{hp.hidden}, qDim, size_t{hp.ffn}}) / 32 * sizeof(kernels::ActBlock);
  }
};

Model::Model(std::shared_ptr<const gguf::File> file, const HParams& hp, const ModelOptions& options)
    : file_(std::move(file)), hp_(hp), options_(options), kernels_(&kernels::kernelSet(options.isa)),
      pool_(options.threads), scratch_(std::make_unique<Scratch>()) {}

// Defined here because destroying the unique_ptr needs the complete Scratch, which only this file
// has.
Model::~Model() = default;

Result<std::unique_ptr<Model>> Model::load(std::shared_ptr<const gguf::File> file, const ModelOptions& options) {
  auto hp = readHParams(*file);
  if (!hp) return std::move(hp).error();
  // Checked before the constructor, which sets up the thread pool from this count.
  if (options.threads == 0 || options.threads > 256) return makeError(ErrorCode::BadArgument, "thread count out of range");
  if (options.maxBatch == 0) return makeError(ErrorCode::BadArgument, "batch size must be positive");
  std::unique_ptr<Model> m(new Model(std::move(file), *hp, options));
  // If binding fails the model is destroyed on return, so callers never receive one that is partly
  // bound.
  if (auto r = m->bind(); !r) return std::move(r).error();
  return m;
}

Result<void> Model::bind() {
  const auto& f = *file_;
  auto matrix = [&](const std::string& name, uint64_t cols, uint64_t rows, bool required,
                    Matrix& out) -> Result<void> {
    const TensorInfo* t = f.tensor(name);
    if (!t) {
      if (!required) return {};
      return makeError(ErrorCode::MissingKey, "missing tensor " + name);
    }
    if (t->dims.size() != 2 || t->dims[0] != cols || (rows != 0 && t->dims[1] != rows)) {
      // The expected shape names the file's row count only where it has one.
      const uint64_t shownRows = rows != 0 || t->dims.size() < 2 ? rows : t->dims[1];
      return badShape(*t, {cols, shownRows});
    }
    if (gguf::typeTraits(t->type).quantized && cols % 32 != 0) return badShape(*t, {cols, rows});
    out = Matrix{t->data, t->type, t->dims[1], t->dims[0], t->rowBytes(), nullptr};
    if (kernels_->forType(t->type).packRows) out.packed = std::make_shared<PackedRows>();
    return {};
  };
  auto vector = [&](const std::string& name, uint64_t n, bool required, std::vector<float>& out) -> Result<void> {
    const TensorInfo* t = f.tensor(name);
    if (!t) {
      if (!required) return {};
      return makeError(ErrorCode::MissingKey, "missing tensor " + name);
    }
    if (t->elements != n || t->dims.size() > 2 || (t->dims.size() == 2 && t->dims[1] != 1)) return badShape(*t, {n});
    out.resize(n);
    kernels_->forType(t->type).dequantizeRow(t->data, out.data(), n);
    return {};
  };

  const uint64_t hidden = hp_.hidden, hd = hp_.headDim;
  const uint64_t qDim = hp_.heads * hd, kvDim = hp_.kvHeads * hd;
  if (auto r = matrix("token_embd.weight", hidden, 0, true, embedding_); !r) return r;
  vocab_ = static_cast<uint32_t>(std::min<size_t>(embedding_.rows, UINT32_MAX));
  if (const auto* tokens = f.find("tokenizer.ggml.tokens"); tokens && tokens->size() != embedding_.rows) {
    return makeError(ErrorCode::BadShape, "the vocabulary has " + std::to_string(tokens->size()) +
                                              " tokens but token_embd.weight has " + std::to_string(embedding_.rows) + " rows");
  }
  output_ = embedding_;  // tied unless the file has its own output matrix
  if (auto r = matrix("output.weight", hidden, vocab_, false, output_); !r) return r;
  if (auto r = vector("output_norm.weight", hidden, true, outputNorm_); !r) return r;
  if (auto r = vector("rope_freqs.weight", hd / 2, false, ropeFreqs_); !r) return r;
  for (float v : ropeFreqs_) {
    if (!(v > 0) || !std::isfinite(v)) return makeError(ErrorCode::BadMetadata, "rope_freqs.weight holds a non-positive factor");
  }

  // Grown layer by layer: a block count beyond the file's tensors fails at the
  // first missing one instead of allocating for all of them.
  for (uint32_t i = 0; i < hp_.layers; ++i) {
    auto& L = layers_.emplace_back();
    const std::string p = "blk." + std::to_string(i) + ".";
    const bool biases = hp_.arch == Architecture::Qwen2, headNorms = hp_.arch == Architecture::Qwen3;
    for (auto r : {vector(p + "attn_norm.weight", hidden, true, L.attnNorm),
                   vector(p + "ffn_norm.weight", hidden, true, L.ffnNorm),
                   matrix(p + "attn_q.weight", hidden, qDim, true, L.q),
                   matrix(p + "attn_k.weight", hidden, kvDim, true, L.k),
                   matrix(p + "attn_v.weight", hidden, kvDim, true, L.v),
                   matrix(p + "attn_output.weight", qDim, hidden, true, L.o),
                   matrix(p + "ffn_gate.weight", hidden, hp_.ffn, true, L.gate),
                   matrix(p + "ffn_up.weight", hidden, hp_.ffn, true, L.up),
                   matrix(p + "ffn_down.weight", hp_.ffn, hidden, true, L.down),
                   vector(p + "attn_q.bias", qDim, biases, L.qBias),
                   vector(p + "attn_k.bias", kvDim, biases, L.kBias),
                   vector(p + "attn_v.bias", kvDim, biases, L.vBias),
                   vector(p + "attn_q_norm.weight", hd, headNorms, L.qNorm),
                   vector(p + "attn_k_norm.weight", hd, headNorms, L.kNorm)}) {
      if (!r) return r;
    }
  }
  return {};
}

// The scratch figure assumes the largest batch allowed. The last figure is for one position: a key
// row and a value row in each layer.
MemoryReport Model::memory() const {
  size_t weights = 0;
  for (const auto& t : file_->tensors()) weights += t.bytes;
  return {weights, Scratch::bytesFor(hp_, options_.maxBatch),
          size_t{2} * hp_.layers * hp_.kvHeads * hp_.headDim * sizeof(float)};
}

// A decode step passes once over each layer matrix and the output matrix but reads a single
// embedding row. With tied output the embedding matrix is counted in full as the output. Norms and
// biases are left out.
size_t Model::decodeBytesPerToken() const {
  size_t bytes = output_.bytes() + embedding_.rowBytes;
  for (const auto& L : layers_) {
    for (const Matrix* m : {&L.q, &L.k, &L.v, &L.o, &L.gate, &L.up, &L.down}) bytes += m->bytes();
  }
  return bytes;
}

KvCache Model::newCache(uint32_t capacity) const { return KvCache(hp_.layers, hp_.kvHeads, hp_.headDim, capacity); }

bool Model::oneRounding(std::span<const Product> products) const {
  const Matrix& first = *products.front().w;
  const auto prepare = kernels_->forType(first.type).prepareActivations;
  const bool quantized = gguf::typeTraits(first.type).quantized;
  for (const Product& p : products) {
    if (p.w->cols != first.cols || gguf::typeTraits(p.w->type).quantized != quantized ||
        kernels_->forType(p.w->type).prepareActivations != prepare) {
      return false;
    }
  }
  return true;
}

void Model::roundBlocks(const Matrix& w, const float* x, size_t c, size_t first, size_t end) {
  if (!gguf::typeTraits(w.type).quantized || first >= end) return;
  const size_t blocks = w.cols / 32;
  kernels::ActBlock* act = scratch_->act.data() + c * blocks;
  kernels_->quantizeActivations(x + 32 * first, act + first, 32 * (end - first));
  if (const auto prepare = kernels_->forType(w.type).prepareActivations) {
    prepare(act, w.cols, first, end, scratch_->prepared.data() + c * blocks);
  }
}

void Model::roundColumn(const Matrix& w, const float* x, size_t c) { roundBlocks(w, x, c, 0, w.cols / 32); }

void Model::matmul(std::span<const Product> products, const float* x, size_t cols) {
  if (!oneRounding(products)) {
    // Inputs of different lengths or layouts: one product at a time.
    for (const Product& q : products) matmul(std::span(&q, 1), x, cols);
    return;
  }
  const Matrix& first = *products.front().w;
  if (gguf::typeTraits(first.type).quantized) {
    pool_.parallelFor(cols, [&](size_t c, unsigned) { roundColumn(first, x + c * first.cols, c); });
  }
  multiplyRounded(products, x, cols);
}

// Rows are split into one chunk per thread, which the threads claim in turn:
// the tile keeps a block of rows in cache while every column passes over it
// and asks for the rows ahead, and each chunk's start waits on memory. Four
// chunks per thread measured 6% fewer tokens/s than one at 1 and at 16
// sequences. Products of one input share one rounding of it and one loop over
// all their chunks.
void Model::multiplyRounded(std::span<const Product> products, const float* x, size_t cols) {
  const Matrix& first = *products.front().w;
  const void* in = x;
  size_t xStride = first.cols;
  if (gguf::typeTraits(first.type).quantized) {
    in = kernels_->forType(first.type).prepareActivations ? scratch_->prepared.data() : scratch_->act.data();
    xStride = first.cols / 32;
  }
  const size_t threads = pool_.size();
  size_t rows = 0, granule = 8;  // packed rows split only where their groups start
  for (const Product& p : products) {
    rows += p.w->rows;
    packOnce(*p.w);  // here, not in the tasks: packing runs over the pool itself
    granule = std::max(granule, kernels_->forType(p.w->type).packedRows);
  }
  size_t chunk = std::max<size_t>(8, (rows + threads - 1) / threads);
  chunk = (chunk + granule - 1) / granule * granule;
  size_t tasks = 0;
  for (const Product& p : products) tasks += (p.w->rows + chunk - 1) / chunk;
  pool_.parallelFor(tasks, [&](size_t t, unsigned) {
    size_t k = 0;
    for (size_t inK; t >= (inK = (products[k].w->rows + chunk - 1) / chunk); ++k) t -= inK;
    const Matrix& w = *products[k].w;
    const size_t r0 = t * chunk;
    const size_t n = std::min(chunk, w.rows - r0);
    const uint8_t* base = w.packed ? w.packed->bytes.get() : w.data;
    kernels_->forType(w.type).dotTile(base + r0 * w.rowBytes, w.rowBytes, n, in, xStride, cols, w.cols,
                                      products[k].out + r0, w.rows);
  });
}

// Packed at the first product rather than at load: loading reads no weight
// page, and a matrix is read and copied in one pass over the pool.
void Model::packOnce(const Matrix& w) {
  if (!w.packed) return;
  std::call_once(w.packed->once, [&] {
    const auto& tk = kernels_->forType(w.type);
    const size_t bytes = tk.packedBytes(w.rows, w.rowBytes);
    const bool huge = bytes >= kHugePage;
    const std::align_val_t align{huge ? kHugePage : 64};
    w.packed->bytes = std::unique_ptr<uint8_t[], AlignedDelete>(static_cast<uint8_t*>(::operator new[](bytes, align)),
                                                                AlignedDelete{align});
    uint8_t* out = w.packed->bytes.get();
    if (huge) ::madvise(out, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
    const size_t groups = (w.rows + tk.packedRows - 1) / tk.packedRows;
    const size_t perTask = (groups + pool_.size() - 1) / pool_.size();
    pool_.parallelFor(pool_.size(), [&](size_t t, unsigned) {
      const size_t g0 = std::min(groups, t * perTask), g1 = std::min(groups, g0 + perTask);
      if (g0 >= g1) return;
      const size_t r0 = g0 * tk.packedRows, r1 = std::min(w.rows, g1 * tk.packedRows);
      tk.packRows(w.data + r0 * w.rowBytes, w.rowBytes, r1 - r0, w.cols, out + r0 * w.rowBytes);
    });
    file_->dropPages(w.data, w.bytes());
  });
}

void Model::matmul(const Matrix& w, const float* x, size_t cols, float* out) {
  const Product p{&w, out};
  matmul(std::span(&p, 1), x, cols);
}

Result<void> Model::forward(std::span<const BatchItem> batch) {
  size_t total = 0;
  uint32_t longest = 0;
  const uint32_t kvDim = hp_.kvHeads * hp_.headDim;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& it = batch[i];
    if (!it.cache || it.cache->layers_ != hp_.layers || it.cache->kvHeads_ != hp_.kvHeads || it.cache->headDim_ != hp_.headDim) {
      return makeError(ErrorCode::BadArgument, "a cache made for another model");
    }
    for (size_t j = 0; j < i; ++j) {
      if (batch[j].cache == it.cache) return makeError(ErrorCode::BadArgument, "a sequence appears twice in one batch");
    }
    if (it.tokens.size() > it.cache->capacity() - it.cache->length()) {
      return makeError(ErrorCode::ContextFull, "the sequence exceeds its context of " + std::to_string(it.cache->capacity()));
    }
    for (int32_t tok : it.tokens) {
      if (tok < 0 || static_cast<uint32_t>(tok) >= vocab_) {
        return makeError(ErrorCode::BadArgument, "token id " + std::to_string(tok) + " is outside the vocabulary of " +
                                                     std::to_string(vocab_));
      }
    }
    total += it.tokens.size();
    longest = std::max(longest, it.cache->length() + static_cast<uint32_t>(it.tokens.size()));
  }
  if (total == 0) return {};
  if (total > options_.maxBatch) return makeError(ErrorCode::BadArgument, "batch larger than " + std::to_string(options_.maxBatch));

  auto& S = *scratch_;
  S.reserve(hp_, total);
  S.scores.resize(pool_.size());
  for (auto& s : S.scores) s.resize(std::max<size_t>(s.size(), size_t{longest} * hp_.heads / hp_.kvHeads));

  const size_t H = hp_.hidden, hd = hp_.headDim, half = hd / 2;
  const size_t heads = hp_.heads, qDim = heads * hd, ffn = hp_.ffn;
  const size_t group = hp_.heads / hp_.kvHeads;
  const size_t parts = std::min(group, (4 * size_t{pool_.size()} + total * hp_.kvHeads - 1) / (total * hp_.kvHeads));
  const size_t perPart = (group + parts - 1) / parts;

  // Embeddings, and each token's sequence and position.
  {
    size_t t = 0;
    const auto& embed = kernels_->forType(embedding_.type);
    for (uint32_t i = 0; i < batch.size(); ++i) {
      for (size_t j = 0; j < batch[i].tokens.size(); ++j, ++t) {
        S.item[t] = i;
        S.pos[t] = batch[i].cache->length() + static_cast<uint32_t>(j);
        embed.dequantizeRow(embedding_.data + static_cast<size_t>(batch[i].tokens[j]) * embedding_.rowBytes,
                            S.x.data() + t * H, H);
      }
    }
  }
  // Rotary angles per token and pair, shared by every layer.
  for (size_t t = 0; t < total; ++t) {
    for (size_t i = 0; i < half; ++i) {
      double freq = std::pow(static_cast<double>(hp_.ropeBase), -2.0 * static_cast<double>(i) / static_cast<double>(hd));
      if (!ropeFreqs_.empty()) freq /= ropeFreqs_[i];
      const double angle = S.pos[t] * freq;
      S.ropeCos[t * half + i] = static_cast<float>(std::cos(angle));
      S.ropeSin[t * half + i] = static_cast<float>(std::sin(angle));
    }
  }
  const RopeLayout layout = ropeLayout(hp_.arch);
  auto rotate = [&](float* v, size_t t) {
    const float* c = &S.ropeCos[t * half];
    const float* s = &S.ropeSin[t * half];
    for (size_t i = 0; i < half; ++i) {
      const size_t a = layout == RopeLayout::InterleavedPairs ? 2 * i : i;
      const size_t b = layout == RopeLayout::InterleavedPairs ? 2 * i + 1 : i + half;
      const float x0 = v[a], x1 = v[b];
      v[a] = x0 * c[i] - x1 * s[i];
      v[b] = x0 * s[i] + x1 * c[i];
    }
  };
  const float attnScale = 1.0f / std::sqrt(static_cast<float>(hd));

  // The per-token steps run in parallel too: in a long prefill they are
  // otherwise the serial part that keeps threads from scaling.
  auto forTokens = [&](const auto& fn) { pool_.parallelFor(total, [&](size_t t, unsigned) { fn(t); }); };

  // The per-token step that writes a matmul's input also rounds it for the
  // products, where they share one rounding: a loop less per product.
  // Whether they do is decided once per layer, not per token.
  struct Planned {
    std::span<const Product> products;
    bool shared;
  };
  auto plan = [&](std::span<const Product> products) { return Planned{products, oneRounding(products)}; };
  auto roundFor = [&](const Planned& p, const float* x, size_t t) {
    if (p.shared) roundColumn(*p.products.front().w, x, t);
  };
  auto multiply = [&](const Planned& p, const float* x) {
    if (p.shared) {
      multiplyRounded(p.products, x, total);
    } else {
      matmul(p.products, x, total);
    }
  };

  // In a decode step with a task per token and KV head, each task readies
  // its own heads (only it reads that token's keys), and wherever heads end
  // on a block of 32 it rounds its share of the output projection's input:
  // two loops fewer per layer.
  const bool oneTokenEach = std::all_of(batch.begin(), batch.end(), [](const BatchItem& it) { return it.tokens.size() <= 1; });
  const bool readyInAttention = parts == 1 && oneTokenEach;
  const bool roundInAttention = hd % 32 == 0;

  for (uint32_t l = 0; l < hp_.layers; ++l) {
    const auto& L = layers_[l];
    const Product qkvProducts[] = {{&L.q, S.q.data()}, {&L.k, S.k.data()}, {&L.v, S.v.data()}};
    const Planned qkv = plan(qkvProducts);
    forTokens([&](size_t t) {
      // The previous layer's feed-forward output joins the residual here.
      if (l > 0) {
        for (size_t i = t * H; i < (t + 1) * H; ++i) S.x[i] += S.tmp[i];
      }
      rmsNorm(&S.x[t * H], L.attnNorm.data(), H, hp_.epsilon, &S.xn[t * H]);
      roundFor(qkv, &S.xn[t * H], t);
    });
    multiply(qkv, S.xn.data());
    // Biases, head norms and rotation of a query head, and of a KV head
    // with its key and value written to the cache.
    auto readyQuery = [&](size_t t, size_t h) {
      float* q = &S.q[t * qDim + h * hd];
      if (!L.qBias.empty()) {
        for (size_t i = 0; i < hd; ++i) q[i] += L.qBias[h * hd + i];
      }
      if (!L.qNorm.empty()) rmsNorm(q, L.qNorm.data(), hd, hp_.epsilon, q);
      rotate(q, t);
    };
    auto readyKv = [&](size_t t, size_t h) {
      float* k = &S.k[t * kvDim + h * hd];
      float* v = &S.v[t * kvDim + h * hd];
      if (!L.kBias.empty()) {
        for (size_t i = 0; i < hd; ++i) k[i] += L.kBias[h * hd + i];
        for (size_t i = 0; i < hd; ++i) v[i] += L.vBias[h * hd + i];
      }
      if (!L.kNorm.empty()) rmsNorm(k, L.kNorm.data(), hd, hp_.epsilon, k);
      rotate(k, t);
      KvCache& cache = *batch[S.item[t]].cache;
      const auto kvh = static_cast<uint32_t>(h);
      std::memcpy(cache.key(l, kvh, S.pos[t]), k, hd * sizeof(float));
      std::memcpy(cache.value(l, kvh, S.pos[t]), v, hd * sizeof(float));
    };
    if (!readyInAttention) {
      forTokens([&](size_t t) {
        for (size_t h = 0; h < heads; ++h) readyQuery(t, h);
        for (size_t h = 0; h < hp_.kvHeads; ++h) readyKv(t, h);
      });
    }
    // Causal attention: token t sees its own sequence's positions up to its
    // own. Query heads that share a KV head go together, so that each key
    // and value row is read once for all of them; the group is split only
    // when there are too few tokens to keep the threads busy.
    pool_.parallelFor(total * hp_.kvHeads * parts, [&](size_t task, unsigned worker) {
      const size_t t = task / (hp_.kvHeads * parts), kvh = task / parts % hp_.kvHeads, part = task % parts;
      const size_t h0 = kvh * group + part * perPart, h1 = std::min((kvh + 1) * group, h0 + perPart);
      if (h0 >= h1) return;
      if (readyInAttention) {
        for (size_t h = h0; h < h1; ++h) readyQuery(t, h);
        readyKv(t, kvh);
      }
      KvCache& cache = *batch[S.item[t]].cache;
      const auto head = static_cast<uint32_t>(kvh);
      float* out = &S.att[t * qDim + h0 * hd];
      kernels_->attention({&S.q[t * qDim + h0 * hd], cache.key(l, head, 0), cache.value(l, head, 0), h1 - h0, hd, hd,
                           S.pos[t] + 1u, attnScale, S.scores[worker].data(), out});
      if (roundInAttention) roundBlocks(L.o, &S.att[t * qDim], t, h0 * hd / 32, h1 * hd / 32);
    });
    if (roundInAttention) {
      const Product o{&L.o, S.tmp.data()};
      multiplyRounded(std::span(&o, 1), S.att.data(), total);
    } else {
      matmul(L.o, S.att.data(), total, S.tmp.data());
    }
    const Product gateUpProducts[] = {{&L.gate, S.gate.data()}, {&L.up, S.up.data()}};
    const Planned gateUp = plan(gateUpProducts);
    forTokens([&](size_t t) {
      for (size_t i = t * H; i < (t + 1) * H; ++i) S.x[i] += S.tmp[i];
      rmsNorm(&S.x[t * H], L.ffnNorm.data(), H, hp_.epsilon, &S.xn[t * H]);
      roundFor(gateUp, &S.xn[t * H], t);
    });
    multiply(gateUp, S.xn.data());
    const Product downProduct[] = {{&L.down, S.tmp.data()}};
    const Planned down = plan(downProduct);
    forTokens([&](size_t t) {
      kernels_->swiglu(&S.gate[t * ffn], &S.up[t * ffn], ffn);
      roundFor(down, &S.gate[t * ffn], t);
    });
    multiply(down, S.gate.data());
  }
  for (const auto& it : batch) it.cache->length_ += static_cast<uint32_t>(it.tokens.size());

  // Logits only where asked: the final norm and the output matrix over those tokens.
  std::vector<size_t> wanted;
  {
    size_t t = 0;
    for (const auto& it : batch) {
      const size_t n = it.tokens.size();
      if (it.logits && n > 0) {
        for (size_t j = it.allLogits ? 0 : n - 1; j < n; ++j) wanted.push_back(t + j);
      }
      t += n;
    }
  }
  if (wanted.empty()) return {};
  // The last layer's feed-forward output joins the residual only where logits are wanted.
  for (size_t j = 0; j < wanted.size(); ++j) {
    float* x = &S.x[wanted[j] * H];
    const float* add = &S.tmp[wanted[j] * H];
    for (size_t i = 0; i < H; ++i) x[i] += add[i];
    rmsNorm(x, outputNorm_.data(), H, hp_.epsilon, &S.xn[j * H]);
  }
  S.logits.resize(wanted.size() * vocab_);
  matmul(output_, S.xn.data(), wanted.size(), S.logits.data());
  // Copied out in parallel: sixteen sequences' rows are about 10 MB.
  struct Copy {
    float* to;
    size_t from, rows;
  };
  std::vector<Copy> copies;
  size_t j = 0;
  for (const auto& it : batch) {
    if (!it.logits || it.tokens.empty()) continue;  // an empty item has no last token
    const size_t n = it.allLogits ? it.tokens.size() : 1;
    copies.push_back({it.logits, j, n});
    j += n;
  }
  pool_.parallelFor(copies.size(), [&](size_t i, unsigned) {
    std::memcpy(copies[i].to, &S.logits[copies[i].from * vocab_], copies[i].rows * vocab_ * sizeof(float));
  });
  return {};
}

}  // namespace engine::transformer
