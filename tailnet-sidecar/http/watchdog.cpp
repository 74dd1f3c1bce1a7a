/*
 * Enforces either a fixed deadline or a limit on silence with one timer. Setting a limit records
 * it and calls arm, which makes sure a wait ends no later than that; fire then compares the limit
 * now in force with the clock, and acts or arms again.
 */
#include "http/watchdog.hpp"

namespace sidecar::http {

// What the timer's handler holds: the watchdog may be gone when a cancelled
// wait completes.
struct Watchdog::Shared {
  explicit Shared(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  Clock::time_point armedFor = Clock::time_point::max();  // max: no wait pending
  Watchdog* owner = nullptr;
};

Watchdog::Watchdog(asio::any_io_executor ex, Stream& stream)
    : stream_(stream), shared_(std::make_shared<Shared>(std::move(ex))) {
  shared_->owner = this;
}

Watchdog::~Watchdog() {
  shared_->owner = nullptr;
  shared_->timer.cancel();
}

void Watchdog::arm(Clock::time_point at) {
  auto& s = *shared_;
  // A wait that fires earlier looks again then.
  if (s.armedFor <= at) return;
  // With a wait pending for 10 s, a limit at 30 s never gets here, while one at 5 s does:
  // expires_at cancels the older wait, whose handler sees the error and returns.
  s.armedFor = at;
  s.timer.expires_at(at);
  s.timer.async_wait([sh = shared_](const error_code& ec) {
    if (ec || sh->owner == nullptr) return;
    // Reset before fire(), or arm would take this finished wait for a pending one.
    sh->armedFor = Clock::time_point::max();
    sh->owner->fire();
  });
}

void Watchdog::fire() {
  const auto now = Clock::now();
  switch (mode_) {
    case Mode::None:
      return;
    case Mode::Deadline:
      if (now >= deadline_) {
        mode_ = Mode::None;
        expired_ = true;
        stream_.cancel();
        return;
      }
      arm(deadline_);
      return;
    case Mode::Progress: {
      if (!going_()) {
        mode_ = Mode::None;
        return;
      }
      const auto due = reader_->lastProgress() + limit_;
      if (now >= due) {
        mode_ = Mode::None;
        expired_ = true;
        stream_.close();
        return;
      }
      arm(due);
      return;
    }
  }
}

void Watchdog::expireAt(Clock::time_point at) {
  mode_ = Mode::Deadline;
  deadline_ = at;
  expired_ = false;
  arm(at);
}

void Watchdog::whileProgressing(const Reader& reader, std::chrono::milliseconds limit, std::function<bool()> going) {
  mode_ = Mode::Progress;
  reader_ = &reader;
  limit_ = limit;
  going_ = std::move(going);
  expired_ = false;
  arm(Clock::now() + limit);
}

// The timer keeps running and fire finds nothing to do; expired() keeps its value.
void Watchdog::clear() { mode_ = Mode::None; }

}  // namespace sidecar::http
