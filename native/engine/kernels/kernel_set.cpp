#include <cpuid.h>

#include <cmath>
#include <cstring>

#include "kernels/kernel_sets.hpp"

namespace engine::kernels {

const TypeKernels& KernelSet::forType(gguf::TensorType type) const {
  using gguf::TensorType;
  switch (type) {
    case TensorType::F32: return f32;
    case TensorType::F16: return f16;
    case TensorType::BF16: return bf16;
    case TensorType::Q4_0: return q4_0;
    case TensorType::Q4_1: return q4_1;
    case TensorType::Q5_0: return q5_0;
    case TensorType::Q5_1: return q5_1;
    case TensorType::Q8_0: return q8_0;
    case TensorType::Q4_K: return q4_k;
    case TensorType::Q5_K: return q5_k;
    case TensorType::Q6_K: return q6_k;
  }
  return f32;
}

// CPUID: leaf 1 ECX has FMA (12), OSXSAVE (27), AVX (28), F16C (29); leaf 7
// EBX has AVX2 (5); XCR0 bits 1 and 2 say the OS saves the vector registers.
bool cpuHasAvx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool basics = (c >> 12 & 1) && (c >> 27 & 1) && (c >> 28 & 1) && (c >> 29 & 1);
  if (!basics) return false;
  unsigned lo, hi;
  // xgetbv faults unless OSXSAVE is set, so the test of basics has to come first.
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b >> 5) & 1;
}

// Leaf 7 EBX has AVX512F (16), AVX512BW (30), AVX512VL (31), ECX has
// AVX512_VNNI (11); XCR0 bits 5-7 say the OS saves the opmask registers and
// all of the ZMM registers.
bool cpuHasAvx512() {
  if (!cpuHasAvx2()) return false;
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  if (!((b >> 16 & 1) && (b >> 30 & 1) && (b >> 31 & 1) && (c >> 11 & 1))) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xe6) == 0xe6;
}

const KernelSet& kernelSet(Isa isa) {
  static const bool avx512 = cpuHasAvx512(), avx2 = cpuHasAvx2();
  if (isa == Isa::Avx512 && avx512) return detail::avx512KernelSet();
  if (isa != Isa::Scalar && avx2) return detail::avx2KernelSet();
  return detail::scalarKernelSet();
}

const KernelSet& bestKernels() { return kernelSet(Isa::Avx512); }

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::Scalar: return "scalar";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "scalar";
}

bool parseIsa(std::string_view text, Isa& out) {
  for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    if (text == isaName(isa)) {
      out = isa;
      return true;
    }
  }
  return false;
}

float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 31;
  const uint32_t man = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: value man * 2^-24
      // A subnormal half is a normal f32, so it has to be renormalised and not just rebiased.
      float f = std::ldexp(static_cast<float>(man), -24);
      return sign ? -f : f;
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | (man << 13);
  } else {
    // Rebias the exponent from 15 to 127: 0x3c00 has exp 15, which becomes 127, giving 1.0.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const float a = std::fabs(f);
  if (std::isnan(f)) return static_cast<uint16_t>(sign | 0x7e00);
  // 65520 lies midway between the largest half, 65504, and 65536, so from there on rounding gives
  // infinity.
  if (a >= 65520.0f) return static_cast<uint16_t>(sign | 0x7c00);
  if (a < 6.103515625e-05f) {  // subnormal half: round a / 2^-24 to nearest even
    // r may reach 1024, whose bit pattern 0x400 is the smallest normal half, so no special case is
    // needed.
    const float r = std::nearbyint(a * 16777216.0f);
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(r));
  }
  // Round the 23-bit mantissa to 10 bits, to nearest even.
  uint32_t m = x & 0x7fffffffu;
  // A remainder above 0x1000 carries into bit 13; exactly 0x1000 carries only when that bit is
  // odd. A carry out of the mantissa correctly raises the exponent.
  m += 0xfff + ((m >> 13) & 1);
  return static_cast<uint16_t>(sign | ((m >> 13) - (112u << 10)));
}

}  // namespace engine::kernels
