#pragma once
// Picking the next token from logits: greedy, or temperature with top-k and
// top-p from a seeded generator, so that a seed reproduces a reply.

#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace engine::sampling {

// The index of the largest logit; the lowest index among equals.
int32_t greedy(std::span<const float> logits);

struct SamplerOptions {
  float temperature = 1.0f;  // <= 0 means greedy
  uint32_t topK = 0;         // 0 keeps every token
  float topP = 1.0f;         // smallest set whose probability reaches topP
  uint64_t seed = 0;
};

class Sampler {
 public:
  explicit Sampler(const SamplerOptions& options);
  int32_t sample(std::span<const float> logits);

 private:
  double uniform();  // [0, 1), the same sequence on every platform

  SamplerOptions options_;
  std::mt19937_64 rng_;
  std::vector<std::pair<float, int32_t>> candidates_;
};

}  // namespace engine::sampling
