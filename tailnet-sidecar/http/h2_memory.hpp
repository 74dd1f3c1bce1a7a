#pragma once
// The memory of one connection's HTTP/2 library state. The library's small
// blocks (a stream, a queued frame, a header field's buffer) come and go with
// every request; a free list per size class keeps them for the connection's
// next request instead of a round trip through malloc each time. What the
// lists keep is bounded (kH2MemoryCacheBytes) and given back when the
// connection goes quiet (trim).
//
// Threads: the connection's executor only. Must outlive the library session
// it serves (every block goes back to it before it is destroyed).

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>

namespace sidecar::http {

class H2Memory {
 public:
  H2Memory();
  ~H2Memory();
  H2Memory(const H2Memory&) = delete;
  H2Memory& operator=(const H2Memory&) = delete;

  // For nghttp2_session_server_new3; the library copies it.
  nghttp2_mem* mem() { return &mem_; }

  // Null when the system has no memory, as malloc.
  void* allocate(std::size_t n);
  void release(void* p);
  // realloc's contract: null `p` allocates, the contents up to the smaller
  // size are kept, null back leaves `p` as it was.
  void* reallocate(void* p, std::size_t n);

  // Gives every cached block back to the system.
  void trim();
  std::size_t cachedBytes() const { return cachedBytes_; }

  // Payload sizes of the classes; larger blocks go straight to the system.
  static constexpr std::array<std::size_t, 6> kClassBytes = {64, 128, 256, 512, 1024, 2048};

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  std::array<FreeBlock*, kClassBytes.size()> free_{};
  std::size_t cachedBytes_ = 0;
  nghttp2_mem mem_;
};

}  // namespace sidecar::http
