#pragma once
// A fixed set of worker threads that run parallel loops for the forward pass.
// Threads are created once; each loop wakes them, the caller works too, and
// the call returns when every index is done. Workers spin briefly before they
// sleep, since a decode step issues hundreds of short loops per token.

#include <atomic>
#include <cstddef>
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
  void workerLoop(unsigned index);
  void runIndices(unsigned worker);

  unsigned threads_;
  std::vector<std::thread> workers_;
  const std::function<void(size_t, unsigned)>* job_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<unsigned> busy_{0};
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace engine::runtime
