#pragma once
// Hands items from a generating thread to the network thread one at a time.
// The producer waits until the previous item was taken, so a slow client
// slows the generation instead of piling up events.
//
// Producer side (any one thread): offer() for each item, finish() once at the
// end. Consumer side (coroutines on the executor given at construction):
// take() until the finishing item arrives; abandon() when the items are no
// longer wanted, after which offer() refuses and the producer should stop.

#include <atomic>
#include <semaphore>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace mirelo {

namespace asio = boost::asio;

template <class Item>
class StreamHandOff {
 public:
  explicit StreamHandOff(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  // False, without delivering, once the consumer has abandoned the stream.
  bool offer(Item item) {
    if (abandoned_.load()) return false;
    return deliver(std::move(item));
  }

  // The last item; delivered even to a consumer that abandoned the stream,
  // which is how it learns that the producer is done.
  void finish(Item item) { deliver(std::move(item)); }

  asio::awaitable<Item> take() {
    auto [error, item] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    std::ignore = error;  // the channel is never closed or cancelled
    free_.release();
    co_return std::move(item);
  }

  void abandon() { abandoned_.store(true); }

 private:
  bool deliver(Item item) {
    free_.acquire();
    // The slot is free only after the consumer took the previous item, so the
    // one-place buffer has room.
    return channel_.try_send(boost::system::error_code(), std::move(item));
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code, Item)> channel_;
  std::binary_semaphore free_{1};
  std::atomic<bool> abandoned_{false};
};

}  // namespace mirelo
