#pragma once
// One connection's deadline. A single timer wait is pending at a time and is
// re-armed lazily when it fires: moving a deadline later, as every keep-alive
// request does, costs no timer operation.
//
// Threads: the connection's executor only.

#include "http/stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace sidecar::http {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(asio::any_io_executor ex, Stream& stream);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // At `at` the stream's pending operations are cancelled and expired()
  // becomes true: the side that was waiting decides what the peer hears.
  void expireAt(Clock::time_point at);
  // While `going()` holds, the stream is closed once `reader` has brought no
  // byte for `limit` (a body that stopped coming).
  void whileProgressing(const Reader& reader, std::chrono::milliseconds limit, std::function<bool()> going);
  // No deadline until the next call.
  void clear();
  bool expired() const { return expired_; }

 private:
  enum class Mode { None, Deadline, Progress };
  struct Shared;

  void arm(Clock::time_point at);
  void fire();

  Stream& stream_;
  std::shared_ptr<Shared> shared_;
  Mode mode_ = Mode::None;
  Clock::time_point deadline_{};
  const Reader* reader_ = nullptr;
  std::chrono::milliseconds limit_{};
  std::function<bool()> going_;
  bool expired_ = false;
};

}  // namespace sidecar::http
