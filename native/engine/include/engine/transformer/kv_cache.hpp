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

// Each layer's keys (and values) are stored per KV head, position after
// position: attention reads one head's positions as one sequential stream,
// which the hardware prefetch follows, where rows of all heads side by side
// left it waiting on memory at long contexts.
class KvCache {
 public:
  KvCache(uint32_t layers, uint32_t kvHeads, uint32_t headDim, uint32_t capacity)
      : layers_(layers), kvHeads_(kvHeads), headDim_(headDim), capacity_(capacity),
        keys_(static_cast<size_t>(layers) * kvHeads * capacity * headDim), values_(keys_.size()) {}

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
    if (other.layers_ != layers_ || other.kvHeads_ != kvHeads_ || other.headDim_ != headDim_ || n > other.length_ ||
        n > capacity_) {
      return false;
    }
    if (n <= length_) return true;
    const size_t count = static_cast<size_t>(n - length_) * headDim_;
    for (uint32_t l = 0; l < layers_; ++l) {
      for (uint32_t h = 0; h < kvHeads_; ++h) {
        std::copy_n(other.key(l, h, length_), count, key(l, h, length_));
        std::copy_n(other.value(l, h, length_), count, value(l, h, length_));
      }
    }
    length_ = n;
    return true;
  }

  // headDim floats; the next position's follow.
  float* key(uint32_t layer, uint32_t head, uint32_t pos) { return keys_.data() + offset(layer, head, pos); }
  float* value(uint32_t layer, uint32_t head, uint32_t pos) { return values_.data() + offset(layer, head, pos); }
  const float* key(uint32_t layer, uint32_t head, uint32_t pos) const { return keys_.data() + offset(layer, head, pos); }
  const float* value(uint32_t layer, uint32_t head, uint32_t pos) const {
    return values_.data() + offset(layer, head, pos);
  }

 private:
  friend class Model;
  size_t offset(uint32_t layer, uint32_t head, uint32_t pos) const {
    return ((static_cast<size_t>(layer) * kvHeads_ + head) * capacity_ + pos) * headDim_;
  }
  uint32_t layers_, kvHeads_, headDim_, capacity_;
  uint32_t length_ = 0;
  std::vector<float> keys_, values_;
};

}  // namespace engine::transformer
