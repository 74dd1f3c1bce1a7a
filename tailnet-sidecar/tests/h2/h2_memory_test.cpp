// The library's per-connection memory: what realloc and calloc promise holds
// for reused blocks too, and what a connection keeps is bounded.
#include "http/h2_limits.hpp"
#include "http/h2_memory.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace sidecar::testing {
namespace {

using http::H2Memory;

void fill(void* p, std::size_t n, unsigned char seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i);
}
bool holds(const void* p, std::size_t n, unsigned char seed) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(seed + i)) return false;
  return true;
}

TEST(H2Memory, ReallocKeepsTheContentsAcrossClassesAndSizes) {
  struct Case {
    std::size_t from, to;
  };
  const Case cases[] = {
      {0, 1},       {1, 64},     {64, 65},        {65, 64},      {200, 2048},  {2048, 2049},
      {2049, 2048}, {5000, 100}, {100000, 50000}, {100000, 200}, {30, 100000}, {16384, 16385},
  };
  H2Memory mem;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    void* p = mem.allocate(c.from);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    fill(p, c.from, 7);
    void* q = mem.reallocate(p, c.to);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(holds(q, std::min(c.from, c.to), 7));
    fill(q, c.to, 9);  // the whole new size is ours (the sanitizer checks)
    mem.release(q);
  }
  // realloc of nothing allocates.
  void* fresh = mem.reallocate(nullptr, 10);
  ASSERT_NE(fresh, nullptr);
  mem.release(fresh);
}

TEST(H2Memory, CallocZeroesReusedBlocksAndRefusesOverflow) {
  H2Memory mem;
  auto* lib = mem.mem();
  for (std::size_t n : {1u, 64u, 500u, 2048u, 4000u}) {
    void* dirty = lib->malloc(n, lib->mem_user_data);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, n);
    lib->free(dirty, lib->mem_user_data);
    auto* z = static_cast<unsigned char*>(lib->calloc(1, n, lib->mem_user_data));
    ASSERT_NE(z, nullptr);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(z[i], 0) << n << " at " << i;
    lib->free(z, lib->mem_user_data);
  }
  EXPECT_EQ(lib->calloc(SIZE_MAX / 2, 4, lib->mem_user_data), nullptr);
  EXPECT_EQ(mem.allocate(SIZE_MAX - 8), nullptr);
  lib->free(nullptr, lib->mem_user_data);
}

TEST(H2Memory, WhatAConnectionKeepsIsBoundedAndGivenBack) {
  H2Memory mem;
  for (std::size_t size : H2Memory::kClassBytes) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 2 * http::kH2MemoryCacheBytes / size + 4; ++i) blocks.push_back(mem.allocate(size));
    for (void* b : blocks) mem.release(b);
    EXPECT_LE(mem.cachedBytes(), http::kH2MemoryCacheBytes) << size;
    EXPECT_GT(mem.cachedBytes(), 0u) << size;
    // A block of the class comes from what was kept.
    auto before = mem.cachedBytes();
    void* again = mem.allocate(size);
    EXPECT_EQ(mem.cachedBytes(), before - size);
    mem.release(again);
    mem.trim();
    EXPECT_EQ(mem.cachedBytes(), 0u);
  }
  // Blocks past the largest class are never kept.
  mem.release(mem.allocate(H2Memory::kClassBytes.back() + 1));
  EXPECT_EQ(mem.cachedBytes(), 0u);
}

TEST(H2Memory, ALargeBlockCostsOnlyThePagesWritten) {
  H2Memory mem;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* p = static_cast<unsigned char*>(mem.allocate(http::kH2MappedBlockBytes + 8 * page));
  ASSERT_NE(p, nullptr);
  p[0] = 1;  // as the library writes its first frame
  auto* first = reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(p) / page * page);
  std::vector<unsigned char> resident(http::kH2MappedBlockBytes / page + 8);
  ASSERT_EQ(mincore(first, resident.size() * page, resident.data()), 0);
  EXPECT_TRUE(resident[0] & 1);
  std::size_t more = 0;
  for (std::size_t i = 1; i < resident.size(); ++i) more += resident[i] & 1;
  EXPECT_EQ(more, 0u);
  mem.release(p);
}

}  // namespace
}  // namespace sidecar::testing
