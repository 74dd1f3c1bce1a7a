#pragma once
// Limits and time-outs of the node layer, in one place.

#include <chrono>
#include <cstddef>

namespace tailnet_node::detail {

using namespace std::chrono_literals;

inline constexpr auto kCallTimeout = 10s;          // every LocalAPI call but the bus
inline constexpr auto kStartTimeout = 60s;         // POST start waits for the backend
inline constexpr auto kCertTimeout = 120s;         // a first issuance can take a minute
inline constexpr auto kSocketWaitTimeout = 30s;    // until the daemon's socket accepts
inline constexpr auto kSocketPollInterval = 20ms;
inline constexpr auto kTermGrace = 5s;             // SIGTERM, then SIGKILL
inline constexpr auto kReapPollInterval = 10ms;
inline constexpr auto kExitNoticeWait = 300ms;     // to name a daemon exit behind a bus EOF

inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;     // one LocalAPI answer
inline constexpr std::size_t kMaxBusLine = 64 * 1024 * 1024;  // old daemons send whole netmaps
inline constexpr std::size_t kMaxLogLine = 64 * 1024;         // longer daemon lines are split
inline constexpr std::size_t kMaxIdleConnections = 32;
inline constexpr std::size_t kSocketPathMax = 104;  // sun_path is 104 bytes on macOS, 108 on Linux

}  // namespace tailnet_node::detail
