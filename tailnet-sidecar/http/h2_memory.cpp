#include "http/h2_memory.hpp"

#include "http/h2_limits.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace sidecar::http {

namespace {

// Every block starts with its class (or kDirect and its size for a block the
// system holds alone); the header keeps the payload aligned as malloc's is.
constexpr std::size_t kDirect = H2Memory::kClassBytes.size();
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
  if (c == kDirect || cachedBytes_ + kClassBytes[c] > kH2MemoryCacheBytes) {
    std::free(h);
    return;
  }
  auto* b = ::new (p) FreeBlock{free_[c]};
  free_[c] = b;
  cachedBytes_ += kClassBytes[c];
}

void* H2Memory::reallocate(void* p, std::size_t n) {
  if (!p) return allocate(n);
  auto* h = headerOf(p);
  if (n <= h->bytes && (h->sizeClass != kDirect || n * 2 > h->bytes)) return p;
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
