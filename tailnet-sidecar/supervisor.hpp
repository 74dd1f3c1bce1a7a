#pragma once
// The body of the sidecar: validates its input, starts the node, follows the
// node's notification bus until it can serve, and returns when the process
// must end (no error after an orderly termination by SIGTERM or SIGINT).

#include "events.hpp"
#include "node_servers.hpp"
#include "url.hpp"

#include <tailnet_node/node.hpp>
#include <tailnet_node/result.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace sidecar {

inline constexpr std::string_view kSecretVariable = "OVRA_TAILSCALE_SECRET";
inline constexpr std::chrono::milliseconds kReadinessInterval{15000};

using NodeFactory =
    std::function<std::unique_ptr<tailnet_node::EmbeddedNode>(tailnet_node::asio::any_io_executor, tailnet_node::NodeConfig)>;

struct RunOptions {
  NodeFactory makeNode = tailnet_node::makeTailscaledNode;
  // Only tests shorten it (see README: OVRA_SIDECAR_READINESS_INTERVAL_MS).
  std::chrono::milliseconds readinessInterval = kReadinessInterval;
  // Event loops (OVRA_SIDECAR_EVENT_LOOPS) and deadlines (tests shorten them).
  ServingOptions serving;
};

struct ValidInput {
  URL backend;
  std::string secret;
};

// The checks in order; the first failure is returned and nothing else happens.
tailnet_node::Result<ValidInput> validate(const std::string& stateDir, const std::string& hostname,
                                     const std::string& backend);

// Runs on the calling thread (it owns one io_context for its whole life).
tailnet_node::Result<void> run(Emitter& out, const std::string& stateDir, const std::string& hostname,
                          const std::string& backend, const std::string& controlURL,
                          RunOptions options = {});

}  // namespace sidecar
