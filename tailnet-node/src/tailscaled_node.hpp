#pragma once
// The Node backed by a private tailscaled started as our child.
//
// Threads: one executor, the one it was made with. close() ends the daemon
// (SIGTERM, SIGKILL after a grace period); the destructor kills a daemon
// still running. The local client stays valid until the node is destroyed.

#include "cert_store.hpp"
#include "child_process.hpp"
#include "first_login.hpp"
#include "local_client.hpp"

#include <tailnet_node/node.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tailnet_node::detail {

struct NodeOptions {
  std::string executable;  // the daemon to run
  std::string tun;         // --tun value
  ClientTimeouts timeouts = defaultClientTimeouts();
  std::chrono::milliseconds socketWait;
  std::chrono::milliseconds termGrace;
};
// From OVRA_TAILSCALED (else "tailscaled" on the PATH) and OVRA_TAILSCALED_TUN
// (else userspace networking).
NodeOptions nodeOptionsFromEnvironment();

class TailscaledNode final : public EmbeddedNode {
 public:
  TailscaledNode(asio::any_io_executor ex, NodeConfig config, NodeOptions options);
  ~TailscaledNode() override;

  asio::awaitable<Result<void>> start() override;
  Result<LocalClient*> localClient() override;
  Result<std::unique_ptr<LocalClient>> localClientOn(asio::any_io_executor ex) override;
  asio::awaitable<Result<std::unique_ptr<Listener>>> listenTLS(std::uint16_t port) override;
  asio::awaitable<Result<std::unique_ptr<Listener>>> listen(std::uint16_t port) override;
  asio::awaitable<Result<void>> close() override;

  // Empty before start.
  const std::string& socketPath() const { return socketPath_; }
  const std::string& stateDir() const { return stateDir_; }
  // 0 before start and after close.
  int daemonPid() const { return child_ ? child_->pid() : 0; }
  // The serial of the certificate handshakes present now; empty before listenTLS.
  std::string certificateSerial() const { return certs_ ? certs_->currentSerial() : std::string(); }

 private:
  asio::awaitable<Result<void>> doStart();
  asio::awaitable<Result<void>> waitForSocket();
  asio::awaitable<Result<std::unique_ptr<Listener>>> doListen(std::uint16_t port, bool tls);
  asio::awaitable<Result<void>> doClose();
  void removeSocketDir();

  asio::any_io_executor ex_;
  NodeConfig config_;
  NodeOptions options_;
  std::string stateDir_;
  std::string socketDir_;
  std::string socketPath_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<LocalClientImpl> client_;
  std::shared_ptr<CertStore> certs_;
  std::unique_ptr<FirstLogin> firstLogin_;
  bool started_ = false;
  bool startCalled_ = false;
  bool closed_ = false;
};

}  // namespace tailnet_node::detail
