/*
 * Runs tailscaled as a child process and drives it over a LocalAPI socket in a private temporary
 * directory. start() prepares the directories, spawns the daemon, waits for its socket, sends the
 * prefs and sets off a login if one is needed; on failure it undoes the child and the socket
 * directory. started_ opens localClient() and the listeners, closed_ shuts the listeners again.
 * close() ends the daemon with a grace period, while the destructor, which cannot await, does the
 * same work abruptly.
 */
#include "tailscaled_node.hpp"

#include "guard.hpp"
#include "limits.hpp"
#include "listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tailnet_node {

namespace detail {

namespace fs = std::filesystem;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : fallback;
}

// Creates the state directory, only we may enter it, when it is missing.
Result<std::string> prepareStateDir(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) return Error{"state directory " + dir + ": " + ec.message()};
  // An existing directory is used as it is; its permissions are not changed.
  if (fs::is_directory(p, ec)) return p.string();
  // Missing parents get the default mode; only the last directory is made 0700. The error is not
  // looked at here, because mkdir() then fails and reports it.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // EEXIST is let through, as another process may have made the directory since the test above. It
  // may also mean a plain file, which the next test catches.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    return Error{"create state directory " + p.string() + ": " + std::strerror(errno)};
  if (!fs::is_directory(p, ec)) return Error{"state directory " + p.string() + " is not a directory"};
  return p.string();
}

// A fresh directory that only we can enter, short enough for a socket path.
Result<std::string> makeSocketDir() {
  std::vector<std::string> bases;
  // TMPDIR is tried first, and /tmp is the fallback when TMPDIR is unset, too long or not
  // writable.
  if (const char* t = std::getenv("TMPDIR"); t && *t) bases.emplace_back(t);
  bases.emplace_back("/tmp");
  std::string lastError = "no temporary directory";
  for (auto base : bases) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string tmpl = base + "/" + std::string(kLibraryName) + "-XXXXXX";
    // Measured with the longest name, 24 characters, as a unix socket address holds only a short
    // path. mkdtemp replaces the X's in place, so the length stays the same. A base skipped here
    // leaves lastError alone.
    if (tmpl.size() + std::string_view("/tailscaled.sock.control").size() >= kSocketPathMax) continue;
    if (::mkdtemp(tmpl.data())) return tmpl;  // mkdtemp makes it 0700
    lastError = "make socket directory in " + base + ": " + std::strerror(errno);
  }
  return Error{lastError};
}

}  // namespace

NodeOptions nodeOptionsFromEnvironment() {
  NodeOptions o;
  o.executable = envOr("OVRA_TAILSCALED", "tailscaled");
  o.tun = envOr("OVRA_TAILSCALED_TUN", "userspace-networking");
  o.socketWait = kSocketWaitTimeout;
  o.termGrace = kTermGrace;
  return o;
}

TailscaledNode::TailscaledNode(asio::any_io_executor ex, NodeConfig config, NodeOptions options)
    : ex_(std::move(ex)), config_(std::move(config)), options_(std::move(options)) {}

TailscaledNode::~TailscaledNode() {
  // The helpers that talk to the daemon stop before it is killed, and its directory goes last,
  // after the process that uses it.
  if (firstLogin_) firstLogin_->stop();
  if (certs_) certs_->stop();
  child_.reset();  // kills and reaps a daemon still running
  removeSocketDir();
}

void TailscaledNode::removeSocketDir() {
  if (socketDir_.empty()) return;
  std::error_code ec;
  fs::remove_all(socketDir_, ec);
  // An empty name marks the directory as removed, so close() followed by the destructor does the
  // work once.
  socketDir_.clear();
}

Result<LocalClient*> TailscaledNode::localClient() {
  if (!started_) return Error{startCalled_ ? "the node did not start" : "the node was not started"};
  // The node keeps ownership: the pointer must not be used after the node is gone.
  return static_cast<LocalClient*>(client_.get());
}

Result<std::unique_ptr<LocalClient>> TailscaledNode::localClientOn(asio::any_io_executor ex) {
  // The caller owns the client made here. It has its own transport and pool on the given executor,
  // so it shares no connections with client_.
  if (!started_) return Error{startCalled_ ? "the node did not start" : "the node was not started"};
  // No exit probe: it reaps the child, which only the node's own loop may do.
  return std::unique_ptr<LocalClient>(std::make_unique<LocalClientImpl>(std::move(ex), socketPath_, options_.timeouts));
}

