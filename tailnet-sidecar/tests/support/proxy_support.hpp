#pragma once
// What the proxy tests share: a TLS certificate made for the test, a tailnet
// listener stand-in on loopback, a who-is table in place of the node, the
// sidecar's server on its own io_context thread, and blocking clients.

#include "events.hpp"
#include "http/server.hpp"

#include <common/testing/process.hpp>
#include <tailnet_node/node.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sidecar::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr const char* kDNSName = "node.devnet.ts.net";

using common::testing::TempDir;

// A self-signed P-256 certificate for kDNSName, 127.0.0.1 and ::1.
struct TestCert {
  TestCert();
  TempDir dir;
  std::string certFile, keyFile;
  std::shared_ptr<asio::ssl::context> serverContext() const;
};

class LoopbackListener final : public sidecar::http::Listener {
 public:
  LoopbackListener(asio::io_context& ioc, std::shared_ptr<asio::ssl::context> tls, std::string address = "127.0.0.1");
  asio::awaitable<sidecar::http::Result<tcp::socket>> accept() override;
  std::shared_ptr<asio::ssl::context> tlsContext() override { return tls_; }
  void close() override;
  std::uint16_t port() const { return port_; }

 private:
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::uint16_t port_;
};

// Who-is answers by IP, as the node's table would give them.
class WhoIsTable final : public tailnet_node::LocalClient {
 public:
  void add(const std::string& ip, tailnet_node::WhoIs who);
  asio::awaitable<tailnet_node::Result<tailnet_node::Status>> status() override;
  asio::awaitable<tailnet_node::Result<tailnet_node::LoginProfile>> currentProfile() override;
  asio::awaitable<tailnet_node::Result<tailnet_node::WhoIs>> whoIs(std::string remoteAddr) override;
  asio::awaitable<tailnet_node::Result<void>> startLoginInteractive() override;
  asio::awaitable<tailnet_node::Result<std::unique_ptr<tailnet_node::BusWatcher>>> watchIPNBus(unsigned mask) override;
  std::size_t calls() const { return calls_; }

 private:
  std::mutex mu_;
  std::map<std::string, tailnet_node::WhoIs> byIP_;
  std::atomic<std::size_t> calls_{0};
};

tailnet_node::WhoIs untaggedOwner(std::string picture = "https://example.com/owner.png");
tailnet_node::WhoIs taggedNode();

// Log lines of an emitter, kept for assertions.
class LogLines {
 public:
  sidecar::Writer writer();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A server on its own io_context thread, serving a listener.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<sidecar::http::Handler> handler, std::shared_ptr<asio::ssl::context> tls,
                std::string address = "127.0.0.1");
  ~RunningServer();
  std::uint16_t port() const { return listener_->port(); }
  // Runs the server's shutdown on its thread and waits for the result.
  sidecar::http::Result<void> shutdown(std::chrono::milliseconds within);
  // The result serve() returned, once it did.
  std::optional<sidecar::http::Result<void>> served();
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  std::unique_ptr<LoopbackListener> listener_;
  std::unique_ptr<sidecar::http::Server> server_;
  std::mutex mu_;
  std::optional<sidecar::http::Result<void>> served_;
  std::thread thread_;
};

// A blocking client connection, plain or TLS (trusting the test certificate).
class Client {
 public:
  Client(std::uint16_t port, bool tls, const TestCert* cert, std::string address = "127.0.0.1");
  ~Client();
  void send(const std::string& bytes);
  // Reads until the server closes (or the safety time-out).
  std::string readAll();
  // Reads one HTTP answer (head, and body by Content-Length or chunked).
  std::string readResponse();
  // Reads until `text` has arrived; what arrived.
  std::string readUntil(const std::string& text);
  void close();
  // One read; 0 at the end or on an error.
  std::size_t readSome(char* buf, std::size_t n);
  std::string buffered;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status code of the first answer in `bytes`, or 0.
int statusOf(const std::string& bytes);
std::string bodyOf(const std::string& response);
std::string headerOf(const std::string& response, const std::string& name);

// Resident memory of this process.
std::size_t rssBytes();

}  // namespace sidecar::testing
