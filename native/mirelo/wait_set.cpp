#include "wait_set.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace mirelo {

namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

// Epoll reports at most this many descriptors a call; more take another call.
constexpr int kReportsPerCall = 64;

}  // namespace

asio::execution_context::id WaitSet::id;

WaitSet::Waiter::~Waiter() {
  // A wait still pending here belongs to a coroutine that is being torn down
  // without resuming; its handler goes with it.
  auto handler = std::move(handler_);
  unlink();
}

WaitSet::WaitSet(asio::execution_context& context)
    : asio::execution_context::service(context), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

WaitSet::~WaitSet() {
  if (!handedOver_ && epoll_ >= 0) ::close(epoll_);
}

WaitSet& WaitSet::of(const asio::any_io_executor& executor) {
  return asio::use_service<WaitSet>(asio::query(executor, asio::execution::context));
}

void WaitSet::start(Waiter& waiter, int fd, Direction direction, const asio::any_io_executor& executor,
                    std::unique_ptr<Waiter::Pending> handler) {
  if (epoll_ < 0) {
    handler->post(boost::system::error_code(EMFILE, boost::system::system_category()));
    return;
  }
  watchSet(executor);
  epoll_event event{};
  event.events = (direction == Direction::read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT) | EPOLLONESHOT;
  event.data.ptr = &waiter;
  int armed = ::epoll_ctl(epoll_, waiter.registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
  // A connection moved before its first wait brings a fresh Waiter for a
  // descriptor the set may know already, and the other way round.
  if (armed != 0 && errno == EEXIST) armed = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  if (armed != 0 && errno == ENOENT) armed = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  if (armed != 0) {
    handler->post(lastError());
    return;
  }
  waiter.registered_ = true;
  waiter.handler_ = std::move(handler);
  waiting_.push_back(waiter);
}

void WaitSet::cancel(Waiter& waiter) noexcept {
  // The one-shot registration stays armed; if it fires, nobody is waiting.
  complete(waiter, asio::error::operation_aborted);
}

void WaitSet::complete(Waiter& waiter, boost::system::error_code error) {
  if (!waiter.handler_) return;
  auto handler = std::move(waiter.handler_);
  waiter.unlink();
  // Posted, never run from here: the drain must not resume a coroutine that
  // could close descriptors whose reports are still in its hands.
  handler->post(error);
}

void WaitSet::watchSet(const asio::any_io_executor& executor) {
  if (!watched_) {
    watched_.emplace(executor, epoll_);
    handedOver_ = true;
  }
  if (watching_) return;
  watching_ = true;
  watched_->async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code error) {
    watching_ = false;
    if (error) return;  // the context is going away
    drain();
    // Armed again at once: a report arriving from here on finds the wait.
    if (!waiting_.empty()) watchSet(watched_->get_executor());
  });
}

void WaitSet::drain() {
  std::array<epoll_event, kReportsPerCall> reports;
  for (;;) {
    const int count = ::epoll_wait(epoll_, reports.data(), kReportsPerCall, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    // Descriptors are closed only on this thread and not during this loop,
    // and a close takes its descriptor out of the set (this process neither
    // forks nor duplicates them), so every reported waiter is still there.
    for (int i = 0; i < count; ++i) complete(*static_cast<Waiter*>(reports[i].data.ptr), {});
    if (count < kReportsPerCall) return;
  }
}

void WaitSet::shutdown() {
  // Pending waits are destroyed, as the context destroys its own pending
  // operations: each handler takes its coroutine frame with it.
  while (!waiting_.empty()) {
    Waiter& waiter = waiting_.front();
    auto handler = std::move(waiter.handler_);
    waiter.unlink();
  }
  watched_.reset();
  epoll_ = -1;
}

}  // namespace mirelo
