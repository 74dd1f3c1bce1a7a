#pragma once
// The keys and values one sequence has seen, for every layer, in f32.
// A cache belongs to one sequence; a forward pass takes any number of
// (cache, new tokens) pairs, so that several sequences can later share each
// read of the weights.

#include <algorithm>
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
  // Extends this cache to n positions with those of another cache of the
  // same model, where both sequences begin with the same n tokens: a
  // position's keys and values depend only on the tokens up to it. False,
  // and nothing changed, when the shapes differ or n is beyond what
  // `other` holds or this cache can take.
  bool extendFrom(const KvCache& other, uint32_t n) {
    if (other.layers_ != layers_ || other.kvDim_ != kvDim_ || n > other.length_ || n > capacity_) return false;
    if (n <= length_) return true;
    const size_t from = static_cast<size_t>(length_) * kvDim_, count = static_cast<size_t>(n - length_) * kvDim_;
    for (uint32_t l = 0; l < layers_; ++l) {
      const size_t src = static_cast<size_t>(l) * other.capacity_ * kvDim_ + from;
      const size_t dst = static_cast<size_t>(l) * capacity_ * kvDim_ + from;
      std::copy_n(other.keys_.data() + src, count, keys_.data() + dst);
      std::copy_n(other.values_.data() + src, count, values_.data() + dst);
    }
    length_ = n;
    return true;
  }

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
