#pragma once
// Bounds on what one connection may make the server hold. The request reader
// keeps a whole request in memory, so without these a local client could make
// the process allocate without end.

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
// Nesting of arrays and objects accepted in a JSON body.
inline constexpr int kMaxJSONDepth = 256;

}  // namespace mirelo
