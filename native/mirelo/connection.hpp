#pragma once
// One accepted client connection. All its operations run on the server's one
// network thread (the io executor): call them from a coroutine running there.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list_hook.hpp>

#include "failure.hpp"
#include "limits.hpp"
#include "wait_set.hpp"

namespace mirelo {

namespace asio = boost::asio;

class DeadlineWatch;

// Linked into its DeadlineWatch while it is watched; unlinks itself when it goes.
using WatchedHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// A connection is the bare non-blocking descriptor that accept4 gave:
// receives and sends are made on it directly, and only one that would block
// waits, in the WaitSet. A request that has arrived by the time it is read,
// answered in one write, thus costs one receive, one send and the close.
class Connection : public WatchedHook {
 public:
  using Clock = std::chrono::steady_clock;

  // A descriptor fresh from accept4 with SOCK_NONBLOCK; owned from here on.
  Connection(asio::any_io_executor executor, int acceptedDescriptor) noexcept;
  // Takes the descriptor of an accepted socket and makes it non-blocking.
  explicit Connection(asio::ip::tcp::socket socket);
  ~Connection();
  // Only before its first wait.
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;

  // Small writes of a stream must not wait for delayed ACKs; a one-write
  // answer has nothing for Nagle to hold back.
  void sendPromptly() noexcept;

  // From here on the connection's waits have deadlines (Timeouts in
  // limits.hpp): a wait whose deadline passes fails with
  // NetworkError{asio::error::timed_out}. Without a watch nothing times out.
  void watchBy(DeadlineWatch& watch);
  // The head must be complete within Timeouts::head of the connection's start.
  void headDeadline();
  // The body must make progress within Timeouts::bodyProgress from now.
  void bodyDeadline();
  // The watch's timeouts; null while unwatched.
  const Timeouts* timeouts() const noexcept { return timeouts_; }
  void noDeadline() noexcept { deadline_ = Clock::time_point::max(); }
  // The watch's part: ends the wait of a connection whose deadline has passed.
  void expireIfDue(Clock::time_point now) noexcept;

  // Waits for at least one byte; end of stream comes back as
  // NetworkError{asio::error::eof}.
  asio::awaitable<Result<std::size_t>> receiveSome(std::span<char> into);
  // Bytes received and not yet taken by receiveSome.
  std::size_t available() const noexcept;

  // Ends the connection: what was sent is still delivered (FIN after the
  // last byte), nothing more is sent or taken as a request. Safe to call more
  // than once. The descriptor itself is let go by close().
  void cancel() noexcept;
  // The whole request was read and nothing beyond it has arrived: unless the
  // answer takes more than one write, close() need not wait for the client
  // before it lets go of the socket.
  void requestFullyRead() noexcept { lingerNeeded_ = false; }
  bool cancelled() const noexcept { return cancelled_ || fd_ < 0; }

  // Lets go of the descriptor; the last thing done with a connection. After
  // cancel() it first discards what the client still sends, until the client
  // closes (for kLingerTime and kLingerBytes at most; not at all while
  // unwatched or after requestFullyRead()): closing a socket that holds
  // unread bytes resets the connection, and a reset throws away the part of
  // the answer the kernel has not sent yet.
  asio::awaitable<void> close();

  asio::any_io_executor executor() { return executor_; }
  // For a ClientWatch, which peeks at it from a generation's thread while the
  // network thread waits for that generation; open until close().
  int descriptor() const noexcept { return fd_; }

  // Sends all of bytes; see send() below.
  asio::awaitable<Result<void>> sendAll(std::string bytes);

 private:
  // The error a wait ended with, as its caller should see it.
  boost::system::error_code outcomeOf(boost::system::error_code error) noexcept;
  void deadlineIn(std::chrono::milliseconds timeout) noexcept;
  bool mustLinger() const noexcept;
  // Waits until the descriptor is ready in `direction`; an error ends the wait early.
  asio::awaitable<boost::system::error_code> waitUntil(WaitSet::Direction direction);
  void closeDescriptor() noexcept;

  asio::any_io_executor executor_;
  WaitSet* waits_;
  WaitSet::Waiter waiter_;
  int fd_ = -1;
  const Clock::time_point started_ = Clock::now();
  Clock::time_point deadline_ = Clock::time_point::max();
  const Timeouts* timeouts_ = nullptr;  // the watch's; null while unwatched
  bool expired_ = false;
  // The error of the first send that failed. The peer is gone by then, and
  // a later write could only fail again or wait for ever.
  boost::system::error_code sendFailure_;
  bool cancelled_ = false;
  bool lingerNeeded_ = true;
  int writes_ = 0;
};

// Sends all of bytes and waits, without blocking a thread, until the network
// stack has taken them. At most one send per connection at a time. After a
// failed send every later one fails at once with the same error. A client
// that takes no byte for Timeouts::sendProgress fails it with timed_out.
asio::awaitable<Result<void>> send(Connection& connection, std::string bytes);

}  // namespace mirelo
