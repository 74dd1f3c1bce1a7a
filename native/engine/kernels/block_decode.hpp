#pragma once
// Decoding of one quantised block into integer values with a scale and an
// offset per sub-block: element i of sub-block j is d[j] * q[i] + m[j].
// Both the scalar products and the row decoders use it, so they cannot
// disagree about a layout.

#include <cstdint>
#include <cstring>

#include "engine/kernels/kernels.hpp"

namespace engine::kernels::detail {

struct Decoded {
  int subSize;  // 32, or 16 for Q6_K
  int16_t q[256];
  float d[16];
  float m[16];
};

inline float f16at(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return halfToFloat(h);
}

// Q4_0 and friends: element j (< 16) is the low nibble of byte j, j + 16 the high one.
inline void nibbles32(const uint8_t* qs, int16_t* q) {
  for (int j = 0; j < 16; ++j) {
    q[j] = static_cast<int16_t>(qs[j] & 15);
    q[j + 16] = static_cast<int16_t>(qs[j] >> 4);
  }
}

inline void highBits32(const uint8_t* p, int16_t* q) {
  uint32_t qh;
  std::memcpy(&qh, p, 4);
  for (int j = 0; j < 32; ++j) q[j] = static_cast<int16_t>(q[j] | (((qh >> j) & 1) << 4));
}

// Eight 6-bit scales and mins of Q4_K/Q5_K from their 12 bytes.
inline void scalesK(const uint8_t* s, int* sc, int* mn) {
  for (int j = 0; j < 4; ++j) {
    sc[j] = s[j] & 63;
    mn[j] = s[j + 4] & 63;
    sc[j + 4] = (s[j + 8] & 15) | ((s[j] >> 6) << 4);
    mn[j + 4] = (s[j + 8] >> 4) | ((s[j + 4] >> 6) << 4);
  }
}

inline void decode(gguf::TensorType type, const uint8_t* b, Decoded& o) {
  using gguf::TensorType;
  o.subSize = 32;
  switch (type) {
    case TensorType::Q8_0:
      o.d[0] = f16at(b);
      o.m[0] = 0;
      for (int j = 0; j < 32; ++j) o.q[j] = static_cast<int8_t>(b[2 + j]);
      return;
    case TensorType::Q4_0:
      o.d[0] = f16at(b);
      o.m[0] = -8 * o.d[0];
      nibbles32(b + 2, o.q);
      return;
    case TensorType::Q4_1:
      o.d[0] = f16at(b);
      o.m[0] = f16at(b + 2);
      nibbles32(b + 4, o.q);
      return;
    case TensorType::Q5_0:
      o.d[0] = f16at(b);
      o.m[0] = -16 * o.d[0];
      nibbles32(b + 6, o.q);
      highBits32(b + 2, o.q);
      return;
    case TensorType::Q5_1:
      o.d[0] = f16at(b);
      o.m[0] = f16at(b + 2);
      nibbles32(b + 8, o.q);
      highBits32(b + 4, o.q);
      return;
    case TensorType::Q4_K:
    case TensorType::Q5_K: {
      const float d = f16at(b), dmin = f16at(b + 2);
      int sc[8], mn[8];
      scalesK(b + 4, sc, mn);
      const bool five = type == TensorType::Q5_K;
      const uint8_t* qh = b + 16;
      const uint8_t* qs = b + (five ? 48 : 16);
      // Each 32 bytes of nibbles hold 64 elements: low nibbles first, then high.
      for (int c = 0; c < 4; ++c) {
        for (int l = 0; l < 32; ++l) {
          int lo = qs[32 * c + l] & 15, hi = qs[32 * c + l] >> 4;
          if (five) {
            lo |= ((qh[l] >> (2 * c)) & 1) << 4;
            hi |= ((qh[l] >> (2 * c + 1)) & 1) << 4;
          }
          o.q[64 * c + l] = static_cast<int16_t>(lo);
          o.q[64 * c + 32 + l] = static_cast<int16_t>(hi);
        }
      }
      for (int j = 0; j < 8; ++j) {
        o.d[j] = d * static_cast<float>(sc[j]);
        o.m[j] = -dmin * static_cast<float>(mn[j]);
      }
      return;
    }
    case TensorType::Q6_K: {
      o.subSize = 16;
      const uint8_t* ql = b;
      const uint8_t* qh = b + 128;
      const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
      const float d = f16at(b + 208);
      for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
          const int lo = ql[64 * h + l], hi = ql[64 * h + 32 + l], bits = qh[32 * h + l];
          int16_t* q = o.q + 128 * h;
          q[l] = static_cast<int16_t>(((lo & 15) | ((bits & 3) << 4)) - 32);
          q[l + 32] = static_cast<int16_t>(((hi & 15) | (((bits >> 2) & 3) << 4)) - 32);
          q[l + 64] = static_cast<int16_t>(((lo >> 4) | (((bits >> 4) & 3) << 4)) - 32);
          q[l + 96] = static_cast<int16_t>(((hi >> 4) | (((bits >> 6) & 3) << 4)) - 32);
        }
      }
      for (int j = 0; j < 16; ++j) {
        o.d[j] = d * static_cast<float>(sc[j]);
        o.m[j] = 0;
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace engine::kernels::detail
