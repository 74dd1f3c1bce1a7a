// The AVX2 kernels against the portable ones and both against a double
// product of the decoded rows, per tensor type, for every column-group size
// the AVX2 tiles use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/kernels/kernels.hpp"

namespace engine::testing {
namespace {

using gguf::TensorType;
using kernels::ActBlock;

// Random blocks whose scale fields are ordinary halves, so that products are finite.
std::vector<uint8_t> randomRows(TensorType type, size_t rows, size_t n, std::mt19937& rng) {
  const auto& tr = gguf::typeTraits(type);
  // Whole blocks only: rows * n must be a multiple of blockElements. For a type that packs 32
  // elements into 18 bytes, 7 rows of 512 make 112 blocks, or 2016 bytes.
  std::vector<uint8_t> data(rows * n / tr.blockElements * tr.blockBytes);
  // Any byte will do for the packed weights. The floating-point fields are overwritten below,
  // since random bits there could be infinity, NaN or a huge scale.
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::normal_distribution<float> normal(0.0f, 0.05f);
  auto half = [&](uint8_t* p) {
    const uint16_t h = kernels::floatToHalf(normal(rng));
    std::memcpy(p, &h, 2);
  };
  const size_t blocks = data.size() / tr.blockBytes;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t* p = data.data() + b * tr.blockBytes;
    switch (type) {
      case TensorType::F32:
        for (int i = 0; i < 1; ++i) {
          const float f = normal(rng);
          std::memcpy(p, &f, 4);
        }
        break;
      case TensorType::F16: half(p); break;
      case TensorType::BF16: {
        const float f = normal(rng);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        // A BF16 value is the upper half of the 32-bit float, so dropping the low 16 bits is
        // enough.
        const uint16_t h = static_cast<uint16_t>(bits >> 16);
        std::memcpy(p, &h, 2);
        break;
      }
      // These types begin each block with two half floats, and both must be finite.
      case TensorType::Q4_1: case TensorType::Q5_1: case TensorType::Q4_K: case TensorType::Q5_K:
        half(p);
        half(p + 2);
        break;
      // Here the scale comes after 208 bytes of packed data, not at the front.
      case TensorType::Q6_K: half(p + 208); break;
      default: half(p); break;
    }
  }
  return data;
}

class KernelsTest : public ::testing::TestWithParam<TensorType> {};

// Decoding must agree exactly between the two sets, while the products only have to come close to
// the double result, because the order of the float additions may differ.
TEST_P(KernelsTest, AvxAndScalarAgreeWithDoubleProducts) {
  if (!kernels::cpuHasAvx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  const TensorType type = GetParam();
  const bool quantized = gguf::typeTraits(type).quantized;
  const size_t n = 512, rows = 7, cols = 11;  // 11 columns: a group of 8, then of 3
  // A fixed seed per type makes a failure repeatable.
  std::mt19937 rng(static_cast<unsigned>(type) + 1);
  const auto w = randomRows(type, rows, n, rng);
  const size_t rowBytes = w.size() / rows;

  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> x(cols * n);
  for (auto& v : x) v = normal(rng);
  const auto& scalar = kernels::kernelSet(kernels::Isa::Scalar);
  const auto& avx = kernels::kernelSet(kernels::Isa::Avx2);
  std::vector<ActBlock> act(cols * n / 32);
  // Both sets get activations from the scalar quantiser, so a difference in the outputs comes from
  // the products alone.
  scalar.quantizeActivations(x.data(), act.data(), cols * n);
  // What the products see of x: the 8-bit values for quantised types.
  std::vector<double> seen(cols * n);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Quantised kernels never see x itself, so the reference uses the rounded value, scale times
    // 8-bit integer. Otherwise the rounding error would count against the kernels.
    seen[i] = quantized ? static_cast<double>(act[i / 32].d) * act[i / 32].q[i % 32] : x[i];
  }
  const void* in = quantized ? static_cast<const void*>(act.data()) : x.data();
  // The stride counts elements of the input type: 512 floats per column, or 16 blocks of 32.
  const size_t stride = quantized ? n / 32 : n;

  std::vector<float> outScalar(cols * rows), outAvx(cols * rows);
  // The last argument is the distance between output columns, so the result for row r and column c
  // lies at c * rows + r.
  scalar.forType(type).dotTile(w.data(), rowBytes, rows, in, stride, cols, n, outScalar.data(), rows);
  avx.forType(type).dotTile(w.data(), rowBytes, rows, in, stride, cols, n, outAvx.data(), rows);

  std::vector<float> decodedScalar(n), decodedAvx(n);
  for (size_t r = 0; r < rows; ++r) {
    scalar.forType(type).dequantizeRow(w.data() + r * rowBytes, decodedScalar.data(), n);
    avx.forType(type).dequantizeRow(w.data() + r * rowBytes, decodedAvx.data(), n);
    ASSERT_EQ(decodedScalar, decodedAvx) << "row " << r;
    for (size_t c = 0; c < cols; ++c) {
      double want = 0, scale = 0;
      for (size_t i = 0; i < n; ++i) {
        want += decodedScalar[i] * seen[c * n + i];
        scale += std::fabs(decodedScalar[i] * seen[c * n + i]);
      }
      // The tolerance grows with the sum of absolute products, not with the result: large terms
      // can cancel to almost zero and still carry their rounding error.
      const double tol = 1e-5 * scale + 1e-6;
      EXPECT_NEAR(outScalar[c * rows + r], want, tol) << "scalar row " << r << " column " << c;
      EXPECT_NEAR(outAvx[c * rows + r], want, tol) << "avx2 row " << r << " column " << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, KernelsTest,
                         ::testing::Values(TensorType::F32, TensorType::F16, TensorType::BF16, TensorType::Q4_0,
                                           TensorType::Q4_1, TensorType::Q5_0, TensorType::Q5_1, TensorType::Q8_0,
                                           TensorType::Q4_K, TensorType::Q5_K, TensorType::Q6_K),
                         [](const auto& p) { return std::string(gguf::typeTraits(p.param).name); });

TEST(HalfFloat, RoundTripsEveryFiniteHalf) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // The five exponent bits are all ones.
    if (((h >> 10) & 31) == 31) continue;  // inf and NaN
    const float f = kernels::halfToFloat(static_cast<uint16_t>(h));
    const uint16_t back = kernels::floatToHalf(f);
    if (f == 0.0f) {
      // Both zeros compare equal to 0.0f. Only the bits below the sign are checked here.
      EXPECT_EQ(back & 0x7fff, 0) << h;
    } else {
      EXPECT_EQ(back, h) << h;
    }
  }
  // Fixed values, because a round trip alone would also pass if both directions were wrong in the
  // same way. The last is the smallest subnormal half, 2^-24.
  EXPECT_EQ(kernels::halfToFloat(0x3c00), 1.0f);
  EXPECT_EQ(kernels::halfToFloat(0xc000), -2.0f);
  EXPECT_EQ(kernels::halfToFloat(0x0001), std::ldexp(1.0f, -24));
}

TEST(ActivationRounding, BothSetsRoundAlike) {
  if (!kernels::cpuHasAvx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<float> x(32 * 64);
  for (auto& v : x) v = normal(rng);
  // The largest magnitude in this block is 0, which a quantiser cannot simply divide by.
  for (size_t i = 0; i < 32; ++i) x[32 * 5 + i] = 0.0f;   // an all-zero block
  x[32 * 7 + 3] = 127.5f * (x[32 * 7 + 4] = 1.0f);        // ties at the rounding boundary
  std::vector<ActBlock> a(64), b(64);
  kernels::kernelSet(kernels::Isa::Scalar).quantizeActivations(x.data(), a.data(), x.size());
  kernels::kernelSet(kernels::Isa::Avx2).quantizeActivations(x.data(), b.data(), x.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // The scale, the sum and all 32 integers must be identical, not just close, so that either
    // set's activations can stand in for the other's.
    EXPECT_EQ(a[i].d, b[i].d) << i;
    EXPECT_EQ(a[i].sum, b[i].sum) << i;
    EXPECT_EQ(0, std::memcmp(a[i].q, b[i].q, 32)) << i;
  }
  const auto& s = kernels::kernelSet(kernels::Isa::Scalar);
  const auto& v = kernels::kernelSet(kernels::Isa::Avx2);
  // 67 is 8 * 8 + 3, so a kernel working in groups of 8 also has to handle a remainder of 3. The
  // sums may be added in another order, hence the tolerance.
  EXPECT_NEAR(s.dot(x.data(), x.data() + 100, 67), v.dot(x.data(), x.data() + 100, 67), 1e-3);
  // axpy updates y in place, so each set needs its own copy of the start values.
  std::vector<float> y1(x.begin(), x.begin() + 67), y2 = y1;
  s.axpy(0.5f, x.data() + 200, y1.data(), 67);
  v.axpy(0.5f, x.data() + 200, y2.data(), 67);
  for (size_t i = 0; i < y1.size(); ++i) EXPECT_FLOAT_EQ(y1[i], y2[i]);
}

TEST(ActivationRounding, ScalesByTheLargestMagnitude) {
  std::vector<float> x(32, 0.5f);
  // The largest magnitude is negative on purpose: the scale must come from the absolute value, and
  // -2 must map to -127.
  x[3] = -2.0f;
  ActBlock b;
  kernels::kernelSet(kernels::Isa::Scalar).quantizeActivations(x.data(), &b, 32);
  EXPECT_FLOAT_EQ(b.d, 2.0f / 127);
  EXPECT_EQ(b.q[3], -127);
  EXPECT_EQ(b.q[0], 32);  // 0.5 / (2/127) = 31.75
  // The sum is taken over the rounded values: 31 * 32 - 127 = 865, times 2/127 gives about 13.62,
  // where the inputs themselves add up to 13.5.
  EXPECT_FLOAT_EQ(b.sum, b.d * (31 * 32 - 127));
}

}  // namespace
}  // namespace engine::testing
