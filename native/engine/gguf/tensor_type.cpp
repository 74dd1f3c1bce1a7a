#include "engine/gguf/tensor_type.hpp"

#include <array>

namespace engine::gguf {
namespace {

constexpr std::array<TypeTraits, 11> kTraits{{
    {TensorType::F32, "F32", 1, 4, false},
    {TensorType::F16, "F16", 1, 2, false},
    {TensorType::Q4_0, "Q4_0", 32, 18, true},
    {TensorType::Q4_1, "Q4_1", 32, 20, true},
    {TensorType::Q5_0, "Q5_0", 32, 22, true},
    {TensorType::Q5_1, "Q5_1", 32, 24, true},
    {TensorType::Q8_0, "Q8_0", 32, 34, true},
    {TensorType::Q4_K, "Q4_K", 256, 144, true},
    {TensorType::Q5_K, "Q5_K", 256, 176, true},
    {TensorType::Q6_K, "Q6_K", 256, 210, true},
    {TensorType::BF16, "BF16", 1, 2, false},
}};

}  // namespace

const TypeTraits* typeTraits(uint32_t raw) {
  for (const auto& t : kTraits) {
    if (static_cast<uint32_t>(t.type) == raw) return &t;
  }
  return nullptr;
}

const TypeTraits& typeTraits(TensorType type) { return *typeTraits(static_cast<uint32_t>(type)); }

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
