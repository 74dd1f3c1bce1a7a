#pragma once
// The deadlines of every connection, kept by one periodic sweep on the
// network thread instead of a timer per connection: a connection only stores
// the time its current wait must end by, which costs no system call, and the
// sweep ends the waits whose time has passed. A deadline is thus honoured to
// within one tick (a quarter of the shortest timeout, a second at most).
//
// Network thread only, like the connections it watches.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list.hpp>

#include "connection.hpp"
#include "limits.hpp"

namespace mirelo {

class DeadlineWatch {
 public:
  explicit DeadlineWatch(Timeouts timeouts);
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  const Timeouts& timeouts() const noexcept { return timeouts_; }
  std::chrono::milliseconds tick() const noexcept { return tick_; }

  // Watched until it is destroyed.
  void add(Connection& connection) noexcept { connections_.push_back(connection); }
  // Sweeps every tick, for ever (until its executor stops).
  asio::awaitable<void> run();

 private:
  const Timeouts timeouts_;
  const std::chrono::milliseconds tick_;
  boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>> connections_;
};

// Timeouts as configured: the defaults, or all three set to the milliseconds
// of MIRELO_TEST_TIMEOUT_MS when that holds a positive number, so that tests
// of the time-outs need not wait for the real ones.
Timeouts timeoutsFromEnvironment();

}  // namespace mirelo
