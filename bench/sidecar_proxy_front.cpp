// ovra-bench-proxy ADDRESS PORT CERT KEY BACKEND_URL [EVENT_LOOPS]
// Serves HTTPS on ADDRESS:PORT with the sidecar's servers (one event loop per
// core it may run on, or EVENT_LOOPS) and proxy handler in front of
// BACKEND_URL until SIGTERM or SIGINT. Every caller is the tailnet's owner
// (who-is answered in-process, as in the sidecar).
#include "events.hpp"
#include "http/event_loops.hpp"
#include "http/server_group.hpp"
#include "proxy.hpp"
#include "url.hpp"
#include "tls_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>


#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class BenchListener final : public sidecar::http::Listener {
 public:
  BenchListener(asio::io_context& ioc, const tcp::endpoint& ep, std::shared_ptr<asio::ssl::context> tls)
      : acceptor_(ioc, ep), tls_(std::move(tls)) {}
  asio::awaitable<sidecar::http::Result<tcp::socket>> accept() override {
    auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return sidecar::http::Error{"accept: " + ec.message()};
    co_return std::move(s);
  }
  std::shared_ptr<asio::ssl::context> tlsContext() override { return tls_; }
  void close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
};

class OwnerEverywhere final : public tailnet_node::LocalClient {
 public:
  asio::awaitable<tailnet_node::Result<tailnet_node::Status>> status() override { co_return tailnet_node::Error{"unused"}; }
  asio::awaitable<tailnet_node::Result<tailnet_node::LoginProfile>> currentProfile() override {
    co_return tailnet_node::Error{"unused"};
  }
  asio::awaitable<tailnet_node::Result<tailnet_node::WhoIs>> whoIs(std::string) override {
    tailnet_node::WhoIs w;
    w.userProfile = {1001, "owner@example.com", "Dev Owner", "https://example.com/owner.png"};
    co_return w;
  }
  asio::awaitable<tailnet_node::Result<void>> startLoginInteractive() override { co_return tailnet_node::Error{"unused"}; }
  asio::awaitable<tailnet_node::Result<std::unique_ptr<tailnet_node::BusWatcher>>> watchIPNBus(unsigned) override {
    co_return tailnet_node::Error{"unused"};
  }
};

asio::awaitable<void> serve(sidecar::http::ServerGroup& server, sidecar::http::Listener& listener) {
  auto r = co_await server.serve(listener);
  if (!r && r.error().code != sidecar::http::ErrorCode::serverClosed)
    std::fprintf(stderr, "serve: %s\n", r.error().message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT CERT KEY BACKEND_URL [EVENT_LOOPS]\n", argv[0]);
    return 2;
  }
  auto backend = sidecar::parseURL(argv[5]);
  if (!backend) {
    std::fprintf(stderr, "backend: %s\n", backend.error().message.c_str());
    return 2;
  }
  // The node layer's own server context (TLS floor, ALPN h2 and http/1.1),
  // named for the listening address: wrk sends that as its server name.
  std::stringstream pem;
  pem << std::ifstream(argv[4]).rdbuf() << std::ifstream(argv[3]).rdbuf();
  auto pair = tailnet_node::detail::parseCertificatePair(pem.str());
  if (!pair) {
    std::fprintf(stderr, "certificate: %s\n", pair.error().message.c_str());
    return 2;
  }
  auto context = tailnet_node::detail::makeServerContext(*pair, argv[1]);
  if (!context) {
    std::fprintf(stderr, "TLS: %s\n", context.error().message.c_str());
    return 2;
  }
  auto tls = *context;

  asio::io_context ioc(1);
  OwnerEverywhere who;
  sidecar::Emitter out(2);  // log events on standard error, out of the figures' way
  BenchListener listener(ioc, tcp::endpoint(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::atoi(argv[2]))), tls);
  const long wanted = argc == 7 ? std::atol(argv[6]) : 0;
  sidecar::http::EventLoops loops(wanted > 0 ? static_cast<std::size_t>(wanted) : sidecar::http::usableCores());
  const auto backendURL = *backend;
  sidecar::http::ServerGroup server(ioc.get_executor(), loops, [&](asio::any_io_executor) {
    return sidecar::newProxyHandler(backendURL, who, "bench-secret", "node.devnet.ts.net", out);
  });
  asio::co_spawn(ioc, serve(server, listener), [](std::exception_ptr) {});
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    listener.close();
    ioc.stop();
  });
  std::printf("LISTENING %s\n", argv[2]);
  std::fflush(stdout);
  for (;;) {
    try {
      ioc.run();
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ovra-bench-proxy: %s\n", e.what());
    }
  }
}
