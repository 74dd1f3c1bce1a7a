/*
 * Measures how fast the pool's threads together read memory, in bytes per second. The buffer is
 * split into 1 MiB chunks that parallelFor hands out, each chunk is summed, and the fastest of
 * five timed passes is returned. A result of 0 means the buffer could not be allocated.
 */
#include "engine/runtime/bandwidth.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace engine::runtime {

double measureReadBandwidth(ThreadPool& pool, size_t bytes) {
  constexpr size_t kChunk = size_t{1} << 20;
  // Whole chunks only, and at least one: 2.5 MiB becomes 2 MiB, 0 becomes 1 MiB. This also keeps
  // the size a multiple of the 64-byte alignment.
  bytes = std::max(kChunk, bytes / kChunk * kChunk);
  void* memory = std::aligned_alloc(64, bytes);
  if (!memory) return 0;
  std::unique_ptr<void, decltype(&std::free)> owner(memory, &std::free);
  auto* raw = static_cast<__m128i*>(memory);
  // Writing first backs the pages with real memory, so page faults stay out of the timed passes.
  std::memset(raw, 1, bytes);
  const size_t chunks = bytes / kChunk;
  std::atomic<long long> sink{0};
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    pool.parallelFor(chunks, [&](size_t c, unsigned) {
      const __m128i* p = raw + c * kChunk / sizeof(__m128i);
      // Four independent sums let additions overlap instead of each waiting for the last.
      __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
      for (size_t i = 0; i < kChunk / sizeof(__m128i); i += 4) {
        a0 = _mm_add_epi64(a0, _mm_load_si128(p + i));
        a1 = _mm_add_epi64(a1, _mm_load_si128(p + i + 1));
        a2 = _mm_add_epi64(a2, _mm_load_si128(p + i + 2));
        a3 = _mm_add_epi64(a3, _mm_load_si128(p + i + 3));
      }
      const __m128i s = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
      sink.fetch_add(_mm_cvtsi128_si64(s), std::memory_order_relaxed);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / seconds);
  }
  return sink.load() == 42 ? best + 1e-9 : best;  // keeps the sums observable
}

}  // namespace engine::runtime
