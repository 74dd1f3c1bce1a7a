#pragma once
// Hands event bytes from a generating thread to the network thread. Events
// that arrive while the network thread is still writing are gathered into its
// next write, so a fast model is not held to one system call per event; a
// slow client makes the producer wait once the gathered bytes reach the
// bound, so memory stays bounded and the client sets the pace.
//
// Producer side (one thread): offer() for each event, finish() once at the
// end. Consumer side (coroutines on the executor given at construction):
// take() until a batch carries the end; abandon() when the bytes are no
// longer wanted, after which offer() refuses and the producer should stop.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace mirelo {

namespace asio = boost::asio;

template <class End>
class StreamHandOff {
 public:
  struct Batch {
    std::string bytes;       // whole events, in order
    std::optional<End> end;  // set on the last batch
  };

  StreamHandOff(asio::any_io_executor executor, std::size_t maxPendingBytes)
      : doorbell_(std::move(executor), 1), maxPending_(maxPendingBytes) {}

  // False, without keeping the bytes, once the consumer has abandoned.
  bool offer(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return abandoned_ || pending_.size() < maxPending_; });
    if (abandoned_) return false;
    pending_ += bytes;
    ringLocked(lock);
    return true;
  }

  // Delivered even to a consumer that abandoned: it is how the consumer
  // learns that the producer is done.
  void finish(End end) {
    std::unique_lock lock(mutex_);
    end_ = std::move(end);
    ringLocked(lock);
  }

  asio::awaitable<Batch> take() {
    auto [error] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    std::ignore = error;  // the doorbell is never closed or cancelled
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      rung_ = false;
      batch.bytes = std::exchange(pending_, std::string());
      batch.end = std::exchange(end_, std::nullopt);
    }
    room_.notify_all();
    co_return batch;
  }

  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      pending_.clear();
    }
    room_.notify_all();
  }

 private:
  // One ring per batch: the doorbell holds at most one, and the consumer
  // clears `rung_` only after taking that one, so the send always has room.
  void ringLocked(std::unique_lock<std::mutex>& lock) {
    const bool ring = !rung_;
    rung_ = true;
    lock.unlock();
    if (ring) doorbell_.try_send(boost::system::error_code());
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
  const std::size_t maxPending_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::string pending_;
  std::optional<End> end_;
  bool rung_ = false;
  bool abandoned_ = false;
};

}  // namespace mirelo
