#pragma once
// The hyper-parameters of a decoder-only model, read from GGUF metadata.

#include <cstdint>
#include <string_view>

#include "engine/error.hpp"
#include "engine/gguf/file.hpp"

namespace engine::transformer {

enum class Architecture { Llama, Qwen2, Qwen3 };

// The rotary layout of each architecture as GGUF files store its weights:
// llama rotates interleaved pairs (x[2i], x[2i+1]); qwen2 and qwen3 rotate
// split halves (x[i], x[i + d/2]). Pair i turns by pos * base^(-2i/d),
// divided by rope_freqs[i] where the file carries that tensor.
enum class RopeLayout { InterleavedPairs, SplitHalves };

std::string_view architectureName(Architecture a);
RopeLayout ropeLayout(Architecture a);

struct HParams {
  Architecture arch;
  uint32_t layers;
  uint32_t hidden;
  uint32_t heads;
  uint32_t kvHeads;
  uint32_t headDim;
  uint32_t ffn;
  uint32_t context;  // the length the model was trained for
  float ropeBase;
  float epsilon;
};

Result<HParams> readHParams(const gguf::File& file);

}  // namespace engine::transformer
