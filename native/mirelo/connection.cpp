#include "connection.hpp"

#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deadline_watch.hpp"

namespace mirelo {

Connection::Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

void Connection::sendPromptly() noexcept {
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void Connection::watchBy(DeadlineWatch& watch) {
  timeouts_ = &watch.timeouts();
  watch.add(*this);
}

void Connection::headDeadline() {
  if (timeouts_ != nullptr) deadline_ = started_ + timeouts_->head;
}

void Connection::bodyDeadline() {
  if (timeouts_ != nullptr) deadlineIn(timeouts_->bodyProgress);
}

void Connection::deadlineIn(std::chrono::milliseconds timeout) noexcept { deadline_ = Clock::now() + timeout; }

void Connection::expireIfDue(Clock::time_point now) noexcept {
  if (now < deadline_) return;
  deadline_ = Clock::time_point::max();
  // Also set when nothing waits right now: the next wait then ends at once.
  expired_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

boost::system::error_code Connection::outcomeOf(boost::system::error_code error) noexcept {
  if (!expired_) return error;
  expired_ = false;
  return asio::error::timed_out;
}

asio::awaitable<Result<std::size_t>> Connection::receiveSome(std::span<char> into) {
  if (expired_) co_return Failure::network(outcomeOf({}));
  auto [error, received] =
      co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
  if (error) co_return Failure::network(outcomeOf(error));
  co_return received;
}

bool Connection::mustLinger() const noexcept {
  // An answer that took several writes gave the client time to send more,
  // and may still be partly in the kernel's hands.
  return lingerNeeded_ || writes_ > 1;
}

void Connection::cancel() noexcept {
  if (cancelled_ || !socket_.is_open()) return;
  cancelled_ = true;
  if (!mustLinger()) return;  // close() sends the FIN
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Connection::close() {
  if (!socket_.is_open()) co_return;
  if (cancelled_ && mustLinger() && timeouts_ != nullptr && !sendFailure_) {
    deadlineIn(kLingerTime);
    std::array<char, 4096> discarded;
    for (std::size_t total = 0; total < kLingerBytes && !expired_;) {
      auto [error, received] =
          co_await socket_.async_read_some(asio::buffer(discarded), asio::as_tuple(asio::use_awaitable));
      if (error) break;  // the client closed (or reset), or the time is up
      total += received;
    }
  }
  noDeadline();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<Result<void>> Connection::sendAll(std::string bytes) {
  if (sendFailure_) co_return Failure::network(sendFailure_);
  // Written piece by piece so that each piece the client takes renews the deadline.
  for (std::size_t sent = 0; sent < bytes.size();) {
    if (timeouts_ != nullptr) deadlineIn(timeouts_->sendProgress);
    boost::system::error_code error = expired_ ? asio::error::operation_aborted : boost::system::error_code();
    std::size_t written = 0;
    if (!error) {
      ++writes_;
      std::tie(error, written) = co_await socket_.async_write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                                                   asio::as_tuple(asio::use_awaitable));
    }
    if (error) {
      noDeadline();
      sendFailure_ = outcomeOf(error);
      co_return Failure::network(sendFailure_);
    }
    sent += written;
  }
  noDeadline();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send(Connection& connection, std::string bytes) {
  Result<void> sent = co_await connection.sendAll(std::move(bytes));
  co_return sent;
}

}  // namespace mirelo
