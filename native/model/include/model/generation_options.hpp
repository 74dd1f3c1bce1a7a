#pragma once

#include <cstdint>
#include <optional>

namespace model {

// Options of one generation. Sampling is always the platform's default; there
// is no sampling mode to choose.
struct GenerationOptions {
  std::optional<double> temperature;
  std::optional<std::int64_t> maximumResponseTokens;
};

}  // namespace model
