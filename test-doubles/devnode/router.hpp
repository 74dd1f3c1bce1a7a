#pragma once

#include "request.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace devnode {

// The connection turns into a bus stream instead of answering once.
struct WatchBus {
  std::uint64_t mask = 0;
};
using Outcome = std::variant<Reply, WatchBus>;

// What happens before routing: an injected delay, and perhaps an answer in place of the real one.
struct Preflight {
  std::chrono::milliseconds delay{0};
  std::optional<Reply> reply;
};

// Maps requests to answers; called on the io_context's thread only.
class Router {
 public:
  virtual ~Router() = default;
  virtual Preflight preflight(const Request&) { return {}; }
  virtual Outcome route(const Request& req) = 0;
};

inline constexpr std::uint64_t notifyInitialState = 2;

}  // namespace devnode
