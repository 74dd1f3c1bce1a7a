#include "connection.hpp"

#include <array>
#include <chrono>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace mirelo {

namespace {

// How long, and for how many bytes, an answered client may keep sending
// before its connection is closed regardless. A client that reads its answer
// and closes is let go at once.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  // Stream events are small writes; don't let them wait for delayed ACKs.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<Result<std::size_t>> Connection::receiveSome(std::span<char> into) {
  auto [error, received] =
      co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
  if (error) co_return Failure::network(error);
  co_return received;
}

void Connection::cancel() noexcept {
  if (cancelled_ || !socket_.is_open()) return;
  cancelled_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Connection::close() {
  if (!socket_.is_open()) co_return;
  if (cancelled_ && !sendFailure_) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(socket_.get_executor(), kLingerTime);
    std::array<char, 4096> discarded;
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto outcome = co_await (socket_.async_read_some(asio::buffer(discarded), asio::as_tuple(asio::use_awaitable)) ||
                               deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() != 0) break;  // the time is up
      const auto [error, received] = std::get<0>(outcome);
      if (error) break;  // the client closed (or reset)
      total += received;
    }
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<Result<void>> Connection::sendAll(std::string bytes) {
  if (sendFailure_) co_return Failure::network(sendFailure_);
  auto [error, written] = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  std::ignore = written;
  if (error) {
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
