// A small backend for the sidecar's scenario tests and demo: answers every
// request with a JSON report of what it received. The shared-secret header is
// never echoed; the report only says whether it matched DEMO_BACKEND_SECRET.
// "/slow?ms=N" answers after N milliseconds. Prints "listening PORT", then
// "request TARGET" as each request arrives.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so the coroutines can
// end quietly when a peer disconnects.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSecretHeader = "X-Ovra-Tailscale-Secret";

// Without a configured secret it can only say that the header is present. The lookup ignores the
// case of the header's name.
std::string secretReport(const http::request<http::string_body>& req) {
  const auto it = req.find(kSecretHeader);
  if (it == req.end()) return "(missing)";
  const char* want = std::getenv("DEMO_BACKEND_SECRET");
  if (want == nullptr) return "(present)";
  return it->value() == want ? "(matches)" : "(differs)";
}

// "/slow?ms=1500" gives 1500 and "/slow" alone gives 1000. Other paths give 0, as does a value
// that is not a number, and 0 means no delay.
long slowMs(std::string_view target) {
  if (!target.starts_with("/slow")) return 0;
  const auto at = target.find("ms=");
  return at == std::string_view::npos ? 1000 : std::strtol(std::string(target.substr(at + 3)).c_str(), nullptr, 10);
}

asio::awaitable<void> session(tcp::socket sock) {
  // Kept across requests, because a read may already hold bytes of the next request on the same
  // connection.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, kAwait);
    if (ec) co_return;
    std::printf("request %s\n", std::string(req.target()).c_str());
    // Output to a pipe is buffered in blocks, so without the flush a test waiting for this line
    // would not see it in time.
    std::fflush(stdout);
    if (const long ms = slowMs(req.target()); ms > 0) {
      asio::steady_timer t(sock.get_executor(), std::chrono::milliseconds(ms));
      co_await t.async_wait(kAwait);
    }
    nlohmann::ordered_json report;
    report["method"] = std::string(req.method_string());
    report["target"] = std::string(req.target());
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& f : req) {
      const std::string name(f.name_string());
      // The names are compared without regard to case, so the secret is masked however it is
      // spelt. If a header is repeated, its last value stays.
      headers[name] = boost::beast::iequals(name, kSecretHeader) ? secretReport(req) : std::string(f.value());
    }
    report["headers"] = headers;
    report["bodyBytes"] = req.body().size();
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    // Header values may hold bytes that are not valid UTF-8. They are replaced here, as dump()
    // would otherwise throw.
    res.body() = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Sets the content length from the body, so it has to follow the assignment above.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, kAwait);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kAwait);
    if (ec) co_return;
    // Each connection gets a coroutine of its own, so a slow answer does not hold up the others.
    asio::co_spawn(acc.get_executor(), session(std::move(sock)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Port 0 lets the system pick a free one, which is why the line printed below asks the acceptor
  // for the real number.
  unsigned short port = 0;
  if (argc > 2 && std::string_view(argv[1]) == "--port") port = static_cast<unsigned short>(std::atoi(argv[2]));
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("listening %u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(ioc, acceptLoop(acc), asio::detached);
  // Returns only when no work is left. The accept loop waits on without end, so the process
  // normally runs until it is killed.
  ioc.run();
}
