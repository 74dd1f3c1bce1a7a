#include "scripted_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

namespace sidecar::testing {

namespace {

// send() may take only part of the data, so this loops until the rest is gone. MSG_NOSIGNAL turns
// a write to a vanished peer into a false result instead of a SIGPIPE that would kill the test
// process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only arms the reset: with linger on and a zero timeout, the caller's later close() sends RST
// instead of an orderly FIN.
void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

}  // namespace

ScriptedBackend::ScriptedBackend() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0 here, so the kernel picks a free one, and getsockname()
  // below reads back which.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 512) != 0)
    throw std::runtime_error("scripted backend: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because the accept loop uses the listening socket and the members declared after
  // the thread.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Shutting the sockets down wakes threads blocked in recv, send or accept, and setting released_
// frees those held in /stall. The acceptor is joined before the sessions are collected, so no
// session can be added after the swap.
ScriptedBackend::~ScriptedBackend() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    released_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  // Joined without the mutex, since every session takes it once more on its way out and would
  // deadlock otherwise.
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (auto& t : sessions) t.join();
}

std::vector<std::string> ScriptedBackend::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

std::size_t ScriptedBackend::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t ScriptedBackend::openConnections() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

std::size_t ScriptedBackend::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

// Woken by the notification each /stall request sends after counting itself. The result is the
// predicate's final value, so a count reached right at the time-out is still true.
bool ScriptedBackend::awaitStalled(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stalled_ >= n; });
}

void ScriptedBackend::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void ScriptedBackend::hold() {
  std::lock_guard lock(mu_);
  // Stays released once the destructor has begun, or a held session would never end and its join
  // would hang. A request that has not yet woken from release() checks the flag again and stays
  // held.
  released_ = stopping_;
}

void ScriptedBackend::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // The destructor has already gone through open_ once stopping_ is set, so a connection
    // accepted after that is closed here rather than left with nobody to shut it down.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ++accepted_;
    open_.push_back(fd);
    // Finished threads stay in the list until the destructor joins them.
    sessions_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedBackend::serve(int fd) {
  std::string in;
  bool dropNext = false;
  bool reset = false;
  for (bool more = true; more;) {
    // One head (requests through the proxy here carry no body but /ok's).
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      char buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        more = false;
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (!more) break;
    const std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    const auto sp = head.find(' ');
    std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    path = path.substr(0, path.find('?'));
    if (const auto cl = head.find("\r\nContent-Length: "); cl != std::string::npos && path != "/early-answer" && path != "/reset-before") {
      std::size_t n = 0;
      std::from_chars(head.data() + cl + 18, head.data() + head.size(), n);
      while (in.size() < n) {
        char buf[8192];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
      }
      in.erase(0, std::min(n, in.size()));
    }
    {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
    }
    if (dropNext) {
      reset = true;
      break;
    }

    if (path == "/ok") {
      more = writeAll(fd, kOK);
    } else if (path == "/reset-before") {
      reset = true;
      more = false;
    } else if (path == "/reset-mid" || path == "/close-mid") {
      writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      ::usleep(20000);  // the head and the first bytes go out before the end
      reset = path == "/reset-mid";
      more = false;
    } else if (path == "/garbage") {
      writeAll(fd, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
      more = false;
    } else if (path == "/bad-status") {
      writeAll(fd, "HTTP/1.1 OK fine\r\nContent-Length: 0\r\n\r\n");
      more = false;
    } else if (path == "/bad-chunk") {
      writeAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
      more = false;
    } else if (path == "/length-and-chunked") {
      writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
      more = false;
    } else if (path == "/two-lengths") {
      writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd");
      more = false;
    } else if (path == "/control-in-value") {
      writeAll(fd, "HTTP/1.1 200 OK\r\nX-Note: a\x01" "b\r\nContent-Length: 2\r\n\r\nok");
      more = false;
    } else if (path == "/huge-head") {
      writeAll(fd, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'h') + "\r\nContent-Length: 2\r\n\r\nok");
      more = false;
    } else if (path == "/endless-head") {
      writeAll(fd, "HTTP/1.1 200 OK\r\n");
      const std::string field = "X-More: " + std::string(1000, 'm') + "\r\n";
      while (writeAll(fd, field)) {
      }
      more = false;
    } else if (path == "/endless-interim") {
      while (writeAll(fd, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n")) {
      }
      more = false;
    } else if (path == "/early-answer") {
      // Refuses an upload before reading it, as a server does for a body over its limit.
      writeAll(fd, "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 8\r\n\r\ntoo big\n");
      ::shutdown(fd, SHUT_WR);
      ::usleep(100000);
      more = false;
    } else if (path == "/stall") {
      std::unique_lock lock(mu_);
      ++stalled_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --stalled_;
      lock.unlock();
      more = writeAll(fd, kOK);
    } else if (path == "/close-idle") {
      writeAll(fd, kOK);
      more = false;
    } else if (path == "/close-with-answer") {
      // Corked, the answer waits for the shutdown and leaves with its FIN:
      // the sidecar learns of both from one readiness event.
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      writeAll(fd, kOK);
      ::shutdown(fd, SHUT_WR);
      more = false;
    } else if (path == "/body-after-head") {
      more = writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
    } else if (path == "/late-body-after-head") {
      more = writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      ::usleep(20000);  // the stray bytes come while the connection idles
      more = more && writeAll(fd, "stray");
    } else if (path == "/drop-next") {
      more = writeAll(fd, kOK);
      dropNext = true;
    } else {
      more = writeAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  }
  std::lock_guard lock(mu_);
  if (reset) resetClose(fd);
  std::erase(open_, fd);
  ::close(fd);
}

}  // namespace sidecar::testing
