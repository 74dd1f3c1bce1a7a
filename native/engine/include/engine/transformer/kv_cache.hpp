#pragma once
// The keys and values one sequence has seen, for every layer, in f32.
// A cache belongs to one sequence; a forward pass takes any number of
// (cache, new tokens) pairs, so that several sequences can later share each
// read of the weights.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::transformer {

class KvCache {
 public:
  KvCache(uint32_t layers, uint32_t kvDim, uint32_t capacity)
      : layers_(layers), kvDim_(kvDim), capacity_(capacity),
        keys_(static_cast<size_t>(layers) * capacity * kvDim), values_(keys_.size()) {}

  uint32_t capacity() const { return capacity_; }
  uint32_t length() const { return length_; }  // positions filled
  size_t bytes() const { return (keys_.size() + values_.size()) * sizeof(float); }
  void clear() { length_ = 0; }
  // Drops everything after the first n positions (n <= length()).
  void truncate(uint32_t n) { length_ = n < length_ ? n : length_; }

  float* key(uint32_t layer, uint32_t pos) { return keys_.data() + (static_cast<size_t>(layer) * capacity_ + pos) * kvDim_; }
  float* value(uint32_t layer, uint32_t pos) {
    return values_.data() + (static_cast<size_t>(layer) * capacity_ + pos) * kvDim_;
  }

 private:
  friend class Model;
  uint32_t layers_, kvDim_, capacity_;
  uint32_t length_ = 0;
  std::vector<float> keys_, values_;
};

}  // namespace engine::transformer
