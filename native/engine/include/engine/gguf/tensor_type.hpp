#pragma once
// The tensor element types the engine computes with, numbered as GGUF numbers
// them, and their block geometry.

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

// The traits of a supported type, or nullptr for a number we do not compute with.
const TypeTraits* typeTraits(uint32_t raw);
const TypeTraits& typeTraits(TensorType type);
// The name of a GGUF type number, including those we do not support ("Q2_K"), or "".
std::string_view typeNumberName(uint32_t raw);

}  // namespace engine::gguf
