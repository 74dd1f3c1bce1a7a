/*
 * Wraps one TCP socket for coroutines and reports I/O errors as Result values, not exceptions. The
 * first send error is kept and answers every later send.
 */
#include "Connection.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace mirelo {

Connection::Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  // Stream events are small writes; don't let them wait for delayed ACKs.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<Result<std::size_t>> Connection::receiveSome(std::span<char> into) {
  // May deliver fewer bytes than the span holds; the peer closing its side arrives as an error,
  // hence as a Failure.
  auto [error, received] =
      co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
  if (error) co_return Failure::network(error);
  co_return received;
}

void Connection::cancel() noexcept {
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  // FIN after the last byte sent, then let go of the socket.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Closing also aborts a pending read or write, which then completes with an error.
  socket_.close(ignored);
}

// Taking bytes by value keeps them in the coroutine frame, alive until the write completes.
asio::awaitable<Result<void>> Connection::sendAll(std::string bytes) {
  if (sendFailure_) co_return Failure::network(sendFailure_);
  auto [error, written] = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  std::ignore = written;
  if (error) {
    // Part of the bytes may already be out, so a later send could not continue the stream intact.
    sendFailure_ = error;
    co_return Failure::network(error);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send(Connection& connection, std::string bytes) {
  Result<void> sent = co_await connection.sendAll(std::move(bytes));
  co_return sent;
}

}  // namespace mirelo
