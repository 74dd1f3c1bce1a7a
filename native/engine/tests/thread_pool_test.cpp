/*
 * Checks that the pool runs the right number of calls, with worker numbers in range, over many
 * loops in a row, and that a pool of one stays on the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/runtime/thread_pool.hpp"

namespace engine::testing {
namespace {

TEST(ThreadPool, RunsEveryIndexOnceOverManyLoops) {
  runtime::ThreadPool pool(4);
  std::vector<std::atomic<int>> hits(1000);
  std::atomic<unsigned> maxWorker{0};
  for (int loop = 0; loop < 200; ++loop) {
    // Every seventh loop has a single index and takes the serial path between parallel ones. The
    // largest count is 996, which fits the 1000 counters.
    const size_t count = static_cast<size_t>(loop % 7 == 0 ? 1 : 1 + loop * 5);
    pool.parallelFor(count, [&](size_t i, unsigned worker) {
      hits[i].fetch_add(1);
      unsigned seen = maxWorker.load();
      // Raises the maximum; a failed exchange reloads seen.
      while (worker > seen && !maxWorker.compare_exchange_weak(seen, worker)) {
      }
    });
  }
  int total = 0;
  for (auto& h : hits) total += h.load();
  int want = 0;
  for (int loop = 0; loop < 200; ++loop) want += loop % 7 == 0 ? 1 : 1 + loop * 5;
  EXPECT_EQ(total, want);
  EXPECT_LT(maxWorker.load(), 4u);
}

TEST(ThreadPool, SingleThreadRunsOnTheCaller) {
  runtime::ThreadPool pool(1);
  int sum = 0;
  pool.parallelFor(10, [&](size_t i, unsigned worker) {
    EXPECT_EQ(worker, 0u);
    sum += static_cast<int>(i);
  });
  EXPECT_EQ(sum, 45);
}

}  // namespace
}  // namespace engine::testing
