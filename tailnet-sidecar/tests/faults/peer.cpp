/*
 * Plays an HTTP/1.1 client against the sidecar over blocking TCP and TLS sockets, and turns the
 * raw bytes it gets back into replies. A Peer connects and handshakes in its constructor; fill
 * then moves decrypted bytes into one buffer that the read methods share, so what one of them
 * leaves there the next one sees first. parseReply works on bytes already collected, whereas
 * readReply first finds where an answer ends, so that a kept-alive connection can carry several.
 * fetch covers the common case of one request on its own connection.
 */
#include "peer.hpp"

#include "harness.hpp"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <charconv>

namespace sidecar::testing {

namespace {

// Compares without regard to case, for header names and for the value "chunked". The cast to
// unsigned char is needed because std::tolower is undefined for negative values, which a plain
// char can hold.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Decodes a chunked body from `at`; false while it is incomplete.
bool decodeChunked(const std::string& bytes, std::size_t at, std::string& out) {
  // With "5\r\nhello\r\n0\r\n\r\n" and at 0, the size line ends at 1, n is 5 and the data starts
  // at 3; at then moves to 10, where the zero chunk ends the body. Chunks decoded before an
  // incomplete one stay in out.
  for (;;) {
    const auto eol = bytes.find("\r\n", at);
    if (eol == std::string::npos) return false;
    std::size_t n = 0;
    const auto line = std::string_view(bytes).substr(at, eol - at);
    // Parsing stops at the first character that is not a hex digit, so a chunk extension after the
    // size is ignored.
    const auto r = std::from_chars(line.data(), line.data() + line.size(), n, 16);
    if (r.ec != std::errc()) return false;
    at = eol + 2;
    // The search starts at the line end of the zero chunk itself, so it matches both a bare
    // "0\r\n\r\n" and a zero chunk followed by trailers.
    if (n == 0) return bytes.find("\r\n\r\n", at - 2) != std::string::npos;
    if (bytes.size() < at + n + 2) return false;
    out.append(bytes, at, n);
    at += n + 2;
  }
}

// SSL_set_tlsext_host_name without the macro's C cast.
void setServerName(SSL* ssl, const std::string& name) {
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name.c_str()));
}

}  // namespace

// Returns the first match without its leading spaces. An absent header and an empty one both give
// an empty string.
std::string Reply::header(std::string_view name) const {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const auto start = at + 2;
    const auto end = head.find("\r\n", start);
    const auto line = std::string_view(head).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos && sameName(line.substr(0, colon), name)) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = end;
  }
  return {};
}

Reply parseReply(const std::string& all, bool headRequest) {
  Reply r;
  std::string_view rest = all;
  // Informational answers before the final one are counted and passed over.
  while (rest.starts_with("HTTP/1.1 1") && !rest.starts_with("HTTP/1.1 101")) {
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 4);
    ++r.interim;
  }
  const std::string bytes(rest);
  if (!bytes.starts_with("HTTP/1.")) return r;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // Keeps the line end of the last header but not the blank line, which is where the loop in
  // Reply::header stops.
  r.head = bytes.substr(0, end + 2);
  // In "HTTP/1.1 200 OK" the status digits are bytes 9 to 11.
  std::from_chars(bytes.data() + 9, bytes.data() + std::min<std::size_t>(12, bytes.size()), r.status);
  const auto bodyAt = end + 4;
  if (headRequest || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
    r.complete = true;
    return r;
  }
  if (sameName(r.header("Transfer-Encoding"), "chunked")) {
    r.complete = decodeChunked(bytes, bodyAt, r.body);
    return r;
  }
  const auto cl = r.header("Content-Length");
  if (!cl.empty()) {
    std::size_t n = 0;
    std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // substr cuts at what has arrived: with a length of 10 and only 4 bytes received, the body
    // holds those 4 and complete is false.
    r.body = bytes.substr(bodyAt, n);
    r.complete = r.body.size() == n;
    return r;
  }
  r.body = bytes.substr(bodyAt);  // until the close
  r.complete = true;
  return r;
}

