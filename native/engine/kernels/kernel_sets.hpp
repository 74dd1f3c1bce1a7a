#pragma once
// The kernel sets, each defined in its own translation unit (the AVX2 and
// AVX-512 ones are compiled with their -m flags and only called after CPU
// detection).

#include "engine/kernels/kernels.hpp"

namespace engine::kernels::detail {

const KernelSet& scalarKernelSet();
const KernelSet& avx2KernelSet();
const KernelSet& avx512KernelSet();

}  // namespace engine::kernels::detail
