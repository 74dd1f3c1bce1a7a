#include "connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deadline_watch.hpp"

namespace mirelo {

namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

Connection::Connection(asio::any_io_executor executor, int acceptedDescriptor) noexcept
    : executor_(std::move(executor)), fd_(acceptedDescriptor) {}

Connection::Connection(asio::ip::tcp::socket socket)
    : executor_(socket.get_executor()), fd_(socket.native_handle()), socket_(std::move(socket)) {}

Connection::Connection(Connection&& other) noexcept
    : WatchedHook(),
      executor_(std::move(other.executor_)),
      fd_(std::exchange(other.fd_, -1)),
      socket_(std::move(other.socket_)),
      started_(other.started_),
      deadline_(other.deadline_),
      timeouts_(other.timeouts_),
      expired_(other.expired_),
      sendFailure_(other.sendFailure_),
      cancelled_(other.cancelled_),
      lingerNeeded_(other.lingerNeeded_),
      writes_(other.writes_) {
  other.socket_.reset();
}

Connection::~Connection() { closeDescriptor(); }

void Connection::closeDescriptor() noexcept {
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

bool Connection::adopt(boost::system::error_code& error) {
  if (socket_) return true;
  if (fd_ < 0) {
    error = asio::error::bad_descriptor;
    return false;
  }
  asio::ip::tcp::socket socket(executor_);
  socket.assign(asio::ip::tcp::v4(), fd_, error);
  if (error) return false;
  socket_.emplace(std::move(socket));
  return true;
}

asio::ip::tcp::socket& Connection::socket() {
  boost::system::error_code ignored;
  adopt(ignored);
  return *socket_;
}

void Connection::sendPromptly() noexcept {
  if (fd_ < 0) return;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
  if (!socket_) return;  // not registered, so nothing waits
  boost::system::error_code ignored;
  socket_->cancel(ignored);
}

boost::system::error_code Connection::outcomeOf(boost::system::error_code error) noexcept {
  if (!expired_) return error;
  expired_ = false;
  return asio::error::timed_out;
}

asio::awaitable<Result<std::size_t>> Connection::receiveSome(std::span<char> into) {
  if (expired_) co_return Failure::network(outcomeOf({}));
  boost::system::error_code error;
  if (!socket_) {
    // The bytes are usually there already; wait only when they are not.
    const ssize_t received = ::recv(fd_, into.data(), into.size(), 0);
    if (received > 0) co_return static_cast<std::size_t>(received);
    if (received == 0) co_return Failure::network(asio::error::eof);
    if (!wouldBlock() && errno != EINTR) co_return Failure::network(lastError());
    if (!adopt(error)) co_return Failure::network(error);
  }
  std::size_t received = 0;
  std::tie(error, received) =
      co_await socket_->async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
  if (error) co_return Failure::network(outcomeOf(error));
  co_return received;
}

bool Connection::mustLinger() const noexcept {
  // An answer that took several writes gave the client time to send more,
  // and may still be partly in the kernel's hands.
  return lingerNeeded_ || writes_ > 1;
}

void Connection::cancel() noexcept {
  if (cancelled_ || fd_ < 0) return;
  cancelled_ = true;
  if (!mustLinger()) return;  // close() sends the FIN
  ::shutdown(fd_, SHUT_WR);
}

asio::awaitable<void> Connection::close() {
  if (fd_ < 0) co_return;
  boost::system::error_code error;
  if (cancelled_ && mustLinger() && timeouts_ != nullptr && !sendFailure_ && adopt(error)) {
    deadlineIn(kLingerTime);
    std::array<char, 4096> discarded;
    for (std::size_t total = 0; total < kLingerBytes && !expired_;) {
      auto [readError, received] =
          co_await socket_->async_read_some(asio::buffer(discarded), asio::as_tuple(asio::use_awaitable));
      if (readError) break;  // the client closed (or reset), or the time is up
      total += received;
    }
  }
  noDeadline();
  closeDescriptor();
}

asio::awaitable<Result<void>> Connection::sendAll(std::string bytes) {
  if (sendFailure_) co_return Failure::network(sendFailure_);
  if (fd_ < 0) co_return Failure::network(asio::error::bad_descriptor);
  std::size_t sent = 0;
  if (!socket_) {
    // Most answers fit the socket's buffer and go in this one call.
    ++writes_;
    const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && !wouldBlock() && errno != EINTR) {
      sendFailure_ = lastError();
      co_return Failure::network(sendFailure_);
    }
    sent = written > 0 ? static_cast<std::size_t>(written) : 0;
    if (sent == bytes.size()) co_return Result<void>{};
    boost::system::error_code error;
    if (!adopt(error)) {
      sendFailure_ = error;
      co_return Failure::network(error);
    }
  }
  // Written piece by piece so that each piece the client takes renews the deadline.
  while (sent < bytes.size()) {
    if (timeouts_ != nullptr) deadlineIn(timeouts_->sendProgress);
    boost::system::error_code error = expired_ ? asio::error::operation_aborted : boost::system::error_code();
    std::size_t written = 0;
    if (!error) {
      ++writes_;
      std::tie(error, written) = co_await socket_->async_write_some(
          asio::buffer(bytes.data() + sent, bytes.size() - sent), asio::as_tuple(asio::use_awaitable));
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
