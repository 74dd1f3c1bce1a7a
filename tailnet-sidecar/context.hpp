#pragma once
// Two small tools of the supervisor's single io_context thread: a
// cancellation context that ends the node-layer calls made "on" it, and a
// bounded mailbox whose sends never block. Neither is thread-safe: both live
// on the loop's thread, where every task that touches them runs.

#include <tailnet_node/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <utility>

namespace sidecar {

namespace asio = boost::asio;

class CancelContext {
 public:
  explicit CancelContext(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  bool cancelled() const { return cancelled_; }

  // Idempotent. Ends every call in flight through run() and calls the hooks.
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& sig : inFlight_) sig.emit(asio::cancellation_type::terminal);
    for (auto& hook : hooks_) hook();
  }

  void onCancel(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

  // Runs one call on this context: it is cancelled when the context is, and a
  // call made after cancellation fails at once with "context canceled".
  template <class T>
  asio::awaitable<tailnet_node::Result<T>> run(asio::awaitable<tailnet_node::Result<T>> op) {
    if (cancelled_) co_return canceledError();
    auto sig = inFlight_.emplace(inFlight_.end());
    // co_spawn hands a default-constructed value to its handler on its error
    // path, which a Result has not; an optional carries it instead.
    std::optional<tailnet_node::Result<T>> r = co_await asio::co_spawn(
        ex_, wrap(std::move(op)), asio::bind_cancellation_slot(sig->slot(), asio::use_awaitable));
    inFlight_.erase(sig);
    if (!r) co_return canceledError();
    co_return std::move(*r);
  }

  static tailnet_node::Error canceledError() { return tailnet_node::Error{"context canceled", tailnet_node::ErrorCode::canceled}; }

 private:
  template <class T>
  static asio::awaitable<std::optional<tailnet_node::Result<T>>> wrap(asio::awaitable<tailnet_node::Result<T>> op) {
    tailnet_node::Result<T> r = co_await std::move(op);
    co_return std::optional<tailnet_node::Result<T>>(std::move(r));
  }

  asio::any_io_executor ex_;
  bool cancelled_ = false;
  std::list<asio::cancellation_signal> inFlight_;
  std::list<std::function<void()>> hooks_;
};

// A channel of errors with a fixed room; a send that would not fit is a
// programming error (each sender sends at most once and the room fits them all).
class ErrorMailbox {
 public:
  explicit ErrorMailbox(std::size_t capacity) : capacity_(capacity) {}

  void onSend(std::function<void()> notify) { notify_ = std::move(notify); }

  void send(tailnet_node::Error err) {
    assert(items_.size() < capacity_);
    if (items_.size() >= capacity_) return;
    items_.push_back(std::move(err));
    if (notify_) notify_();
  }

  bool ready() const { return !items_.empty(); }

  tailnet_node::Error take() {
    tailnet_node::Error e = std::move(items_.front());
    items_.pop_front();
    return e;
  }

 private:
  std::size_t capacity_;
  std::deque<tailnet_node::Error> items_;
  std::function<void()> notify_;
};

}  // namespace sidecar
