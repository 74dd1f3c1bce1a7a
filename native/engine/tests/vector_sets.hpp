#pragma once
// The vector kernel sets the tests run against the portable one and against
// their own references, with why one may be missing on this CPU.

#include "engine/kernels/kernels.hpp"

namespace engine::testing {

struct VectorSet {
  kernels::Isa isa;
  bool (*present)();
  const char* missing;
};
inline const VectorSet kVectorSets[] = {
    {kernels::Isa::Avx2, &kernels::cpuHasAvx2, "no AVX2+FMA+F16C on this CPU"},
    {kernels::Isa::Avx512, &kernels::cpuHasAvx512, "no AVX-512 F/BW/VL/VNNI with OS-saved ZMM state on this CPU"},
};

}  // namespace engine::testing
