#pragma once
// Bounds on what one connection may make the server hold. The request reader
// keeps a whole request in memory, so without these a local client could make
// the process allocate without end.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mirelo {

// Request line and header lines, terminator included.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Largest Content-Length accepted; larger requests are refused before their body is read.
inline constexpr std::int64_t kMaxBodyBytes = 16 * 1024 * 1024;
// Largest single receive; the buffer grows in steps of at most this much.
inline constexpr std::size_t kMaxReceiveBytes = 1024 * 1024;
// Receive step while only the head is expected.
inline constexpr std::size_t kHeadReceiveBytes = 16 * 1024;
// A chunked body's chunk-size line (size, extensions, CR LF) and its whole
// trailer section; extensions and trailers are skipped, so a few KiB is plenty.
inline constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;
inline constexpr std::size_t kMaxTrailerBytes = 16 * 1024;
// Nesting of arrays and objects accepted in a JSON body.
inline constexpr int kMaxJSONDepth = 256;

// How long a client may keep a connection waiting on it. Loopback clients
// are fast, so these are shorter than a public server's.
struct Timeouts {
  // From the connection's start until the head's last byte.
  std::chrono::milliseconds head{30'000};
  // Between two deliveries of the body.
  std::chrono::milliseconds bodyProgress{30'000};
  // While an answer waits for the client to take a byte (a stream whose
  // client stopped reading ends after this long).
  std::chrono::milliseconds sendProgress{30'000};
};

// After an answer, how long and how many bytes a client that still sends is
// given before its connection is closed regardless.
inline constexpr std::chrono::milliseconds kLingerTime{2'000};
inline constexpr std::size_t kLingerBytes = 1024 * 1024;

}  // namespace mirelo
