/*
 * Reads a model's dimensions from the GGUF metadata and refuses those the computation cannot work
 * with. The architecture name is read first, because it is also the prefix of the other keys. The
 * checks run in an order where each divisor is known to be non-zero before it is used. Model::load
 * calls this before it looks at any tensor.
 */
#include "engine/transformer/hparams.hpp"

#include <string>

namespace engine::transformer {

std::string_view architectureName(Architecture a) {
  switch (a) {
    case Architecture::Llama: return "llama";
    case Architecture::Qwen2: return "qwen2";
    case Architecture::Qwen3: return "qwen3";
  }
  return "?";
}

RopeLayout ropeLayout(Architecture a) {
  // Decides which elements of a head are rotated together. In a head of 8, pair 1 is elements 2
  // and 3 when interleaved, and 1 and 5 when split into halves.
  return a == Architecture::Llama ? RopeLayout::InterleavedPairs : RopeLayout::SplitHalves;
}

Result<HParams> readHParams(const gguf::File& file) {
  auto name = file.requireString("general.architecture");
  if (!name) return std::move(name).error();
  HParams hp{};
  if (*name == "llama") {
    hp.arch = Architecture::Llama;
  } else if (*name == "qwen2") {
    hp.arch = Architecture::Qwen2;
  } else if (*name == "qwen3") {
    hp.arch = Architecture::Qwen3;
  } else {
    return makeError(ErrorCode::UnsupportedArchitecture, "unsupported architecture '" + std::string(*name) + "'");
  }
  const std::string p(*name);
  struct Field {
    const char* key;
    uint32_t* out;
  };
  for (auto [key, out] : {Field{".block_count", &hp.layers}, Field{".embedding_length", &hp.hidden},
                          Field{".attention.head_count", &hp.heads}, Field{".attention.head_count_kv", &hp.kvHeads},
                          Field{".feed_forward_length", &hp.ffn}, Field{".context_length", &hp.context}}) {
    auto v = file.requireU32(p + key);
    if (!v) return std::move(v).error();
    // Zero must be refused here because the head counts are divisors below.
    if (*v == 0 || *v > (1u << 24)) return makeError(ErrorCode::BadMetadata, p + key + " " + std::to_string(*v) + " is out of range");
    *out = *v;
  }
  auto eps = file.requireF32(p + ".attention.layer_norm_rms_epsilon");
  if (!eps) return std::move(eps).error();
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(*eps > 0 && *eps < 1)) return makeError(ErrorCode::BadMetadata, p + ".attention.layer_norm_rms_epsilon is out of range");
  hp.epsilon = *eps;
  auto base = file.optionalF32(p + ".rope.freq_base");
  if (!base) return std::move(base).error();
  hp.ropeBase = base->value_or(10000.0f);
  if (!(hp.ropeBase > 1)) return makeError(ErrorCode::BadMetadata, p + ".rope.freq_base is out of range");
  auto keyLength = file.optionalU32(p + ".attention.key_length");
  if (!keyLength) return std::move(keyLength).error();
  auto valueLength = file.optionalU32(p + ".attention.value_length");
  if (!valueLength) return std::move(valueLength).error();
  // Each KV head serves an equal group of query heads: 32 heads over 8 KV heads make groups of 4.
  if (hp.heads % hp.kvHeads != 0) {
    return makeError(ErrorCode::BadShape, std::to_string(hp.heads) + " heads do not divide into " +
                                              std::to_string(hp.kvHeads) + " KV heads");
  }
  // Without an explicit length the embedding is shared out evenly: 4096 over 32 heads gives 128.
  hp.headDim = keyLength->value_or(hp.hidden / hp.heads);
  if (valueLength->value_or(hp.headDim) != hp.headDim) {
    return makeError(ErrorCode::BadShape, "key and value lengths differ");
  }
  // The rotary step turns elements in pairs, so an odd size would leave one over.
  if (hp.headDim == 0 || hp.headDim % 2 != 0 || hp.headDim > 1024) {
    return makeError(ErrorCode::BadShape, "head dimension " + std::to_string(hp.headDim) + " is not a small even number");
  }
  // Matters only when the head size was derived above, where the division would have dropped a
  // remainder; with an explicit length, heads times head size may differ from the embedding
  // length.
  if (!keyLength->has_value() && hp.hidden % hp.heads != 0) {
    return makeError(ErrorCode::BadShape, "embedding length does not divide into the heads");
  }
  return hp;
}

}  // namespace engine::transformer
