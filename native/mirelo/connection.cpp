#include "connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deadline_watch.hpp"

namespace mirelo {

namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

int takeDescriptor(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  const int fd = socket.release(ignored);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, int acceptedDescriptor) noexcept
    : executor_(std::move(executor)), waits_(&WaitSet::of(executor_)), fd_(acceptedDescriptor) {}

Connection::Connection(asio::ip::tcp::socket socket)
    : executor_(socket.get_executor()), waits_(&WaitSet::of(executor_)), fd_(takeDescriptor(socket)) {}

Connection::Connection(Connection&& other) noexcept
    : WatchedHook(),
      executor_(std::move(other.executor_)),
      waits_(other.waits_),
      fd_(std::exchange(other.fd_, -1)),
      started_(other.started_),
      deadline_(other.deadline_),
      timeouts_(other.timeouts_),
      expired_(other.expired_),
      sendFailure_(other.sendFailure_),
      cancelled_(other.cancelled_),
      lingerNeeded_(other.lingerNeeded_),
      writes_(other.writes_) {}

Connection::~Connection() { closeDescriptor(); }

void Connection::closeDescriptor() noexcept {
  // Closing takes the descriptor out of the wait set as well.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
  waits_->cancel(waiter_);
}

boost::system::error_code Connection::outcomeOf(boost::system::error_code error) noexcept {
  if (!expired_) return error;
  expired_ = false;
  return asio::error::timed_out;
}

asio::awaitable<boost::system::error_code> Connection::waitUntil(WaitSet::Direction direction) {
  if (expired_) co_return outcomeOf({});
  auto [error] = co_await waits_->wait(waiter_, fd_, direction, executor_, asio::as_tuple(asio::use_awaitable));
  if (error) co_return outcomeOf(error);
  // Ready, even if the deadline passed meanwhile: the next wait ends at once.
  co_return boost::system::error_code();
}

asio::awaitable<Result<std::size_t>> Connection::receiveSome(std::span<char> into) {
  if (expired_) co_return Failure::network(outcomeOf({}));
  if (fd_ < 0) co_return Failure::network(asio::error::bad_descriptor);
  for (;;) {
    // The bytes are usually there already; wait only when they are not.
    const ssize_t received = ::recv(fd_, into.data(), into.size(), 0);
    if (received > 0) co_return static_cast<std::size_t>(received);
    if (received == 0) co_return Failure::network(asio::error::eof);
    if (errno == EINTR) continue;
    if (!wouldBlock()) co_return Failure::network(lastError());
    const boost::system::error_code error = co_await waitUntil(WaitSet::Direction::read);
    if (error) co_return Failure::network(error);
  }
}

std::size_t Connection::available() const noexcept {
  int count = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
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
  if (cancelled_ && mustLinger() && timeouts_ != nullptr && !sendFailure_) {
    deadlineIn(kLingerTime);
    std::array<char, 4096> discarded;
    for (std::size_t total = 0; total < kLingerBytes && !expired_;) {
      const ssize_t received = ::recv(fd_, discarded.data(), discarded.size(), 0);
      if (received > 0) {
        total += static_cast<std::size_t>(received);
        continue;
      }
      if (received < 0 && errno == EINTR) continue;
      // The client closed (or reset); or, once waited for, the time is up.
      if (received == 0 || !wouldBlock()) break;
      if (co_await waitUntil(WaitSet::Direction::read)) break;
    }
  }
  noDeadline();
  closeDescriptor();
}

asio::awaitable<Result<void>> Connection::sendAll(std::string bytes) {
  if (sendFailure_) co_return Failure::network(sendFailure_);
  if (fd_ < 0) co_return Failure::network(asio::error::bad_descriptor);
  // Most answers fit the socket's buffer and go in one call. A client that
  // takes nothing for sendProgress fails the send; each piece it takes
  // renews the deadline.
  boost::system::error_code error;
  for (std::size_t sent = 0; sent < bytes.size() && !error;) {
    if (expired_) {
      error = outcomeOf(asio::error::operation_aborted);
      break;
    }
    const ssize_t written = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (written > 0) {
      ++writes_;
      sent += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && !wouldBlock()) {
      error = lastError();
      break;
    }
    if (timeouts_ != nullptr) deadlineIn(timeouts_->sendProgress);
    error = co_await waitUntil(WaitSet::Direction::write);
  }
  noDeadline();
  if (error) {
    sendFailure_ = error;
    co_return Failure::network(sendFailure_);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send(Connection& connection, std::string bytes) {
  Result<void> sent = co_await connection.sendAll(std::move(bytes));
  co_return sent;
}

}  // namespace mirelo
