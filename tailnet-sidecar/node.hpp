#pragma once
// The supervisor's record of the running node: whether it can serve yet, the
// identity block of the status events, and the two tailnet servers.
//
// Threads: everything here runs on the supervisor's io_context thread; the
// two server tasks only send on serveErr.

#include "context.hpp"
#include "events.hpp"
#include "http/Server.hpp"
#include "url.hpp"

#include <tailnet/Node.hpp>
#include <tailnet/Result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace sidecar {

inline constexpr std::chrono::seconds kShutdownGrace{5};

// The identity of the status events; fails without a Self entry or a login name.
tailnet::Result<NodeInfo> nodeInfoFromStatus(const tailnet::Status& st, std::string_view hostname,
                                             const tailnet::UserProfile& profile);

class Node {
 public:
  Node(asio::any_io_executor ex, tailnet::Node& srv, tailnet::LocalClient& lc, Emitter& out,
       std::string hostname, URL backend, std::string secret);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts serving once the node runs, is signed in and its tailnet offers
  // certificates; announces "waiting-for-https" once per stretch until then.
  asio::awaitable<tailnet::Result<void>> checkCerts(CancelContext& ctx);
  asio::awaitable<tailnet::Result<void>> startServing(NodeInfo info);
  // Both servers together get kShutdownGrace; errors joined by a line feed.
  asio::awaitable<tailnet::Result<void>> shutdown();

  tailnet::Node& srv;
  tailnet::LocalClient& lc;
  Emitter& out;
  const std::string hostname;
  const URL backend;
  const std::string secret;

  bool waitingAnnounced = false;
  bool sawRunning = false;
  bool serving = false;

  std::unique_ptr<http::Server> https;
  std::unique_ptr<http::Server> plain;
  ErrorMailbox serveErr{2};

 private:
  asio::awaitable<void> serve(http::Server& server, tailnet::Listener& listener, std::string name);
  void spawnServe(http::Server& server, tailnet::Listener& listener, std::string name);

  asio::any_io_executor ex_;
  // Owned here rather than by the servers so they outlive every accept.
  std::unique_ptr<tailnet::Listener> httpsListener_;
  std::unique_ptr<tailnet::Listener> plainListener_;
};

}  // namespace sidecar
