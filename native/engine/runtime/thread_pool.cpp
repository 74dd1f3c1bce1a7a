/*
 * Runs one loop at a time over a fixed set of threads, with the caller working as worker 0.
 * parallelFor publishes a loop's job and count in a slot, then its number in next_ and wake_. All
 * threads claim indices from next_ in runIndices, and the caller returns once done_ reaches the
 * count. Calls to parallelFor must not overlap, because they share this state.
 */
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
  // Comes after stop_ is set: a worker that sees the changed number then also sees the stop.
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::runIndices(uint32_t loop, unsigned worker) {
  // Two slots, because a finished loop leaves next_ at its count. If loop 1 ended at 3 and loop 2
  // put a count of 8 in the same slot, a late worker could still claim index 3 for loop 1.
  const Slot& slot = slots_[loop & 1];
  uint64_t cur = next_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<uint32_t>(cur >> 32) != loop) return;
    const uint64_t index = cur & 0xffffffffu;
    // Read before the claim; only used when the claim proves it current.
    const Job* job = slot.job.load(std::memory_order_relaxed);
    const uint64_t count = slot.count.load(std::memory_order_relaxed);
    if (index >= count) return;
    if (!next_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    (*job)(index, worker);
    done_.fetch_add(1, std::memory_order_acq_rel);
    cur = next_.load(std::memory_order_acquire);
  }
}

void ThreadPool::parallelFor(size_t count, const std::function<void(size_t, unsigned)>& fn) {
  if (count == 0) return;
  if (threads_ == 1 || count == 1) {
    for (size_t i = 0; i < count; ++i) fn(i, 0);
    return;
  }
  const uint32_t loop = ++loops_;
  Slot& slot = slots_[loop & 1];
  slot.job.store(&fn, std::memory_order_relaxed);
  slot.count.store(count, std::memory_order_relaxed);
  // Must precede the store to next_, or early completions would be wiped out and the wait below
  // would never end.
  done_.store(0, std::memory_order_relaxed);
  next_.store(static_cast<uint64_t>(loop) << 32, std::memory_order_release);
  wake_.store(loop, std::memory_order_release);
  wake_.notify_all();
  runIndices(loop, 0);
  // Waits for finished calls, not claimed ones, so fn outlives every use of it.
  for (int spin = 0; done_.load(std::memory_order_acquire) != count; ++spin) {
    if (spin < kSpins) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void ThreadPool::workerLoop(unsigned index) {
  uint32_t seen = 0;
  for (;;) {
    uint32_t w = wake_.load(std::memory_order_acquire);
    for (int spin = 0; w == seen && spin < kSpins; ++spin) {
      _mm_pause();
      w = wake_.load(std::memory_order_acquire);
    }
    if (w == seen) {
      wake_.wait(seen, std::memory_order_acquire);
      continue;
    }
    seen = w;
    if (stop_.load()) return;
    runIndices(w, index);
  }
}

}  // namespace engine::runtime
