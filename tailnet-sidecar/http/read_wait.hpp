#pragma once
// One readiness wait on a socket, shared by the stream's own read and a
// watcher of its peer. Asio completes the first of two waits queued on one
// descriptor at once and posts the second past the next epoll_wait: a read
// queued behind a watch's wait would be served a turn of the loop late.
// Attached to the one wait, both run in its completion.
//
// Threads: the socket's executor only.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

namespace sidecar::http {

namespace asio = boost::asio;
using boost::system::error_code;

// Told once when the socket became readable (or its wait ended:
// operation_aborted at a cancel or close).
class ReadableListener {
 public:
  virtual void readable(const error_code& ec) = 0;

 protected:
  ~ReadableListener() = default;
};

class SharedReadWait {
 public:
  explicit SharedReadWait(asio::ip::tcp::socket& socket);
  // Replaces the watcher still attached, if any.
  void watch(std::shared_ptr<ReadableListener> listener);
  // Completes with the wait: at once if it is pending already, else with one
  // armed now; operation_aborted when the caller's coroutine is cancelled.
  asio::awaitable<error_code> wait();

 private:
  struct Pending;
  Pending& pending();

  asio::ip::tcp::socket& socket_;
  // Owned by the wait's handler, so that an I/O context destroyed with the
  // wait pending frees the read's coroutine with it; expired when no wait is.
  std::weak_ptr<Pending> pending_;
};

}  // namespace sidecar::http
