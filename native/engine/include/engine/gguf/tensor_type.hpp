#pragma once
// The tensor element types the engine computes with, numbered as GGUF numbers
// them, and their block geometry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::gguf {

enum class TensorType : uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  BF16 = 30,
};

struct TypeTraits {
  TensorType type;
  std::string_view name;
  uint32_t blockElements;  // elements per block along a row
  uint32_t blockBytes;     // bytes per block
  bool quantized;          // products go through 8-bit activations
};

inline constexpr std::array<TypeTraits, 11> kTypeTraits{{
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

// The traits of a supported type, or nullptr for a number we do not compute with.
constexpr const TypeTraits* typeTraits(uint32_t raw) {
  for (const auto& t : kTypeTraits) {
    if (static_cast<uint32_t>(t.type) == raw) return &t;
  }
  return nullptr;
}
constexpr const TypeTraits& typeTraits(TensorType type) { return *typeTraits(static_cast<uint32_t>(type)); }
// The name of a GGUF type number, including those we do not support ("Q2_K"), or "".
std::string_view typeNumberName(uint32_t raw);

}  // namespace engine::gguf
