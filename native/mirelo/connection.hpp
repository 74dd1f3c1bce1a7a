#pragma once
// One accepted client connection. All its operations run on the server's one
// network thread (the io executor): call them from a coroutine running there.

#include <cstddef>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "failure.hpp"

namespace mirelo {

namespace asio = boost::asio;

class Connection {
 public:
  explicit Connection(asio::ip::tcp::socket socket);

  // Waits for at least one byte; end of stream comes back as
  // NetworkError{asio::error::eof}.
  asio::awaitable<Result<std::size_t>> receiveSome(std::span<char> into);

  // Ends the connection: what was sent is still delivered (FIN after the
  // last byte), nothing more is sent or taken as a request. Safe to call more
  // than once. The socket itself is let go by close().
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_ || !socket_.is_open(); }

  // Lets go of the socket; the last thing done with a connection. After
  // cancel() it first discards what the client still sends, until the client
  // closes (or for a short time at most): closing a socket that holds unread
  // bytes resets the connection, and a reset throws away the part of the
  // answer the kernel has not sent yet.
  asio::awaitable<void> close();

  asio::any_io_executor executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // Sends all of bytes; see send() below.
  asio::awaitable<Result<void>> sendAll(std::string bytes);

 private:
  asio::ip::tcp::socket socket_;
  // The error of the first send that failed. The peer is gone by then, and
  // the reactor may never report the dead socket again (its readiness edge
  // was spent on the failed write), so a later write would wait for ever.
  boost::system::error_code sendFailure_;
  bool cancelled_ = false;
};

// Sends all of bytes and waits, without blocking a thread, until the network
// stack has taken them. At most one send per connection at a time. After a
// failed send every later one fails at once with the same error.
asio::awaitable<Result<void>> send(Connection& connection, std::string bytes);

}  // namespace mirelo
