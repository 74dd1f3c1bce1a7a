#pragma once
// The two kernel sets, each defined in its own translation unit (the AVX2 one
// is compiled with -mavx2 -mfma -mf16c and only called after CPU detection).

#include "engine/kernels/kernels.hpp"

namespace engine::kernels::detail {

const KernelSet& scalarKernelSet();
const KernelSet& avx2KernelSet();

}  // namespace engine::kernels::detail
