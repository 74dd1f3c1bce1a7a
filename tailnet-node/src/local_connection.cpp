/*
 * Carries single HTTP/1.1 request and answer pairs over a unix socket and keeps connections that
 * can serve again in idle_. roundTrip() takes a pooled connection or makes one with connect(),
 * then exchange() writes, reads and reports through two flags whether the connection may be pooled
 * and whether a failure looks like a stale one. While an exchange runs, the coroutine owns its
 * connection, which is not in idle_; returning without pushing it back closes it.
 */
#include "local_connection.hpp"

#include "limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tailnet_node::detail {

namespace http = beast::http;
using asio::use_awaitable;
// Completions give their error code as a value to unpack, where plain use_awaitable would throw
// it.
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

std::string describeDuration(std::chrono::milliseconds d) {
  // Whole seconds read as seconds, all else as milliseconds: 10000 gives "10s", 1500 gives
  // "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string describe(const boost::system::error_code& ec, std::chrono::milliseconds timeout) {
  // timeout serves only for this text; pass the one the failed operation ran with, or the message
  // names the wrong limit.
  if (ec == beast::error::timeout) return "timed out after " + describeDuration(timeout);
  if (ec == asio::error::operation_aborted) return "operation canceled";
  return ec.message();
}

LocalTransport::LocalTransport(asio::any_io_executor ex, std::string socketPath)
    : ex_(std::move(ex)), path_(std::move(socketPath)) {}

// Destroying the connections closes their sockets. One that is in use at this moment is not in the
// pool, and may still be added to it when its exchange ends.
void LocalTransport::closeIdle() { idle_.clear(); }

namespace {

// A unix socket's connect fails with EAGAIN, not EINPROGRESS, when the
// daemon's listen backlog is full, and the socket is then not connected at
// all; waiting for it to become writable (what an asynchronous connect does)
// would take it for connected. So connect again, backing off, until the
// backlog has room or the time-out passes.
asio::awaitable<boost::system::error_code> connectUnix(LocalStream::socket_type& socket, const std::string& path,
                                                       std::chrono::milliseconds timeout) {
  using boost::system::error_code;
  const asio::local::stream_protocol::endpoint ep(path);
  error_code ec;
  socket.open(ep.protocol(), ec);
  // Without non-blocking mode the raw connect() below could stall the executor's thread, and a
  // full backlog would not show as EAGAIN.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(socket.get_executor());
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return error_code{};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      // Writable only means that the attempt has ended; SO_ERROR then tells how. A value of 0
      // makes an error code that tests false, which is success.
      auto [wec] = co_await socket.async_wait(LocalStream::socket_type::wait_write, tuple_awaitable);
      if (wec) co_return wec;
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len);
      co_return error_code(soError, boost::system::system_category());
    }
    if (err != EAGAIN) co_return error_code(err, boost::system::system_category());
    const auto now = std::chrono::steady_clock::now();
    // Tested after an attempt, so even a zero time-out tries once. Beast's timeout code is used so
    // that describe() words it like a timed-out exchange.
    if (now >= deadline) co_return beast::error::timeout;
    // The waits grow 1, 2, 4, 8, 16, 32, then stay at 50 ms. Cutting the last one at the deadline
    // leaves room for a final attempt there.
    timer.expires_at(std::min(deadline, now + pause));
    auto [tec] = co_await timer.async_wait(tuple_awaitable);
    if (tec) co_return tec;
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<LocalConnection>>> LocalTransport::connect(std::chrono::milliseconds timeout) {
  auto c = std::make_unique<LocalConnection>(ex_);
  // Connects the stream's raw socket directly, so the stream's own timer plays no part;
  // connectUnix keeps the deadline.
  auto ec = co_await connectUnix(c->stream.socket(), path_, timeout);
  if (ec) co_return Error{"connect to " + path_ + ": " + describe(ec, timeout)};
  co_return std::move(c);
}

asio::awaitable<Result<LocalResponse>> LocalTransport::exchange(LocalConnection& c, http::verb verb,
                                                                const std::string& target, const std::string& body,
                                                                std::chrono::milliseconds timeout, bool& reusable,
                                                                bool& staleSuspect) {
  // Cleared first, so that every early return leaves the connection marked as not reusable.
  reusable = false;
  staleSuspect = false;
  // The prefix is added here: "status?peers=false" is sent as "/localapi/v0/status?peers=false".
  // 11 means HTTP/1.1, where connections are kept alive by default.
  http::request<http::string_body> req{verb, std::string(kLocalAPIPrefix) + target, 11};
  req.set(http::field::host, kLocalAPIHost);
  req.body() = body;
  // A POST with an empty body still gets "Content-Length: 0"; a GET without a body gets no length
  // header.
  if (verb != http::verb::get || !body.empty()) req.prepare_payload();

  // Set once, so the write and the read share one deadline.
  c.stream.expires_after(timeout);
  auto [wec, wn] = co_await http::async_write(c.stream, req, tuple_awaitable);
  if (wec) {
    staleSuspect = wec == asio::error::broken_pipe || wec == asio::error::connection_reset;
    co_return Error{describe(wec, timeout)};
  }

  http::response_parser<http::string_body> parser;
  // A longer body ends the read with an error that is not marked stale, so it is not asked for
  // again.
  parser.body_limit(kMaxBody);
  auto [rec, rn] = co_await http::async_read(c.stream, c.buffer, parser, tuple_awaitable);
  if (rec) {
    // A pooled connection the daemon closed while idle ends before any byte.
    staleSuspect = rn == 0 && (rec == http::error::end_of_stream || rec == asio::error::connection_reset ||
                               rec == asio::error::eof);
    co_return Error{describe(rec, timeout)};
  }
  auto& res = parser.get();
  // The answer decides: with "Connection: close" the caller must not pool the connection.
  reusable = res.keep_alive();
  // The deadline belongs to this exchange, not to the time the connection then spends idle.
  c.stream.expires_never();
  co_return LocalResponse{res.result_int(), std::string(res.reason()), std::move(res.body())};
}

asio::awaitable<Result<LocalResponse>> LocalTransport::roundTrip(http::verb verb, std::string target, std::string body,
                                                                 std::chrono::milliseconds timeout) {
  // Only a GET is sent twice: a stale keep-alive connection fails before the
  // daemon saw anything, but a write call must never risk running twice.
  const bool idempotent = verb == http::verb::get;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<LocalConnection> c;
    // The attempt test forces a new connection the second time, so the loop runs at most twice.
    // Calls other than GET always connect anew, though their connection may be pooled afterwards
    // for a GET.
    const bool pooled = idempotent && !idle_.empty() && attempt == 0;
    if (pooled) {
      // Takes the connection pooled last. There is no co_await between the empty() test and
      // pop_back(), so no other coroutine on the executor can take it in between.
      c = std::move(idle_.back());
      idle_.pop_back();
    } else {
      // Connecting has the full timeout to itself and the exchange then starts its own, so a call
      // can take longer than one timeout in all.
      auto fresh = co_await connect(timeout);
      if (!fresh) co_return fresh.error();
      c = std::move(fresh.value());
    }
    bool reusable = false;
    bool stale = false;
    auto r = co_await exchange(*c, verb, target, body, timeout, reusable, stale);
    if (!r && pooled && stale) continue;
    // The pool's size is read only now, since other calls may have filled it during the exchange.
    // A connection over the limit is closed on return.
    if (r && reusable && idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
    co_return r;
  }
}

}  // namespace tailnet_node::detail
