#pragma once
// An embedded node begins the interactive login itself when it starts
// without a valid login. A daemon may reach NeedsLogin only some time after
// start (once its coordination server has answered), so a task follows the
// bus until the first NeedsLogin, begins the login then, and ends; it also
// ends at Running, on the bus's end, or on stop().
//
// Threads: the executor. The task owns its own LocalAPI client, so it never
// touches the node's after the node is gone.

#include "local_client.hpp"

#include <tailnet_node/node.hpp>

#include <memory>

namespace tailnet_node::detail {

class FirstLogin {
 public:
  struct State;
  // Starts following watcher, which was opened before the daemon's start.
  static std::unique_ptr<FirstLogin> follow(asio::any_io_executor ex, std::string socketPath, ClientTimeouts timeouts,
                                            std::unique_ptr<BusWatcher> watcher, LogSink userLog);
  ~FirstLogin() { stop(); }
  void stop();

 private:
  explicit FirstLogin(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tailnet_node::detail
