#pragma once
// A fixed set of worker threads that run parallel loops for the forward pass.
// Threads are created once; each loop wakes them, the caller works too, and
// the call returns when every index is done. Workers spin briefly before they
// sleep, since a decode step issues hundreds of short loops per token.
//
// The caller waits for the indices, not for the workers: a worker that the
// OS has descheduled (the machine is busy) does not hold up a loop it took no
// part in. Indices are claimed from a counter tagged with the loop's number,
// so a late worker can never claim an index of a later loop.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace engine::runtime {

class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads);  // threads in all, the caller included
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned size() const { return threads_; }

  // Calls fn(i, worker) for every i < count, spread over the threads; worker
  // is the calling thread's index (< size()) for per-thread scratch. fn must
  // not throw. One loop at a time: callers do not nest or share a pool.
  void parallelFor(size_t count, const std::function<void(size_t, unsigned)>& fn);

 private:
  using Job = std::function<void(size_t, unsigned)>;
  struct Slot {
    std::atomic<const Job*> job{nullptr};
    std::atomic<uint64_t> count{0};
  };

  void workerLoop(unsigned index);
  void runIndices(uint32_t loop, unsigned worker);

  unsigned threads_;
  std::vector<std::thread> workers_;
  uint32_t loops_ = 0;            // the caller's count of loops started
  Slot slots_[2];                 // the current loop's and the previous one's
  std::atomic<uint64_t> next_{0};  // loop number << 32 | next index
  std::atomic<uint64_t> done_{0};  // indices finished in the current loop
  std::atomic<uint32_t> wake_{0};  // the latest loop number, for waiting workers
  std::atomic<bool> stop_{false};
};

}  // namespace engine::runtime
