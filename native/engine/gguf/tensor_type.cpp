#include "engine/gguf/tensor_type.hpp"

#include <array>

namespace engine::gguf {

std::string_view typeNumberName(uint32_t raw) {
  if (const auto* t = typeTraits(raw)) return t->name;
  // Types a file may carry that we do not compute with, named for the error.
  static constexpr std::array<std::string_view, 31> kNames{
      "F32",   "F16",    "Q4_0",   "Q4_1",    "Q4_2",  "Q4_3",   "Q5_0",  "Q5_1",  "Q8_0", "Q8_1", "Q2_K",
      "Q3_K",  "Q4_K",   "Q5_K",   "Q6_K",    "Q8_K",  "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S", "IQ4_NL",
      "IQ3_S", "IQ2_S",  "IQ4_XS", "I8",      "I16",   "I32",    "I64",   "F64",   "IQ1_M", "BF16"};
  return raw < kNames.size() ? kNames[raw] : std::string_view{};
}

}  // namespace engine::gguf
