/*
 * Runs the server binary as a child process and provides a blocking TCP client to talk to it. The
 * process side learns the port from a line of the child's standard output, then polls against a
 * deadline for its exit or for text on standard error. The client sends raw bytes and gathers the
 * reply, and the exchange functions wrap that into one connection per request. A last helper
 * composes the response text to compare with.
 */
#include "mirelo_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace mirelo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as a wait without end.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Standard output is piped whatever the caller chooses for standard error, since waitForPort()
// reads from it.
MireloProcess::MireloProcess(const std::map<std::string, std::optional<std::string>>& environment,
                             StderrMode stderrMode)
    : child_(common::testing::ChildOptions{{MIRELO_BINARY}, environment, StdoutMode::pipe, stderrMode}) {}

std::optional<unsigned short> MireloProcess::waitForPort(std::chrono::milliseconds timeout) {
  const std::optional<std::string> line = child_.readLine(timeout);
  if (!line) return std::nullopt;
  // Kept before the line is judged, so an unexpected one is still in the collected output.
  stdout_ += *line + "\n";
  if (!line->starts_with("LISTENING ")) return std::nullopt;
  // The prefix is 10 characters long, so "LISTENING 8080" gives 8080.
  return static_cast<unsigned short>(std::stoul(line->substr(10)));
}

std::optional<int> MireloProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!child_.exited()) {
    // On a time-out the remaining output is left unread, so the caller can wait again.
    if (remainingMs(deadline) == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remainingMs(deadline), 10)));
  }
  // Whatever was written before the end is still in the pipe.
  for (const std::string& line : child_.readRest(std::chrono::seconds(5))) stdout_ += line + "\n";
  return child_.wait();
}

bool MireloProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The whole text is searched each round, which also finds a message written before this call or
  // in several pieces.
  while (child_.stderrText().find(text) == std::string::npos) {
    if (remainingMs(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remainingMs(deadline), 10)));
  }
  return true;
}

RawClient::RawClient(unsigned short port, const char* address) {
  // Large enough for either address family; `length` tells connect how much of it is used.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (std::strchr(address, ':') != nullptr) {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, address, &v4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    connectError_ = errno;
    return;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) connectError_ = errno;
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A failure is not reported; the caller sees its effect in what readAll() returns.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::shutdownWrite() { shutdown(fd_, SHUT_WR); }

void RawClient::reset() {
  const linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd_);
  // Keeps the destructor from closing a descriptor number that may by then belong to something
  // else.
  fd_ = -1;
}

std::string RawClient::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string received;
  char buffer[8192];
  for (;;) {
    pollfd fd{fd_, POLLIN, 0};
    // The deadline spans the whole read, so a server that trickles bytes cannot extend it. A
    // time-out returns what has arrived, and the caller cannot tell it from an end of stream.
    if (poll(&fd, 1, remainingMs(deadline)) <= 0) return received;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

bool RawClient::silentFor(std::chrono::milliseconds wait) {
  pollfd fd{fd_, POLLIN, 0};
  // End of stream and errors also wake poll, so a connection closed by the server does not count
  // as silent.
  return poll(&fd, 1, static_cast<int>(wait.count())) == 0;
}

std::string exchange(unsigned short port, std::string_view request) {
  RawClient client(port);
  if (!client.connected()) return "connect failed: " + std::string(std::strerror(client.connectError()));
  client.send(request);
  // Tells the server that no more request bytes will come, while the reply can still be read.
  client.shutdownWrite();
  return client.readAll();
}

std::string exchangeKeepingOpen(unsigned short port, std::string_view request) {
  RawClient client(port);
  if (!client.connected()) return "connect failed: " + std::string(std::strerror(client.connectError()));
  client.send(request);
  // With the sending side left open, this returns before its time-out only if the server closes
  // the connection or it fails.
  return client.readAll();
}

std::string jsonResponse(int status, std::string_view body) {
  // Any status below 400 gets "OK" and the others "Error", so 404 gives "HTTP/1.1 404 Error". The
  // length counts bytes, not characters, as Content-Length requires.
  return "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace mirelo::testing
