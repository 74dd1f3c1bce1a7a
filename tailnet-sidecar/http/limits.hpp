#pragma once
// Every size bound of the HTTP front and the proxy, in one place.

#include <cstddef>

namespace sidecar::http {

// A request head beyond this gets 431.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Backend answers: generous, they come from our own host.
inline constexpr std::size_t kMaxResponseHeadBytes = 256 * 1024;
// One chunk-size line with its extensions; 16 hex digits, which is every
// size that fits in 64 bits.
inline constexpr std::size_t kMaxChunkLine = 4096;
inline constexpr std::size_t kMaxChunkSizeDigits = 16;
// All trailer fields of one body together.
inline constexpr std::size_t kMaxTrailerBytes = 16 * 1024;
// Unread request body the server reads off to keep a connection alive.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// Answer bytes held before a write when the handler does not flush.
inline constexpr std::size_t kWriteBufferBytes = 32 * 1024;
// One read from a socket.
inline constexpr std::size_t kReadChunkBytes = 64 * 1024;
// One read of the watch for a peer that goes away while its answer is made.
inline constexpr std::size_t kWatchReadBytes = 4096;
// Pipelined bytes kept while a request is in flight.
inline constexpr std::size_t kMaxPipelinedBytes = kMaxHeadBytes + 4096;
// Informational answers relayed before the final one; a backend that sends
// more is treated as broken and the peer gets a 502.
inline constexpr int kMaxInterimAnswers = 5;
// Idle backend connections kept for reuse.
inline constexpr std::size_t kMaxIdleBackendConns = 128;

}  // namespace sidecar::http
