#include "local_connection.hpp"

#include "limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tailnet_node::detail {

namespace http = beast::http;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

std::string describeDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string describe(const boost::system::error_code& ec, std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) return "timed out after " + describeDuration(timeout);
  if (ec == asio::error::operation_aborted) return "operation canceled";
  return ec.message();
}

LocalTransport::LocalTransport(asio::any_io_executor ex, std::string socketPath)
    : ex_(std::move(ex)), path_(std::move(socketPath)) {}

void LocalTransport::closeIdle() { idle_.clear(); }

asio::awaitable<Result<std::unique_ptr<LocalConnection>>> LocalTransport::connect(std::chrono::milliseconds timeout) {
  auto c = std::make_unique<LocalConnection>(ex_);
  c->stream.expires_after(timeout);
  auto [ec] = co_await c->stream.async_connect(asio::local::stream_protocol::endpoint(path_), tuple_awaitable);
  if (ec) co_return Error{"connect to " + path_ + ": " + describe(ec, timeout)};
  co_return std::move(c);
}

asio::awaitable<Result<LocalResponse>> LocalTransport::exchange(LocalConnection& c, http::verb verb,
                                                                const std::string& target, const std::string& body,
                                                                std::chrono::milliseconds timeout, bool& reusable,
                                                                bool& staleSuspect) {
  reusable = false;
  staleSuspect = false;
  http::request<http::string_body> req{verb, std::string(kLocalAPIPrefix) + target, 11};
  req.set(http::field::host, kLocalAPIHost);
  req.body() = body;
  if (verb != http::verb::get || !body.empty()) req.prepare_payload();

  c.stream.expires_after(timeout);
  auto [wec, wn] = co_await http::async_write(c.stream, req, tuple_awaitable);
  if (wec) {
    staleSuspect = wec == asio::error::broken_pipe || wec == asio::error::connection_reset;
    co_return Error{describe(wec, timeout)};
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  auto [rec, rn] = co_await http::async_read(c.stream, c.buffer, parser, tuple_awaitable);
  if (rec) {
    // A pooled connection the daemon closed while idle ends before any byte.
    staleSuspect = rn == 0 && (rec == http::error::end_of_stream || rec == asio::error::connection_reset ||
                               rec == asio::error::eof);
    co_return Error{describe(rec, timeout)};
  }
  auto& res = parser.get();
  reusable = res.keep_alive();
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
    const bool pooled = idempotent && !idle_.empty() && attempt == 0;
    if (pooled) {
      c = std::move(idle_.back());
      idle_.pop_back();
    } else {
      auto fresh = co_await connect(timeout);
      if (!fresh) co_return fresh.error();
      c = std::move(fresh.value());
    }
    bool reusable = false;
    bool stale = false;
    auto r = co_await exchange(*c, verb, target, body, timeout, reusable, stale);
    if (!r && pooled && stale) continue;
    if (r && reusable && idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
    co_return r;
  }
}

}  // namespace tailnet_node::detail
