#pragma once
// A rig that runs the sidecar's real proxy path over fuzzed bytes: the peer is
// an in-memory stream (so no TLS and no sockets on that side), the backend is
// a real loopback listener that reads what the proxy forwards with our own
// framing and answers it. Everything runs on one io_context, one thread, and
// lives for the whole fuzzing process so pooled backend connections are reused.

#include "http/body_reader.hpp"
#include "http/exchange.hpp"
#include "http/framing.hpp"
#include "http/reverse_proxy.hpp"
#include "http/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::testing {

namespace asio = boost::asio;
namespace http = sidecar::http;
using asio::ip::tcp;

inline void require(bool condition) {
  if (!condition) std::abort();
}

// The peer's side: hands out the fuzzed bytes in pieces of fuzzed sizes and
// collects what the server writes back. At the end of the bytes it reports
// end of stream, unless `holdOpen` says the peer is still there (a peer that
// sent its whole request and waits for the answer); then a read waits until
// it is cancelled.
class MemoryPeer final : public http::Stream {
 public:
  MemoryPeer(asio::io_context& ioc, std::string_view in, std::uint32_t splitSeed)
      : in_(in), state_(splitSeed | 1u), socket_(ioc), timer_(ioc) {}

  asio::awaitable<http::IoResult> readSome(asio::mutable_buffer buf) override {
    if (closed_) co_return http::IoResult{asio::error::operation_aborted, 0};
    if (pos_ < in_.size()) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      std::size_t n = std::min({buf.size(), in_.size() - pos_, std::size_t{1} + state_ % 700});
      std::memcpy(buf.data(), in_.data() + pos_, n);
      pos_ += n;
      co_return http::IoResult{{}, n};
    }
    if (holdOpen && holdOpen()) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      co_return http::IoResult{asio::error::operation_aborted, 0};
    }
    co_return http::IoResult{asio::error::eof, 0};
  }

  asio::awaitable<http::error_code> writeAll(asio::const_buffer buf) override {
    if (closed_) co_return asio::error::broken_pipe;
    out.append(static_cast<const char*>(buf.data()), buf.size());
    co_return http::error_code{};
  }

  asio::awaitable<http::IoResult> writeGather(std::span<const asio::const_buffer> bufs) override {
    if (closed_) co_return http::IoResult{asio::error::broken_pipe, 0};
    std::size_t n = 0;
    for (const auto& b : bufs) {
      out.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    co_return http::IoResult{{}, n};
  }

  void shutdownWrite() override {}
  asio::awaitable<void> gracefulClose() override {
    close();
    co_return;
  }
  asio::awaitable<http::error_code> handshake() override { co_return http::error_code{}; }
  void close() override {
    closed_ = true;
    timer_.cancel();
  }
  void cancel() override { timer_.cancel(); }
  std::string_view negotiatedProtocol() const override { return {}; }
  tcp::socket& socket() override { return socket_; }

  std::function<bool()> holdOpen;
  std::string out;  // everything written to the peer

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
  bool closed_ = false;
  tcp::socket socket_;
  asio::steady_timer timer_;
};

// One request as the backend read it with our own framing.
struct Received {
  http::RequestHead head;
  std::string body;
  std::string tunnel;  // after an agreed upgrade: the bytes that came through
};

// The backend: a loopback listener. In echo mode it answers every request
// with an empty 200 and keeps the connection; with a script it answers the
// first request of a connection with the script's bytes and closes.
class Backend {
 public:
  explicit Backend(asio::io_context& ioc) : ioc_(ioc), acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  }

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  std::vector<Received> received;
  // Set when the backend read bytes that are not a request by our framing.
  bool sawGarbage = false;
  std::string script;  // empty: echo mode
  bool scripted = false;
  // Echo mode: agree to an upgrade request with 101 and read what follows.
  bool agreeToUpgrades = false;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, connection(std::move(socket)), [](std::exception_ptr e) {
        if (e) std::abort();
      });
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    auto stream = http::makePlainStream(std::move(socket));
    http::Reader reader(*stream);
    for (;;) {
      http::HeadOutcome<http::RequestHead> parsed = http::NeedMore{};
      for (;;) {
        parsed = http::parseRequestHead(reader.pending());
        if (!std::holds_alternative<http::NeedMore>(parsed)) break;
        auto ec = co_await reader.fill();
        if (ec) {
          // The proxy may drop a connection between requests, never inside one.
          if (!reader.pending().empty()) sawGarbage = true;
          co_return;
        }
      }
      if (std::holds_alternative<http::HeadError>(parsed)) {
        sawGarbage = true;
        co_return;
      }
      auto& p = std::get<http::ParsedHead<http::RequestHead>>(parsed);
      reader.consume(p.consumed);
      auto framing = http::requestFraming(p.head);
      if (std::holds_alternative<http::HeadError>(framing)) {
        sawGarbage = true;
        co_return;
      }
      Received r{std::move(p.head), {}, {}};
      http::BodyReader body(reader, std::get<http::BodyFraming>(framing), false);
      bool complete = true;
      for (;;) {
        auto piece = co_await body.next();
        if (!piece) {
          // A body cut short: the proxy gave up on the peer's request midway.
          complete = false;
          break;
        }
        if (piece->empty()) break;
        r.body.append(*piece);
        body.release();
      }
      body.release();
      if (!complete) co_return;
      if (agreeToUpgrades && http::hasToken(r.head.headers, "Connection", "upgrade") && r.head.headers.has("Upgrade")) {
        std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                           std::string(*r.head.headers.get("Upgrade")) + "\r\n\r\n";
        auto ec = co_await stream->writeAll(asio::buffer(head));
        if (ec) co_return;
        for (;;) {
          r.tunnel.append(reader.pending());
          reader.consume(reader.pending().size());
          if (co_await reader.fill()) break;
        }
        received.push_back(std::move(r));
        stream->close();
        co_return;
      }
      received.push_back(std::move(r));
      if (scripted) {
        auto ec = co_await stream->writeAll(asio::buffer(script));
        (void)ec;
        stream->close();
        co_return;
      }
      static constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      auto ec = co_await stream->writeAll(asio::buffer(kOK));
      if (ec) co_return;
    }
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
};

// The piece repeated until it passes `limit` bytes (empty for an empty piece).
inline std::string repeatPast(std::string_view piece, std::size_t limit) {
  std::string out;
  while (!piece.empty() && out.size() <= limit) out += piece;
  return out;
}

// A head parser that still waits for more once past its limit would let the
// sender fill our memory.
template <class Parse>
void requireRefusedPast(const std::string& flood, std::size_t limit, Parse parse) {
  if (std::holds_alternative<http::NeedMore>(parse(flood))) require(flood.size() <= limit);
}

// Runs a coroutine to its end on the rig's io_context; a throw is a finding.
template <class Awaitable>
void runToEnd(asio::io_context& ioc, Awaitable op) {
  bool done = false;
  asio::co_spawn(ioc, std::move(op), [&done](std::exception_ptr e) {
    if (e) std::abort();
    done = true;
  });
  while (!done) ioc.run_one();
}

}  // namespace sidecar::testing