asio::awaitable<Result<void>> TailscaledNode::start() {
  if (startCalled_) co_return Error{"start called twice"};
  // Set before the first co_await, so a second call is refused even while the first still runs. It
  // is never cleared: a failed start needs a new node.
  startCalled_ = true;
  auto r = co_await guard("start", doStart());
  if (!r) {
    // Nothing may outlive a failed start.
    if (child_) {
      // The outcome is dropped so that the caller gets the reason the start failed, not that of
      // the clean-up.
      auto ignored = co_await guard("stop tailscaled", child_->terminate(options_.termGrace));
      (void)ignored;
      child_.reset();
    }
    removeSocketDir();
    co_return r;
  }
  // Set only after doStart() has succeeded, so no one gets client_ from a half-finished start.
  started_ = true;
  co_return r;
}

asio::awaitable<Result<void>> TailscaledNode::doStart() {
  auto dir = prepareStateDir(config_.stateDir);
  if (!dir) co_return dir.error();
  stateDir_ = *dir;
  auto sockDir = makeSocketDir();
  if (!sockDir) co_return sockDir.error();
  // Stored at once, so that start() can remove the directory if any later step fails.
  socketDir_ = *sockDir;
  socketPath_ = socketDir_ + "/tailscaled.sock";

  ChildCommand command;
  command.executable = options_.executable;
  command.args = {"--statedir=" + stateDir_, "--socket=" + socketPath_, "--tun=" + options_.tun, "--port=0"};
  // Keeps the node's state in memory instead of a file; the state directory is still made and
  // passed.
  if (config_.ephemeral) command.args.push_back("--state=mem:");
  // The daemon never needs the sidecar's secret; keep it out of its environment.
  command.env = childEnvironment({"OVRA_TAILSCALE_SECRET", "TS_LOGS_DIR", "TS_PARENT_DEATH_FD"},
                              {"TS_LOGS_DIR=" + stateDir_, "TS_PARENT_DEATH_FD=" + std::to_string(kParentDeathFd)});
  // Captures a copy of the log function and not the node, so the callback does not depend on the
  // node's lifetime. asked separates an exit we requested from one worth reporting.
  auto onExit = [log = config_.userLog](const std::string& how, bool asked) {
    if (!asked && log) log(std::string(kLibraryName) + ": tailscaled exited unexpectedly (" + how + ")");
  };
  auto child = ChildProcess::spawn(ex_, command, config_.internalLog, onExit);
  if (!child && child.error().code == ErrorCode::notFound)
    co_return Error{"run " + options_.executable + ": " + child.error().message +
                    " (OVRA_TAILSCALED names the tailscaled executable to run; the development node, ovra-devnode, "
                    "can stand in for it)"};
  if (!child) co_return Error{"run " + options_.executable + ": " + child.error().message};
  // From here on the node owns the process, and start() ends it if one of the next steps fails.
  child_ = std::move(child.value());
  if (config_.userLog)
    config_.userLog(std::string(kLibraryName) + ": started " + options_.executable + " (pid " +
                    std::to_string(child_->pid()) + ")");

  auto ready = co_await waitForSocket();
  if (!ready) co_return ready.error();
  // Made only once the socket answers. The exit probe lets a bus watcher say how the daemon ended.
  client_ = std::make_unique<LocalClientImpl>(ex_, socketPath_, options_.timeouts, child_->exitProbe());

  // Watching before start: the state start leads to must not be missed.
  auto watcher = co_await client_->watchIPNBus(kWatchInitialState | kWatchNoPrivateKeys);
  if (!watcher) co_return watcher.error();
  StartPrefs prefs{config_.hostname, config_.controlURL};
  auto started = co_await client_->start(prefs);
  if (!started) co_return started.error();
  // An embedded node begins the interactive login itself; the daemon does not.
  auto st = co_await client_->status();
  if (!st) co_return st.error();
  // In "NeedsLogin" the login is begun here, and for "Running" nothing is left to do; in both
  // cases the watcher ends with this function. In another state, such as "Starting", FirstLogin
  // takes over the same watcher, so it also sees what happened since before start.
  if (st->backendState == "NeedsLogin") {
    auto login = co_await client_->startLoginInteractive();
    if (!login) co_return login.error();
  } else if (st->backendState != "Running") {
    firstLogin_ = FirstLogin::follow(ex_, socketPath_, options_.timeouts, std::move(watcher.value()), config_.userLog);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TailscaledNode::waitForSocket() {
  asio::steady_timer timer(ex_);
  const auto deadline = std::chrono::steady_clock::now() + options_.socketWait;
  for (;;) {
    // Asked before each probe, so a daemon that died at once is reported with its exit and last
    // output line, not as a time-out.
    if (auto how = child_->exitDescription()) {
      std::string msg = "tailscaled exited before its LocalAPI socket was ready (" + *how + ")";
      if (auto last = child_->lastLine(); !last.empty()) msg += ": " + last;
      co_return Error{msg};
    }
    // Each round needs a new socket, since one whose connect failed should not be used again. The
    // connection serves only as a test and closes when probe goes out of scope.
    asio::local::stream_protocol::socket probe(ex_);
    auto [ec] = co_await probe.async_connect(asio::local::stream_protocol::endpoint(socketPath_), tuple_awaitable);
    if (!ec) co_return Result<void>{};
    // Checked after a probe, so even a zero socketWait tries once. The last probe's error goes
    // into the message.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return Error{"tailscaled's LocalAPI socket " + socketPath_ + " was not ready within " +
                      describeDuration(options_.socketWait) + ": " + ec.message()};
    timer.expires_after(kSocketPollInterval);
    co_await timer.async_wait(tuple_awaitable);
  }
}

asio::awaitable<Result<std::unique_ptr<Listener>>> TailscaledNode::listenTLS(std::uint16_t port) {
  return guard("listen", doListen(port, true));
}

asio::awaitable<Result<std::unique_ptr<Listener>>> TailscaledNode::listen(std::uint16_t port) {
  return guard("listen", doListen(port, false));
}

asio::awaitable<Result<std::unique_ptr<Listener>>> TailscaledNode::doListen(std::uint16_t port, bool tls) {
  // Tested first because started_ stays true after close().
  if (closed_) co_return Error{"the node is closed"};
  if (!started_) co_return Error{"the node was not started"};
  // Asked anew for each listener, so it binds the addresses the node has now.
  auto st = co_await client_->status();
  if (!st) co_return st.error();
  std::shared_ptr<CertStore> certs;
  if (tls) {
    // Made with the first TLS listener and shared by later ones. No co_await lies between the test
    // and the assignment, so two listenTLS() calls at once still get one store.
    if (!certs_) certs_ = std::make_shared<CertStore>(ex_, socketPath_, options_.timeouts, config_.userLog);
    // Awaited before binding: when no certificate can be loaded, the call fails and no port is
    // opened.
    auto loaded = co_await certs_->ensureLoaded();
    if (!loaded) co_return loaded.error();
    certs = certs_;
  }
  co_return bindListener(ex_, listenAddresses(*st), port, std::move(certs));
}

asio::awaitable<Result<void>> TailscaledNode::close() { return guard("close", doClose()); }

asio::awaitable<Result<void>> TailscaledNode::doClose() {
  if (closed_) co_return Result<void>{};
  // Set before the first co_await, so a second close() returns success at once, even while the
  // first still waits for the daemon, and does not learn of its errors.
  closed_ = true;
  if (firstLogin_) firstLogin_->stop();
  if (certs_) certs_->stop();
  if (client_) client_->closeIdle();
  Result<void> r;
  if (child_) {
    auto stopped = co_await child_->terminate(options_.termGrace);
    // Kept rather than returned, so that the socket directory is removed even when stopping fails.
    if (!stopped) r = wrap("stop tailscaled: ", stopped.error());
  }
  removeSocketDir();
  co_return r;
}

}  // namespace detail

// The environment is read here, once; later changes to it do not reach this node. No process runs
// until start().
std::unique_ptr<EmbeddedNode> makeTailscaledNode(asio::any_io_executor ex, NodeConfig config) {
  return std::make_unique<detail::TailscaledNode>(std::move(ex), std::move(config),
                                                  detail::nodeOptionsFromEnvironment());
}

}  // namespace tailnet_node
