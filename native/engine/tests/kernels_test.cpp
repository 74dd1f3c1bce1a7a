// Every vector kernel set this CPU runs against the portable one and both
// against a double product of the decoded rows, per tensor type, over tile
// shapes that reach every column-group size and the one-column path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/kernels/kernels.hpp"
#include "vector_sets.hpp"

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

// A product shape: rows and columns of the tile, elements per row. Columns
// cover the one-column decode path, each column group the tiles unroll and
// groups with a remainder; 480 elements are an odd count of 32-blocks.
struct Shape {
  size_t rows, cols, n;
};
const Shape kShapes[] = {{7, 1, 512}, {5, 2, 512}, {3, 3, 480}, {4, 8, 512}, {7, 11, 512}, {2, 13, 480},
                         {1, 1, 32},  {3, 9, 96},  {9, 4, 256}, {2, 5, 768},
                         {70, 11, 512},  // 70 rows: more than one cache block of rows
                         // Packed rows go in groups of 16: whole groups, groups
                         // with a tail, one row past a group, every column count
                         // to 16, odd block counts.
                         {16, 1, 480}, {17, 16, 480}, {33, 15, 96}, {31, 6, 32}, {48, 10, 224}, {15, 14, 512},
                         {50, 12, 160}, {32, 7, 256}, {47, 1, 224}, {18, 9, 768}};

struct Case {
  TensorType type;
  size_t set;  // index into kVectorSets
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << kernels::isaName(kVectorSets[c.set].isa) << " " << gguf::typeTraits(c.type).name;
}

class KernelsTest : public ::testing::TestWithParam<Case> {};

