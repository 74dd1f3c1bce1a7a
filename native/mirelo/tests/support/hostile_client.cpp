/*
 * Drives a raw TCP connection to a loopback server and composes the HTTP text sent over it.
 * Received bytes pile up in one buffer that the reading methods extend and search, so earlier data
 * stays available between calls. A connection ends by reset, by FIN or in the destructor; the two
 * explicit endings set the descriptor to -1 so that it is not closed twice. The free functions
 * build requests and take raw responses apart without needing a connection.
 */
#include "hostile_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "json.hpp"

namespace mirelo::testing {

HostileClient::HostileClient(unsigned short port, int receiveBuffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  // Before connecting, so that the window offered in the handshake is small too.
  if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect keeps the descriptor open for the destructor to close; error_ alone makes
  // connected() false.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error_ = errno;
}

HostileClient::~HostileClient() {
  if (fd_ >= 0) close(fd_);
}

bool HostileClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd ready{fd_, POLLOUT, 0};
    // The time-out starts afresh for each chunk, so it limits a stall and not the whole transfer.
    if (poll(&ready, 1, static_cast<int>(kSafety.count())) <= 0) return false;
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the test
    // process. A short write is normal here; the loop sends what is left.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t HostileClient::readSome(std::size_t most, std::chrono::milliseconds safety) {
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(safety.count())) <= 0) return 0;
  const std::size_t before = received_.size();
  // recv writes straight into the string's tail, so the string grows first and is then cut to what
  // arrived: with 100 bytes held and 10 received it ends at 110. On end of stream or an error it
  // returns to its old size.
  received_.resize(before + most);
  const ssize_t n = recv(fd_, received_.data() + before, most, 0);
  received_.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool HostileClient::readUntil(std::string_view marker, int times) {
  for (;;) {
    int found = 0;
    // The whole buffer is searched again after each read, which finds a marker split across two
    // reads. Moving on by one character means overlapping matches count too. `times` must be at
    // least 1, as found is compared after being raised.
    for (std::size_t at = received_.find(marker); at != std::string::npos; at = received_.find(marker, at + 1)) {
      if (++found == times) return true;
    }
    if (readSome(64 * 1024) == 0) return false;
  }
}

const std::string& HostileClient::readToEnd() {
  while (readSome(64 * 1024) > 0) {
  }
  return received_;
}

void HostileClient::dropWithReset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() discard unsent data and send a reset instead of a
  // FIN.
  const linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd_);
  fd_ = -1;
}

void HostileClient::dropWithFin() {
  if (fd_ < 0) return;
  // A FIN even with unread bytes waiting (a plain close would send a reset then).
  shutdown(fd_, SHUT_WR);
  close(fd_);
  fd_ = -1;
}

void HostileClient::shutdownWrite() { shutdown(fd_, SHUT_WR); }

void readAllToEnd(const std::vector<HostileClient*>& clients) {
  std::vector<HostileClient*> open = clients;
  const auto deadline = std::chrono::steady_clock::now() + kSafety;
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> ready;
    for (const HostileClient* client : open) ready.push_back({client->fd(), POLLIN, 0});
    // Waits a second at most, so the deadline is checked again even when no client has news.
    if (poll(ready.data(), ready.size(), 1000) < 0) return;
    std::vector<HostileClient*> still;
    for (std::size_t i = 0; i < open.size(); ++i) {
      // Clients stay when poll reported nothing or the read brought bytes. A ready client that
      // yields 0 has ended or failed and drops out. No further wait is needed, since poll has
      // already reported it ready.
      if (ready[i].revents == 0 || open[i]->readSome(64 * 1024, std::chrono::milliseconds(0)) > 0) {
        still.push_back(open[i]);
      }
    }
    open = std::move(still);
  }
}

const char* nameOf(Leaving leaving) { return leaving == Leaving::reset ? "reset" : "fin"; }

void leave(HostileClient& client, Leaving leaving) {
  if (leaving == Leaving::reset) {
    client.dropWithReset();
  } else {
    client.dropWithFin();
  }
}

std::string authorization(std::string_view token) { return "Authorization: Bearer " + std::string(token) + "\r\n"; }

std::string requestWith(std::string_view method, std::string_view target, std::string_view headers,
                        std::string_view body) {
  // The blank line is appended right after `headers`, so each header passed in must bring its own
  // line ending, as authorization() does.
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += headers;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  return request;
}

std::string chatRequest(std::string_view body, std::string_view headers) {
  return requestWith("POST", "/v1/chat/completions", headers, body);
}

std::string chatBody(std::string_view prompt, bool stream, std::string_view rest) {
  // The prompt is escaped by the JSON dump, but `rest` is pasted in raw after the messages array,
  // so a non-empty one must start with a comma.
  return R"({"model":"apple-on-device","stream":)" + std::string(stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":)" + JSON(std::string(prompt)).dump() + "}]" + std::string(rest) +
         "}";
}

std::string healthRequest(std::string_view headers) { return requestWith("GET", "/health", headers, ""); }

int statusOf(std::string_view response) {
  // 12 is the 9 characters of "HTTP/1.1 " plus three digits, so "HTTP/1.1 404 Error" gives 404.
  // The digit check below keeps stoi from throwing.
  if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
  const std::string_view digits = response.substr(9, 3);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return std::stoi(std::string(digits));
}

std::string bodyOf(std::string_view response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

}  // namespace mirelo::testing