// Returns a connected descriptor that the caller must close, or -1. A source address is bound with
// port 0, so the kernel picks the port.
int tcpConnect(const std::string& ip, int port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each later read and write to 20 seconds, so a silent sidecar shows up as a failed call
  // instead of a hung test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string clientHello(const std::string& serverName) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object now owns both BIOs, and SSL_free releases them. The hello must therefore be
  // copied out of the memory BIO before that.
  SSL_set_bio(ssl, in, out);
  setServerName(ssl, serverName);
  (void)SSL_connect(ssl);  // wants to read: the hello is in `out`
  char* data = nullptr;
  const long n = BIO_ctrl(out, BIO_CTRL_INFO, 0, static_cast<void*>(&data));
  std::string hello(data, static_cast<std::size_t>(n > 0 ? n : 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

Peer::Peer(const Sidecar& s, const std::string& source) {
  // A write to a connection the sidecar has reset must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = tcpConnect(s.nodeIP(), 443, source);
  if (fd_ < 0) {
    failure_ = "connect failed";
    return;
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx_, s.caFile().c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd_);
  setServerName(ssl, s.dnsName());
  SSL_set1_host(ssl, s.dnsName().c_str());
  if (SSL_connect(ssl) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    // ssl_ stays null after a failed handshake, which makes send, fill and closeWrite do nothing.
    // The descriptor and context are left to the destructor.
    failure_ = std::string("handshake: ") + buf;
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
}

void Peer::limitReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

Peer::~Peer() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool Peer::send(std::string_view bytes) {
  if (!ssl_) return false;
  while (!bytes.empty()) {
    // SSL_write takes an int length, so large input goes out in pieces of at most 1 MiB.
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Peer::fill() {
  if (!ssl_ || ended_) return false;
  char buf[16384];
  const int n = SSL_read(ssl_, buf, sizeof buf);
  if (n <= 0) {
    // A close, an error and a receive time-out all count as the end, and no read is tried after
    // it.
    ended_ = true;
    return false;
  }
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Peer::readAll() {
  // A safety net against an answer without end: far more than any test reads.
  while (buffered_.size() < (16u << 20) && fill()) {
  }
  return std::exchange(buffered_, {});
}

std::string Peer::readUntil(std::string_view text) {
  while (buffered_.find(text) == std::string::npos && fill()) {
  }
  // Returns a copy and leaves the buffer as it is, so a later readReply still gets these bytes.
  // The text may be missing if the connection ended first.
  return buffered_;
}

Reply Peer::readReply(bool headRequest) {
  std::size_t headEnd;
  while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return parseReply(std::exchange(buffered_, {}), headRequest);
  // Passing true keeps parseReply from looking for a body, as only the status and headers matter
  // here.
  const auto head = parseReply(buffered_.substr(0, headEnd + 4), true);
  const bool bodiless = headRequest || head.status / 100 == 1 || head.status == 204 || head.status == 304;
  const auto cl = head.header("Content-Length");
  std::size_t used = headEnd + 4;
  if (bodiless) {
  } else if (sameName(head.header("Transfer-Encoding"), "chunked")) {
    // Test bodies carry no trailers: the last chunk ends the answer.
    std::size_t from = headEnd;
    std::size_t last;
    while ((last = buffered_.find("\r\n0\r\n\r\n", from)) == std::string::npos) {
      // The end marker is 7 bytes long and may be split between two reads, so the next search
      // steps back 8 bytes instead of rescanning everything.
      from = buffered_.size() < 8 ? 0 : buffered_.size() - 8;
      if (!fill()) return parseReply(std::exchange(buffered_, {}), headRequest);
    }
    used = last + 7;
  } else if (!cl.empty()) {
    std::size_t n = 0;
    std::from_chars(cl.data(), cl.data() + cl.size(), n);
    while (buffered_.size() < used + n)
      if (!fill()) return parseReply(std::exchange(buffered_, {}), headRequest);
    used += n;
  } else {
    while (fill()) {
    }
    used = buffered_.size();
  }
  auto r = parseReply(buffered_.substr(0, used), headRequest);
  // Bytes past this answer stay buffered for the next call.
  buffered_.erase(0, used);
  return r;
}

void Peer::closeWrite() {
  if (!ssl_) return;
  (void)SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
}

void Peer::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close send a reset instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the same number again, which might by then belong to another
  // connection.
  fd_ = -1;
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
}

Reply fetch(const Sidecar& s, const std::string& target, const std::string& extraHeaders, const std::string& source,
            const std::string& method) {
  Peer p(s, source);
  if (!p.ok()) return {};
  // extraHeaders must be whole lines, each with its own "\r\n". "Connection: close" asks the
  // sidecar to end the connection after the answer, which is what lets readAll return.
  p.send(method + " " + target + " HTTP/1.1\r\nHost: " + s.dnsName() + "\r\n" + extraHeaders +
         "Connection: close\r\n\r\n");
  return parseReply(p.readAll(), method == "HEAD");
}

}  // namespace sidecar::testing