TEST_P(KernelsTest, AgreesWithScalarAndDoubleProducts) {
  const auto [type, setIndex] = GetParam();
  const VectorSet& vs = kVectorSets[setIndex];
  if (!vs.present()) GTEST_SKIP() << vs.missing;
  const auto& tr = gguf::typeTraits(type);
  const auto& scalar = kernels::kernelSet(kernels::Isa::Scalar);
  const auto& vec = kernels::kernelSet(vs.isa);
  ASSERT_EQ(vec.isa, vs.isa);
  for (const Shape& shape : kShapes) {
    const auto [rows, cols, n] = shape;
    if (n % tr.blockElements) continue;  // K-types need whole 256-blocks
    SCOPED_TRACE(::testing::Message() << rows << " rows, " << cols << " columns, " << n << " elements");
    std::mt19937 rng(static_cast<unsigned>(type) * 131 + static_cast<unsigned>(rows * cols + n));
    const auto w = randomRows(type, rows, n, rng);
    const size_t rowBytes = w.size() / rows;

    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(cols * n);
    for (auto& v : x) v = normal(rng);
    const size_t blocks = n / 32;
    std::vector<ActBlock> act(cols * blocks);
    scalar.quantizeActivations(x.data(), act.data(), cols * n);
    // What the products see of x: the 8-bit values for quantised types.
    std::vector<double> seen(cols * n);
    for (size_t i = 0; i < seen.size(); ++i) {
      seen[i] = tr.quantized ? static_cast<double>(act[i / 32].d) * act[i / 32].q[i % 32] : x[i];
    }
    // Each set reads its own copy, rewritten into its own layout if it has one.
    auto inputFor = [&](const kernels::TypeKernels& tk, std::vector<ActBlock>& own) -> const void* {
      if (!tr.quantized) return x.data();
      if (!tk.prepareActivations) return act.data();
      own.assign(act.size(), ActBlock{});
      // Each column in two pieces, split somewhere else for each, as
      // attention rounds its heads' share of a column.
      for (size_t c = 0; c < cols; ++c) {
        const size_t split = c * 5 % (blocks + 1);
        tk.prepareActivations(act.data() + c * blocks, n, split, blocks, own.data() + c * blocks);
        tk.prepareActivations(act.data() + c * blocks, n, 0, split, own.data() + c * blocks);
      }
      return own.data();
    };
    std::vector<ActBlock> actScalar, actVec;
    const void* inScalar = inputFor(scalar.forType(type), actScalar);
    const void* inVec = inputFor(vec.forType(type), actVec);
    const size_t stride = tr.quantized ? blocks : n;

    // Outputs land in a wider matrix, whose other rows must stay untouched.
    const size_t outStride = rows + 3;
    std::vector<float> outScalar(cols * outStride, -7.0f), outVec(cols * outStride, -7.0f);
    scalar.forType(type).dotTile(w.data(), rowBytes, rows, inScalar, stride, cols, n, outScalar.data(), outStride);
    const auto& tk = vec.forType(type);
    if (tk.packRows) {
      // Packed and multiplied in two pieces split where a group starts, as a
      // matmul spreads a matrix over threads.
      std::vector<uint8_t> packed(tk.packedBytes(rows, rowBytes), 0x5a);
      const size_t split = rows / 2 / tk.packedRows * tk.packedRows;
      tk.packRows(w.data(), rowBytes, split, n, packed.data());
      tk.packRows(w.data() + split * rowBytes, rowBytes, rows - split, n, packed.data() + split * rowBytes);
      tk.dotTile(packed.data(), rowBytes, split, inVec, stride, cols, n, outVec.data(), outStride);
      tk.dotTile(packed.data() + split * rowBytes, rowBytes, rows - split, inVec, stride, cols, n,
                 outVec.data() + split, outStride);
    } else {
      tk.dotTile(w.data(), rowBytes, rows, inVec, stride, cols, n, outVec.data(), outStride);
    }

    std::vector<float> decodedScalar(n), decodedVec(n);
    for (size_t r = 0; r < rows; ++r) {
      scalar.forType(type).dequantizeRow(w.data() + r * rowBytes, decodedScalar.data(), n);
      vec.forType(type).dequantizeRow(w.data() + r * rowBytes, decodedVec.data(), n);
      ASSERT_EQ(decodedScalar, decodedVec) << "row " << r;
      for (size_t c = 0; c < cols; ++c) {
        double want = 0, scale = 0;
        for (size_t i = 0; i < n; ++i) {
          want += decodedScalar[i] * seen[c * n + i];
          scale += std::fabs(decodedScalar[i] * seen[c * n + i]);
        }
        const double tol = 1e-5 * scale + 1e-6;
        EXPECT_NEAR(outScalar[c * outStride + r], want, tol) << "scalar row " << r << " column " << c;
        EXPECT_NEAR(outVec[c * outStride + r], want, tol) << kernels::isaName(vs.isa) << " row " << r << " column " << c;
      }
    }
    for (size_t c = 0; c < cols; ++c) {
      for (size_t r = rows; r < outStride; ++r) EXPECT_EQ(outVec[c * outStride + r], -7.0f) << "column " << c;
    }
  }
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (size_t s = 0; s < std::size(kVectorSets); ++s) {
    for (TensorType t : {TensorType::F32, TensorType::F16, TensorType::BF16, TensorType::Q4_0, TensorType::Q4_1,
                         TensorType::Q5_0, TensorType::Q5_1, TensorType::Q8_0, TensorType::Q4_K, TensorType::Q5_K,
                         TensorType::Q6_K}) {
      cases.push_back({t, s});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Types, KernelsTest, ::testing::ValuesIn(allCases()), [](const auto& p) {
  return std::string(kernels::isaName(kVectorSets[p.param.set].isa)) + "_" + std::string(gguf::typeTraits(p.param.type).name);
});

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

TEST(ActivationRounding, EverySetRoundsAlike) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<float> x(32 * 64);
  for (auto& v : x) v = normal(rng);
  for (size_t i = 0; i < 32; ++i) x[32 * 5 + i] = 0.0f;   // an all-zero block
  x[32 * 7 + 3] = 127.5f * (x[32 * 7 + 4] = 1.0f);        // ties at the rounding boundary
  const auto& s = kernels::kernelSet(kernels::Isa::Scalar);
  std::vector<ActBlock> a(64);
  s.quantizeActivations(x.data(), a.data(), x.size());
  for (const VectorSet& vs : kVectorSets) {
    if (!vs.present()) continue;
    SCOPED_TRACE(kernels::isaName(vs.isa));
    const auto& v = kernels::kernelSet(vs.isa);
    std::vector<ActBlock> b(64);
    v.quantizeActivations(x.data(), b.data(), x.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].d, b[i].d) << i;
      EXPECT_EQ(a[i].sum, b[i].sum) << i;
      EXPECT_EQ(0, std::memcmp(a[i].q, b[i].q, 32)) << i;
    }
  }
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
