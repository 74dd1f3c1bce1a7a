#pragma once
// The supervisor's record of the running node: whether it can serve yet, the
// identity block of the status events, and the two tailnet servers.
//
// Threads: everything here runs on the supervisor's io_context thread; the
// two server tasks only send on serveErr.

#include "context.hpp"
#include "events.hpp"
#include "http/event_loops.hpp"
#include "http/server_group.hpp"
#include "node_listener.hpp"
#include "url.hpp"

#include <tailnet_node/node.hpp>
#include <tailnet_node/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace sidecar {

inline constexpr std::chrono::seconds kShutdownGrace{5};

// The identity of the status events; fails without a Self entry or a login name.
tailnet_node::Result<NodeInfo> nodeInfoFromStatus(const tailnet_node::Status& st, std::string_view hostname,
                                             const tailnet_node::UserProfile& profile);

// How the servers run: their event loops (0: one per usable core) and
// their deadlines.
struct ServingOptions {
  std::size_t eventLoops = 0;
  http::Deadlines deadlines;
};

class NodeServers {
 public:
  NodeServers(asio::any_io_executor ex, tailnet_node::EmbeddedNode& srv, tailnet_node::LocalClient& lc, Emitter& out,
       std::string hostname, URL backend, std::string secret, ServingOptions options = {});
  ~NodeServers();
  NodeServers(const NodeServers&) = delete;
  NodeServers& operator=(const NodeServers&) = delete;

  // Starts serving once the node runs, is signed in and its tailnet offers
  // certificates; announces "waiting-for-https" once per stretch until then.
  asio::awaitable<tailnet_node::Result<void>> checkCerts(CancelContext& ctx);
  asio::awaitable<tailnet_node::Result<void>> startServing(NodeInfo info);
  // Both servers together get kShutdownGrace; errors joined by a line feed.
  asio::awaitable<tailnet_node::Result<void>> shutdown();

  tailnet_node::EmbeddedNode& srv;
  tailnet_node::LocalClient& lc;
  Emitter& out;
  const std::string hostname;
  const URL backend;
  const std::string secret;

  bool waitingAnnounced = false;
  bool sawRunning = false;
  bool serving = false;

  std::unique_ptr<http::ServerGroup> https;
  std::unique_ptr<http::ServerGroup> plain;
  ErrorMailbox serveErr{2};

  // Ends both servers and their event loops (with the supervisor's loop no
  // longer running).
  void release();

 private:
  asio::awaitable<void> serve(http::ServerGroup& server, http::Listener& listener, std::string name);
  void spawnServe(http::ServerGroup& server, http::Listener& listener, std::string name);

  asio::any_io_executor ex_;
  ServingOptions options_;
  std::unique_ptr<http::EventLoops> loops_;
  // Owned here rather than by the servers so they outlive every accept.
  std::unique_ptr<NodeListener> httpsListener_;
  std::unique_ptr<NodeListener> plainListener_;
};

}  // namespace sidecar
