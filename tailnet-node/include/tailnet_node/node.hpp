#pragma once
// The embedded tailnet node as the sidecar sees it. The sidecar talks only to
// these interfaces; the one implementation drives a private tailscaled over its
// LocalAPI, and another platform can be slotted in behind the same calls.
//
// Threads: every awaitable runs on the executor the node was made with (one
// io_context thread). LocalClient is safe for many concurrent coroutines.
// Cancellation: every awaitable honours the per-operation cancellation slot of
// the awaiting coroutine (asio's `||` and co_spawn cancellation), which is how
// a request's or the supervisor's context ends a call.

#include <tailnet_node/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tailnet_node {

namespace asio = boost::asio;

// One log line without its line feed. Called from any thread.
using LogSink = std::function<void(std::string_view line)>;

// Short name of the node library, used in the supervisor's messages.
inline constexpr std::string_view kLibraryName = "tsnode";

struct NodeConfig {
  std::string stateDir;
  std::string hostname;
  std::string controlURL;  // empty: the library's default coordination server
  bool ephemeral = false;
  LogSink internalLog;     // the library's own (daemon) log
  LogSink userLog;         // messages meant for the user
};

// Backend states by number, as notifications carry them.
enum class State : int {
  NoState = 0,
  InUseOtherUser = 1,
  NeedsLogin = 2,
  NeedsMachineAuth = 3,
  Stopped = 4,
  Starting = 5,
  Running = 6,
};
std::string_view stateName(State s);  // "NeedsLogin", ...; unknown numbers as their decimal text

struct SelfEntry {
  std::string dnsName;                   // fully qualified, normally ending in "."
  std::int64_t userID = 0;
  std::vector<std::string> tailscaleIPs;
  std::vector<std::string> tags;
};

struct Status {
  std::string backendState;              // "Running", "NeedsLogin", ...
  bool tun = false;
  std::string authURL;
  std::vector<std::string> tailscaleIPs; // the node's addresses, in status order
  std::optional<SelfEntry> self;
  std::vector<std::string> certDomains;  // empty until HTTPS is enabled
};

struct UserProfile {
  std::int64_t id = 0;
  std::string loginName;
  std::string displayName;
  std::string profilePicURL;
};

struct LoginProfile {
  UserProfile userProfile;
};

struct WhoIsNode {
  std::string name;
  std::vector<std::string> addresses;
  std::vector<std::string> tags;
};

struct WhoIs {
  WhoIsNode node;
  UserProfile userProfile;
};

struct Notification {
  std::optional<std::string> errMessage;
  std::optional<std::string> browseToURL;
  std::optional<State> state;
};

// Watch options, as the LocalAPI's bit mask.
inline constexpr unsigned kWatchInitialState = 2;
inline constexpr unsigned kWatchNoPrivateKeys = 16;

class BusWatcher {
 public:
  virtual ~BusWatcher() = default;
  // Blocks until the next notification. Fails when the stream ends, the
  // daemon exits, the watcher is closed or the awaiting coroutine is cancelled.
  virtual asio::awaitable<Result<Notification>> next() = 0;
  // Ends the stream; a pending next() fails. Idempotent.
  virtual void close() = 0;
};

class LocalClient {
 public:
  virtual ~LocalClient() = default;
  virtual asio::awaitable<Result<Status>> status() = 0;
  virtual asio::awaitable<Result<LoginProfile>> currentProfile() = 0;
  // remoteAddr is "ip:port" or "[ipv6]:port"; IPv4-mapped IPv6 is unmapped first.
  virtual asio::awaitable<Result<WhoIs>> whoIs(std::string remoteAddr) = 0;
  // POST login-interactive; anything but 204 is an error.
  virtual asio::awaitable<Result<void>> startLoginInteractive() = 0;
  virtual asio::awaitable<Result<std::unique_ptr<BusWatcher>>> watchIPNBus(unsigned mask) = 0;
};

// A tailnet listener. accept() yields connections from tailnet peers only.
// For a TLS listener, tlsContext() gives the context to handshake with; it
// carries the node's current certificate (chosen per server name) and may be a
// new object after a renewal, so take it per connection. Plain: nullptr.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual asio::awaitable<Result<asio::ip::tcp::socket>> accept() = 0;
  virtual std::shared_ptr<asio::ssl::context> tlsContext() = 0;
  // Stops accepting; a pending accept() fails. Idempotent.
  virtual void close() = 0;
};

class EmbeddedNode {
 public:
  virtual ~EmbeddedNode() = default;
  virtual asio::awaitable<Result<void>> start() = 0;
  // Fails only when start failed or was not called.
  virtual Result<LocalClient*> localClient() = 0;
  // A local API client of its own for another event loop, to be used on `ex`
  // only (the servers' loops ask who-is there, with no lock and no hop
  // between threads). Fails like localClient().
  virtual Result<std::unique_ptr<LocalClient>> localClientOn(asio::any_io_executor ex) = 0;
  // port 443 style: TLS with the node's certificate; listen(): plain TCP.
  virtual asio::awaitable<Result<std::unique_ptr<Listener>>> listenTLS(std::uint16_t port) = 0;
  virtual asio::awaitable<Result<std::unique_ptr<Listener>>> listen(std::uint16_t port) = 0;
  virtual asio::awaitable<Result<void>> close() = 0;
};

// The tailscaled-backed node (see the README of this folder for its settings).
std::unique_ptr<EmbeddedNode> makeTailscaledNode(asio::any_io_executor ex, NodeConfig config);

}  // namespace tailnet_node
