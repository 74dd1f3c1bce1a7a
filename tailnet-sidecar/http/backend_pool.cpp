/*
 * Turns a backend's scheme and address into connected streams and keeps returned ones in a stack.
 * The constructor settles host, port and TLS settings once; resolve and dial only read them.
 * Ownership moves with the pointer: takeIdle and dial give a connection away and put takes it
 * back, so a connection in use is never in idle_ as well.
 */
#include "http/backend_pool.hpp"

#include "http/address.hpp"
#include "http/body_reader.hpp"
#include "http/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace sidecar::http {

namespace {
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Fit unless the backend closed the connection or sent bytes nobody asked
// for while it idled.
bool stillFit(BackendConn& c) {
  // Bytes already read into the buffer are invisible to the socket probe below and would be read
  // as the start of the next response.
  if (!c.reader->pending().empty()) return false;
  char probe = 0;
  // The peek leaves the byte in place and does not block. Zero means the peer closed, one means
  // unexpected data; only "would block" shows an open, quiet socket.
  const auto n = ::recv(c.stream->socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
}  // namespace

BackendPool::BackendPool(asio::any_io_executor ex, std::string scheme, std::string hostPort)
    : ex_(std::move(ex)), tls_(scheme == "https") {
  auto hp = splitHostPort(hostPort);
  if (hp) {
    host_ = hp->host;
    port_ = hp->port;
  } else {
    // Without a port the split fails and the whole text is the host: "[::1]" becomes "::1", with
    // the port chosen below.
    host_ = hostPort;
    if (host_.size() > 1 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
  }
  if (port_.empty()) port_ = tls_ ? "443" : "80";
  error_code notLiteral;
  auto addr = asio::ip::make_address(host_, notLiteral);
  // A port that is not a number gives 0, which leaves literal_ empty and the name to the resolver.
  unsigned long port = std::strtoul(port_.c_str(), nullptr, 10);
  if (!notLiteral && port > 0 && port <= 65535) literal_ = tcp::endpoint(addr, static_cast<unsigned short>(port));
  if (tls_) {
    tlsContext_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ignored;
    tlsContext_->set_default_verify_paths(ignored);
    SSL_CTX_set_min_proto_version(tlsContext_->native_handle(), TLS1_2_VERSION);
  }
}

std::unique_ptr<BackendConn> BackendPool::takeIdle() {
  while (!idle_.empty()) {
    // The most recently returned connection is tried first; an unfit one is destroyed as the loop
    // goes on.
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (stillFit(*c)) {
      c->reused = true;
      return c;
    }
  }
  return nullptr;
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> BackendPool::resolve() {
  // An address needs no lookup (and no resolver thread per event loop).
  if (literal_) co_return std::vector<tcp::endpoint>{*literal_};
  tcp::resolver resolver(ex_);
  auto [rec, results] = co_await resolver.async_resolve(host_, port_, kTuple);
  if (rec) co_return Error{"dial tcp: lookup " + host_ + ": " + describeReadError(rec)};
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

asio::awaitable<Result<std::unique_ptr<BackendConn>>> BackendPool::dial() {
  auto endpoints = co_await resolve();
  if (!endpoints) co_return endpoints.error();

  tcp::socket socket(ex_);
  error_code last;
  tcp::endpoint tried;
  for (const auto& entry : *endpoints) {
    tried = entry;
    error_code ignored;
    // A closed socket is reopened by async_connect for the endpoint's own protocol, so an IPv4
    // address can follow a failed IPv6 one.
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(tried, kTuple);
    last = ec;
    if (!ec) break;
  }
  // An empty endpoint list leaves last clear, so the open check is what catches it.
  if (last || !socket.is_open())
    co_return Error{"dial tcp " + formatEndpoint(tried) + ": connect: " + describeReadError(last)};

  auto c = std::make_unique<BackendConn>();
  c->stream = tls_ ? makeClientTLSStream(std::move(socket), tlsContext_, host_) : makePlainStream(std::move(socket));
  if (auto ec = co_await c->stream->handshake(); ec)
    co_return Error{"tls: " + describeReadError(ec)};
  // The reader refers to the heap-held stream, so moving the connection's pointer around keeps
  // that reference valid.
  c->reader = std::make_unique<Reader>(*c->stream);
  co_return c;
}

void BackendPool::put(std::unique_ptr<BackendConn> conn) {
  // When the pool is full, the connection is destroyed on return.
  if (idle_.size() >= kMaxIdleBackendConns) return;
  idle_.push_back(std::move(conn));
}

}  // namespace sidecar::http
