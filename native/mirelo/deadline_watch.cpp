/*
 * Ends connection waits that have run past their deadline, using one coroutine that sleeps for a
 * tick and then checks each watched connection. The constructor derives the tick from the timeouts
 * once, so every later sweep keeps the same pace. The timeouts can come from the environment,
 * where text that does not parse leaves the defaults in force.
 */
#include "deadline_watch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirelo {

namespace {

std::chrono::milliseconds tickFor(const Timeouts& timeouts) {
  // With a shortest time of 100 ms the tick is 25 ms; 20 ms would give 5 and is raised to 10,
  // while 8 s would give 2 s and is cut to 1 s.
  const auto shortest = std::min({timeouts.head, timeouts.bodyProgress, timeouts.sendProgress, kLingerTime});
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

DeadlineWatch::DeadlineWatch(Timeouts timeouts) : timeouts_(timeouts), tick_(tickFor(timeouts)) {}

asio::awaitable<void> DeadlineWatch::run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick_);
    // as_tuple hands the error back as a value, so a cancelled wait ends the loop instead of
    // throwing.
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    const auto now = Connection::Clock::now();
    // Expiring only cancels waits, which resume later: nothing unlinks here.
    for (Connection& connection : connections_) connection.expireIfDue(now);
  }
}

Timeouts timeoutsFromEnvironment() {
  Timeouts timeouts;
  const char* text = std::getenv("MIRELO_TEST_TIMEOUT_MS");
  if (text == nullptr) return timeouts;
  const std::string_view value(text);
  long milliseconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
  // The whole text must be the number: "250" sets 250 ms, but "250ms" stops short of the end and
  // is ignored, as are zero, negative and overflowing values.
  if (error != std::errc() || end != value.data() + value.size() || milliseconds <= 0) return timeouts;
  const std::chrono::milliseconds each(milliseconds);
  return Timeouts{each, each, each};
}

}  // namespace mirelo
