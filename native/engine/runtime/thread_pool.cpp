#include "engine/runtime/thread_pool.hpp"

#include <immintrin.h>

namespace engine::runtime {
namespace {
// About 50-100 us of spinning: longer than the gap between two loops of one
// decode step, far shorter than the gap between two tokens of a slow client.
constexpr int kSpins = 20000;
}  // namespace

ThreadPool::ThreadPool(unsigned threads) : threads_(threads == 0 ? 1 : threads) {
  workers_.reserve(threads_ - 1);
  for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::runIndices(unsigned worker) {
  for (;;) {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) break;
    (*job_)(i, worker);
  }
}

void ThreadPool::parallelFor(size_t count, const std::function<void(size_t, unsigned)>& fn) {
  if (count == 0) return;
  if (threads_ == 1 || count == 1) {
    for (size_t i = 0; i < count; ++i) fn(i, 0);
    return;
  }
  job_ = &fn;
  count_ = count;
  next_.store(0, std::memory_order_relaxed);
  busy_.store(threads_ - 1, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  runIndices(0);
  while (busy_.load(std::memory_order_acquire) != 0) _mm_pause();
}

void ThreadPool::workerLoop(unsigned index) {
  uint32_t seen = 0;
  for (;;) {
    uint32_t g = generation_.load(std::memory_order_acquire);
    for (int spin = 0; g == seen && spin < kSpins; ++spin) {
      _mm_pause();
      g = generation_.load(std::memory_order_acquire);
    }
    if (g == seen) {
      generation_.wait(seen, std::memory_order_acquire);
      continue;
    }
    seen = g;
    if (stop_.load()) return;
    runIndices(index);
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace engine::runtime
