#include "http/h2_memory.hpp"

#include "http/h2_limits.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace sidecar::http {

namespace {

// Every block starts with its class (or kDirect or kMapped and its size for a
// block the system holds alone); the header keeps the payload aligned as
// malloc's is.
constexpr std::size_t kDirect = H2Memory::kClassBytes.size();
constexpr std::size_t kMapped = kDirect + 1;
struct alignas(alignof(std::max_align_t)) BlockHeader {
  std::size_t sizeClass;
  std::size_t bytes;  // the payload's capacity
};

BlockHeader* headerOf(void* payload) { return static_cast<BlockHeader*>(payload) - 1; }

std::size_t classFor(std::size_t n) {
  for (std::size_t c = 0; c < H2Memory::kClassBytes.size(); ++c)
    if (n <= H2Memory::kClassBytes[c]) return c;
  return kDirect;
}

std::size_t pageBytes() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The library's outbound frame buffer (16 KiB, allocated with the session) is
// written from its start: an idle connection touches its first page only.
// Pages of its own keep the rest out of the resident set, where recycled heap
// memory (a handshake's freed buffers) would already be resident. Null when
// the system refuses a mapping; the heap serves then.
BlockHeader* mapBlock(std::size_t n) {
  if (n > static_cast<std::size_t>(-1) / 2) return nullptr;
  auto page = pageBytes();
  auto total = (sizeof(BlockHeader) + n + page - 1) / page * page;
  void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* h = static_cast<BlockHeader*>(m);
  h->sizeClass = kMapped;
  h->bytes = total - sizeof(BlockHeader);
  return h;
}

void freeBlock(BlockHeader* h) {
  if (h->sizeClass == kMapped)
    munmap(h, sizeof(BlockHeader) + h->bytes);
  else
    std::free(h);
}

void* libMalloc(std::size_t n, void* self) { return static_cast<H2Memory*>(self)->allocate(n); }
void libFree(void* p, void* self) { static_cast<H2Memory*>(self)->release(p); }
void* libRealloc(void* p, std::size_t n, void* self) { return static_cast<H2Memory*>(self)->reallocate(p, n); }
void* libCalloc(std::size_t count, std::size_t size, void* self) {
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
  void* p = static_cast<H2Memory*>(self)->allocate(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

}  // namespace

H2Memory::H2Memory() : mem_{this, libMalloc, libFree, libCalloc, libRealloc} {}

H2Memory::~H2Memory() { trim(); }

void* H2Memory::allocate(std::size_t n) {
  auto c = classFor(n);
  if (c != kDirect && free_[c]) {
    FreeBlock* b = free_[c];
    free_[c] = b->next;
    cachedBytes_ -= kClassBytes[c];
    return b;
  }
  if (n >= kH2MappedBlockBytes)
    if (auto* h = mapBlock(n)) return h + 1;
  std::size_t bytes = c == kDirect ? n : kClassBytes[c];
  if (bytes > static_cast<std::size_t>(-1) - sizeof(BlockHeader)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
  if (!h) return nullptr;
  h->sizeClass = c;
  h->bytes = bytes;
  return h + 1;
}

void H2Memory::release(void* p) {
  if (!p) return;
  auto* h = headerOf(p);
  auto c = h->sizeClass;
  if (c >= kDirect || cachedBytes_ + kClassBytes[c] > kH2MemoryCacheBytes) {
    freeBlock(h);
    return;
  }
  auto* b = ::new (p) FreeBlock{free_[c]};
  free_[c] = b;
  cachedBytes_ += kClassBytes[c];
}

void* H2Memory::reallocate(void* p, std::size_t n) {
  if (!p) return allocate(n);
  auto* h = headerOf(p);
  // A block the system holds alone is given back when it would be less than half used.
  if (n <= h->bytes && (h->sizeClass < kDirect || n * 2 > h->bytes)) return p;
  void* q = allocate(n);
  if (!q) return nullptr;
  std::memcpy(q, p, n < h->bytes ? n : h->bytes);
  release(p);
  return q;
}

void H2Memory::trim() {
  for (auto& head : free_) {
    while (head) {
      FreeBlock* b = head;
      head = b->next;
      std::free(headerOf(b));
    }
  }
  cachedBytes_ = 0;
}

}  // namespace sidecar::http
