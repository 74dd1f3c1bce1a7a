#pragma once
// HTTP/1.1 exchanges with the daemon over its unix socket, on keep-alive
// connections kept in a small pool.
//
// Threads: one executor; not safe to call from other threads. Every exchange
// has a deadline (the stream closes itself when it passes) and honours
// terminal cancellation of the awaiting coroutine; a connection that saw
// either is dropped, never pooled.

#include <tailnet_node/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tailnet_node::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr std::string_view kLocalAPIHost = "local-tailscaled.sock";
inline constexpr std::string_view kLocalAPIPrefix = "/localapi/v0/";

using LocalStream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor>;

struct LocalConnection {
  explicit LocalConnection(asio::any_io_executor ex) : stream(std::move(ex)) {}
  LocalStream stream;
  beast::flat_buffer buffer;
};

struct LocalResponse {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

// "timed out after 10s", "operation canceled", or the system's text.
std::string describe(const boost::system::error_code& ec, std::chrono::milliseconds timeout);
std::string describeDuration(std::chrono::milliseconds d);

class LocalTransport {
 public:
  LocalTransport(asio::any_io_executor ex, std::string socketPath);

  const std::string& socketPath() const { return path_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // target is the path after /localapi/v0/, query included.
  asio::awaitable<Result<LocalResponse>> roundTrip(beast::http::verb verb, std::string target, std::string body,
                                                   std::chrono::milliseconds timeout);

  // A fresh connection that is not pooled (streams own theirs).
  asio::awaitable<Result<std::unique_ptr<LocalConnection>>> connect(std::chrono::milliseconds timeout);

  void closeIdle();

 private:
  asio::awaitable<Result<LocalResponse>> exchange(LocalConnection& c, beast::http::verb verb, const std::string& target,
                                                  const std::string& body, std::chrono::milliseconds timeout,
                                                  bool& reusable, bool& staleSuspect);

  asio::any_io_executor ex_;
  std::string path_;
  std::vector<std::unique_ptr<LocalConnection>> idle_;
};

}  // namespace tailnet_node::detail
