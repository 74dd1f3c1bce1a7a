#include "diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace mirelo {

namespace {

// A pipe that reports room for writing has a free page at least, so a write
// of this size cannot block on it.
constexpr std::size_t kWriteStep = 4096;
// How often a writer waiting for room looks whether it should stop.
constexpr int kPollMs = 100;

std::string droppedLine(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " diagnostic line was" : " diagnostic lines were") +
         " dropped: standard error was not taking them.\n";
}

}  // namespace

void prepareStandardStreams() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is fd itself.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

Diagnostics::Diagnostics(int fd, std::size_t maxQueuedBytes)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes), writer_([this] { run(); }) {}

Diagnostics::~Diagnostics() {
  flush(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void Diagnostics::line(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    if (queuedBytes_ + text.size() + 1 > maxQueuedBytes_) {
      ++droppedSinceReport_;
      ++droppedTotal_;
      return;
    }
    std::string entry;
    entry.reserve(text.size() + 1);
    entry.append(text);
    entry += '\n';
    queuedBytes_ += entry.size();
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void Diagnostics::flush(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  drained_.wait_for(lock, within, [this] { return queue_.empty() && !writing_; });
}

std::uint64_t Diagnostics::dropped() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

void Diagnostics::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || droppedSinceReport_ != 0; });
    if (queue_.empty() && droppedSinceReport_ == 0) return;  // stopping, nothing left
    std::string entry;
    if (!queue_.empty()) {
      entry = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= entry.size();
    }
    // Lines were turned away while the queue was full; it has drained now.
    if (queue_.empty() && droppedSinceReport_ != 0) entry += droppedLine(std::exchange(droppedSinceReport_, 0));
    writing_ = true;
    lock.unlock();
    writeOut(entry);
    lock.lock();
    writing_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

void Diagnostics::writeOut(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, kPollMs);
    if (polled < 0 && errno != EINTR) return;
    if (polled <= 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    if ((ready.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) return;  // nobody to read it
    const ssize_t written = ::write(fd_, bytes.data(), std::min(bytes.size(), kWriteStep));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace mirelo
