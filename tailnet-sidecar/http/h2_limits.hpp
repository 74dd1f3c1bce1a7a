#pragma once
// Every bound of the HTTP/2 side, in one place. The checklist behind them is
// the 2023-2024 HTTP/2 advisories: rapid reset, CONTINUATION floods, HPACK
// bombs, control-frame floods.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sidecar::http {

// Streams a peer may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr std::uint32_t kH2MaxConcurrentStreams = 100;
// Decoded header list of one request, each field counted as name + value + 32
// (SETTINGS_MAX_HEADER_LIST_SIZE); the same bound as an HTTP/1.1 head.
inline constexpr std::size_t kH2MaxHeaderListBytes = 64 * 1024;
// One header block on the wire: its frames and its encoded bytes. Browsers
// need one or two frames; anything far past that is a CONTINUATION flood.
inline constexpr int kH2MaxHeaderBlockFrames = 16;
inline constexpr std::size_t kH2MaxHeaderBlockBytes = 2 * kH2MaxHeaderListBytes;
// Flow control: what one stream's peer may send before the backend took it,
// and the connection's window, large enough that one slow upload never holds
// up the connection's other streams.
inline constexpr std::int32_t kH2StreamWindow = 128 * 1024;
inline constexpr std::int32_t kH2ConnectionWindow = 16 * 1024 * 1024;
// Answer bytes held per stream before the relay waits for the peer's window.
inline constexpr std::size_t kH2StreamSendBuffer = 64 * 1024;
// Freed blocks of the library one connection keeps for its next requests
// (see h2_memory.hpp); a quiet connection keeps none.
inline constexpr std::size_t kH2MemoryCacheBytes = 16 * 1024;
// Blocks of the library this large get pages of their own (see h2_memory.cpp).
inline constexpr std::size_t kH2MappedBlockBytes = 16 * 1024;
// Bytes handed to the socket in one write.
inline constexpr std::size_t kH2WriteBatchBytes = 64 * 1024;
// Rapid reset: streams the peer resets before their answer ended may exceed
// the streams it let complete by this much; beyond it the connection ends.
inline constexpr std::uint64_t kH2ResetAllowance = 200;
// Control frames (SETTINGS, PING, WINDOW_UPDATE, PRIORITY, empty DATA) are
// paid from a budget that refills with time and with useful work.
inline constexpr double kH2ControlBudget = 1000;
inline constexpr double kH2ControlRefillPerSecond = 200;
inline constexpr double kH2ControlRefillPerRequest = 10;
// ACKs (SETTINGS, PING) the library may queue unsent before it gives up.
inline constexpr std::size_t kH2MaxOutboundAcks = 100;
inline constexpr std::size_t kH2MaxSettingsEntries = 32;
// A connection whose writes make no progress for this long is closed (the
// other deadlines are the HTTP/1.1 side's, see Deadlines in server.hpp).
inline constexpr std::chrono::seconds kH2SendStall{60};
// How often the session looks at its deadlines: a tenth of the shortest,
// within these bounds.
inline constexpr std::chrono::milliseconds kH2WatchdogTickMin{5};
inline constexpr std::chrono::milliseconds kH2WatchdogTickMax{1000};

}  // namespace sidecar::http
