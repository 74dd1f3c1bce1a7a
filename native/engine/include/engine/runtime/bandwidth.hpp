#pragma once
// The machine's memory read bandwidth as the pool's threads see it: the
// ceiling for decode, which reads every weight once per token.

#include "engine/runtime/thread_pool.hpp"

namespace engine::runtime {

// Bytes per second, the best of a few passes over a buffer far larger than
// the caches (bytes long).
double measureReadBandwidth(ThreadPool& pool, size_t bytes = size_t{256} << 20);

}  // namespace engine::runtime
