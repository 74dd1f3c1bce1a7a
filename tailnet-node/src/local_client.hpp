#pragma once
// The LocalAPI client over the daemon's unix socket.
//
// Threads: all calls on the executor it was made with; many coroutines may
// call at once (each exchange takes its own pooled connection). Every call but
// the bus watch has a deadline. Errors name the call: "status: 500 Internal
// Server Error: boom", "whois: connect to /x/tailscaled.sock: ...".

#include "local_connection.hpp"

#include <tailnet_node/node.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tailnet_node::detail {

struct ClientTimeouts {
  std::chrono::milliseconds call;
  std::chrono::milliseconds start;
  std::chrono::milliseconds cert;
};
ClientTimeouts defaultClientTimeouts();

// How the daemon ended, once it has: "exit status 3", "killed by signal 9".
using ExitProbe = std::function<std::optional<std::string>()>;

struct StartPrefs {
  std::string hostname;
  std::string controlURL;
};

class LocalClientImpl final : public LocalClient {
 public:
  LocalClientImpl(asio::any_io_executor ex, std::string socketPath, ClientTimeouts timeouts = defaultClientTimeouts(),
                  ExitProbe exitProbe = {});

  asio::awaitable<Result<Status>> status() override;
  asio::awaitable<Result<LoginProfile>> currentProfile() override;
  asio::awaitable<Result<WhoIs>> whoIs(std::string remoteAddr) override;
  asio::awaitable<Result<void>> startLoginInteractive() override;
  asio::awaitable<Result<std::unique_ptr<BusWatcher>>> watchIPNBus(unsigned mask) override;

  // POST start with prefs that replace all of the daemon's prefs.
  asio::awaitable<Result<void>> start(StartPrefs prefs);
  // The private key PEM followed by the certificate chain PEM.
  asio::awaitable<Result<std::string>> certPair(std::string domain, std::chrono::seconds minValidity);

  void closeIdle() { transport_.closeIdle(); }
  const std::string& socketPath() const { return transport_.socketPath(); }

 private:
  asio::awaitable<Result<LocalResponse>> call(std::string name, beast::http::verb verb, std::string target,
                                              std::string body, std::chrono::milliseconds timeout, unsigned expect);
  asio::awaitable<Result<Status>> doStatus();
  asio::awaitable<Result<LoginProfile>> doCurrentProfile();
  asio::awaitable<Result<WhoIs>> doWhoIs(std::string remoteAddr);
  asio::awaitable<Result<void>> doStartLoginInteractive();
  // Plain strings: g++ 12 mishandles aggregates passed by value into coroutines.
  asio::awaitable<Result<void>> doStart(std::string hostname, std::string controlURL);
  asio::awaitable<Result<std::string>> doCertPair(std::string domain, std::chrono::seconds minValidity);

  LocalTransport transport_;
  ClientTimeouts timeouts_;
  ExitProbe exitProbe_;
};

// "500 Internal Server Error: boom" for an answer that is not the expected one.
std::string describeAnswer(unsigned status, std::string_view reason, std::string_view body);

}  // namespace tailnet_node::detail
