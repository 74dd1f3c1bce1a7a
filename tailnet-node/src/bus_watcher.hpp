#pragma once
// One streaming watch-ipn-bus request, read line by line.
//
// Threads: the executor of the transport. The stream has no deadline once
// its head has arrived; it ends on the daemon's side, by close(), or by
// cancelling the coroutine awaiting next(). After the first failure every
// next() returns that failure again.

#include "local_client.hpp"
#include "local_connection.hpp"

#include <tailnet_node/node.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tailnet_node::detail {

asio::awaitable<Result<std::unique_ptr<BusWatcher>>> openBusWatcher(LocalTransport& transport, unsigned mask,
                                                                     std::chrono::milliseconds headTimeout,
                                                                     ExitProbe exitProbe);

// Splits a growing buffer into lines; kept apart from the socket so that
// partial lines, blank lines and the last line without a line feed are
// testable on their own.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine) : max_(maxLine) {}
  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next complete, non-empty line (a CR before the LF is dropped).
  std::optional<std::string> next();
  // What is left when the stream ends: a last line without its line feed.
  std::optional<std::string> rest();
  bool overflowed() const { return pending_.size() - start_ > max_; }

 private:
  std::string pending_;
  std::size_t start_ = 0;
  // Where the search for the next line feed resumes: bytes before it hold
  // none, so a line that arrives in pieces is scanned once (linear cost).
  std::size_t scanned_ = 0;
  std::size_t max_;
};

}  // namespace tailnet_node::detail
