#include "engine/sampling/sampler.hpp"

#include <algorithm>
#include <cmath>

namespace engine::sampling {

// The maximum first, in lanes that the compiler keeps in vector registers,
// then its first index: one compare-and-branch chain over the whole
// vocabulary was a few percent of a batched decode step. A NaN is never the
// maximum, except at index 0, where it has always stood (nothing compares
// above it).
int32_t greedy(std::span<const float> logits) {
  if (logits.empty() || std::isnan(logits[0])) return 0;
  constexpr size_t kLanes = 16;
  float lane[kLanes];
  std::fill(lane, lane + kLanes, logits[0]);
  size_t i = 0;
  for (; i + kLanes <= logits.size(); i += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) lane[k] = logits[i + k] > lane[k] ? logits[i + k] : lane[k];
  }
  float best = lane[0];
  for (size_t k = 1; k < kLanes; ++k) best = lane[k] > best ? lane[k] : best;
  for (; i < logits.size(); ++i) best = logits[i] > best ? logits[i] : best;
  return static_cast<int32_t>(std::find(logits.begin(), logits.end(), best) - logits.begin());
}

Sampler::Sampler(const SamplerOptions& options) : options_(options), rng_(options.seed) {}

// Dropping 11 of 64 random bits leaves 53, which a double holds exactly, so the result lies in [0,
// 1).
double Sampler::uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

int32_t Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) return 0;
  // Written as a negation so that a NaN temperature also ends up greedy.
  if (!(options_.temperature > 0) || options_.topK == 1) return greedy(logits);
  candidates_.clear();
  for (size_t i = 0; i < logits.size(); ++i) {
    if (!std::isnan(logits[i])) candidates_.emplace_back(logits[i], static_cast<int32_t>(i));
  }
  if (candidates_.empty()) return greedy(logits);
  // Highest first, lower id first among equals: the order does not depend on
  // the sort's stability, so a seed picks the same token everywhere.
  auto higher = [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); };
  size_t keep = candidates_.size();
  if (options_.topK > 0 && options_.topK < keep) {
    keep = options_.topK;
    std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(keep), candidates_.end(), higher);
  } else {
    std::sort(candidates_.begin(), candidates_.end(), higher);
  }
  candidates_.resize(keep);
  const double top = candidates_.front().first;
  std::vector<double> probs(keep);
  double sum = 0;
  for (size_t i = 0; i < keep; ++i) {
    // Subtracting the top logit makes the largest weight 1: logits 1000 and 999 at temperature 1
    // give 1 and 0.37, where exp(1000) would overflow.
    probs[i] = std::exp((candidates_[i].first - top) / options_.temperature);
    sum += probs[i];
  }
  if (options_.topP < 1.0f) {
    double cum = 0;
    size_t n = 0;
    while (n < keep) {
      cum += probs[n] / sum;
      ++n;
      // The token that crosses topP is kept, so at least one remains.
      if (cum >= options_.topP) break;
    }
    keep = n;
    sum = 0;
    for (size_t i = 0; i < keep; ++i) sum += probs[i];
  }
  const double r = uniform() * sum;
  double acc = 0;
  for (size_t i = 0; i < keep; ++i) {
    acc += probs[i];
    if (r < acc) return candidates_[i].second;
  }
  // Reached when rounding leaves the running sum no greater than r.
  return candidates_[keep - 1].second;
}

}  // namespace engine::sampling
