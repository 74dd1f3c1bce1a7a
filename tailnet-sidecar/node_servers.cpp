/*
 * Turns the status of a running node into two served ports: the identity proxy over TLS on 443 and
 * a redirect to it on 80. checkCerts reads the status and either returns quietly, announces the
 * wait for certificates or goes on to startServing, which opens both listeners, builds the event
 * loops and server groups and spawns one accept task for each port. Those tasks report failures
 * through serveErr, while the serving flag tells the caller and shutdown whether the groups exist.
 * An orderly end is shutdown first, to drain, and then release, to destroy.
 */
#include "node_servers.hpp"

#include "proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

#include <exception>

namespace sidecar {

namespace {

// Status texts come from the daemon; print each in its standard form.
std::string canonicalIP(const std::string& text) {
  // Text that does not parse is passed on unchanged, so an odd address never fails the whole
  // status; "0:0:0:0:0:0:0:1" comes out as "::1".
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(text, ec);
  return ec ? text : addr.to_string();
}

}  // namespace

tailnet_node::Result<NodeInfo> nodeInfoFromStatus(const tailnet_node::Status& st, std::string_view hostname,
                                             const tailnet_node::UserProfile& profile) {
  // This check comes first because the next error message and the DNS name both read st.self.
  if (!st.self) return tailnet_node::Error{"node status has no Self entry"};
  if (profile.loginName.empty())
    return errorf("the signed-in Tailscale profile has no login name (user id %d)", st.self->userID);
  NodeInfo info;
  info.Hostname = std::string(hostname);
  info.DNSName = st.self->dnsName;
  // A fully qualified name may end in a dot; one is dropped because the name goes on into URLs and
  // headers, so "node.example." becomes "node.example".
  if (!info.DNSName.empty() && info.DNSName.back() == '.') info.DNSName.pop_back();
  info.IPs.reserve(st.tailscaleIPs.size());
  for (const auto& ip : st.tailscaleIPs) info.IPs.push_back(canonicalIP(ip));
  info.LoginName = profile.loginName;
  info.DisplayName = profile.displayName;
  return info;
}

NodeServers::NodeServers(asio::any_io_executor ex, tailnet_node::EmbeddedNode& srv_, tailnet_node::LocalClient& lc_, Emitter& out_,
           std::string hostname_, URL backend_, std::string secret_, ServingOptions options)
    : srv(srv_), lc(lc_), out(out_), hostname(std::move(hostname_)), backend(std::move(backend_)),
      secret(std::move(secret_)), ex_(std::move(ex)), options_(options) {}

NodeServers::~NodeServers() { release(); }

// The groups go before the loops they were built on. Default member destruction would run the
// other way round, as loops_ is declared after https and plain. A second call finds null pointers
// and does nothing, so the destructor may follow an explicit release.
void NodeServers::release() {
  https.reset();
  plain.reset();
  loops_.reset();
}

// Success does not mean that the ports are open: the caller must look at serving afterwards and
// call again later if it is still false.
asio::awaitable<tailnet_node::Result<void>> NodeServers::checkCerts(CancelContext& ctx) {
  auto st = co_await ctx.run(lc.status());
  if (!st) co_return errorf("read node status: %w", st.error());
  if (st->backendState != "Running") co_return tailnet_node::Result<void>{};
  auto profile = co_await ctx.run(lc.currentProfile());
  if (!profile) co_return errorf("read the signed-in Tailscale profile: %w", profile.error());
  auto info = nodeInfoFromStatus(*st, hostname, profile->userProfile);
  if (!info) co_return info.error();
  if (!st->certDomains.empty()) co_return co_await startServing(std::move(*info));
  if (!waitingAnnounced) {
    // The flag keeps repeated checks from announcing again; the supervisor clears it when the node
    // leaves the running state, which begins a new stretch.
    out.emit(NodeStatusEvent{"status", "waiting-for-https", std::move(*info), ""});
    waitingAnnounced = true;
  }
  co_return tailnet_node::Result<void>{};
}

asio::awaitable<tailnet_node::Result<void>> NodeServers::startServing(NodeInfo info) {
  // Both listeners are obtained before any member is set, and a failure on port 80 closes 443
  // again, so a failed start leaves no port half served.
  auto tls = co_await srv.listenTLS(443);
  if (!tls) co_return errorf("listen on tailnet :443: %w", tls.error());
  auto plainListener = co_await srv.listen(80);
  if (!plainListener) {
    (*tls)->close();
    co_return errorf("listen on tailnet :80: %w", plainListener.error());
  }
  httpsListener_ = std::make_unique<NodeListener>(std::move(*tls));
  plainListener_ = std::make_unique<NodeListener>(std::move(*plainListener));
  // Each loop asks who-is through a client of its own; they fail alike.
  if (auto probe = srv.localClientOn(ex_); !probe) {
    httpsListener_->close();
    plainListener_->close();
    co_return errorf("listen on tailnet :443: %w", probe.error());
  }
  // A setting of 2 gives two loops however many cores there are; 0 leaves the number to
  // usableCores().
  const auto count = options_.eventLoops > 0 ? options_.eventLoops : http::usableCores();
  loops_ = std::make_unique<http::EventLoops>(count, [this](std::string_view what) {
    out.logf("internal error: %s", std::string(what));
  });
  https = std::make_unique<http::ServerGroup>(
      ex_, *loops_,
      [&](asio::any_io_executor loop) {
        return newProxyHandler(backend, std::move(*srv.localClientOn(loop)), secret, info.DNSName, out);
      },
      options_.deadlines);
  plain = std::make_unique<http::ServerGroup>(
      ex_, *loops_, [&](asio::any_io_executor) { return newRedirectHandler(info.DNSName); }, options_.deadlines);
  spawnServe(*https, *httpsListener_, "https");
  spawnServe(*plain, *plainListener_, "http");
  // Set only once both groups exist and their tasks are spawned, because shutdown dereferences
  // both groups when it sees this flag.
  serving = true;
  // The URL is built before info is moved into the event, which would leave DNSName unspecified.
  const std::string url = "https://" + info.DNSName;
  out.emit(NodeStatusEvent{"status", "running", std::move(info), url});
  co_return tailnet_node::Result<void>{};
}

// Server and listener are passed by reference and must outlive the task; the name is copied into
// both the coroutine and its completion handler.
void NodeServers::spawnServe(http::ServerGroup& server, http::Listener& listener, std::string name) {
  // The task ends at shutdown or with the io_context, which the supervisor
  // tears down before this record; an escaped exception still reports once.
  asio::co_spawn(ex_, serve(server, listener, name), [this, name](std::exception_ptr e) {
    // No exception means that serve has returned normally and has already sent any error of its
    // own.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      serveErr.send(errorf("%s listener: %v", name, ex.what()));
    } catch (...) {
      serveErr.send(errorf("%s listener: unknown failure", name));
    }
  });
}

asio::awaitable<void> NodeServers::serve(http::ServerGroup& server, http::Listener& listener, std::string name) {
  auto r = co_await server.serve(listener);
  // serverClosed is how an ordered shutdown ends the accept loop, so it must not reach serveErr,
  // where the supervisor would take it for a fatal failure.
  if (r || r.error().code == http::ErrorCode::serverClosed) co_return;
  serveErr.send(errorf("%s listener: %s", name, r.error().message));
}

asio::awaitable<tailnet_node::Result<void>> NodeServers::shutdown() {
  // Before serving starts, https and plain are null, so a termination during the wait for
  // certificates ends here with success.
  if (!serving) co_return tailnet_node::Result<void>{};
  // One fixed point in time is shared by both drains: if https takes 4 of the 5 seconds, plain has
  // 1 left.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  // Both ports stop taking connections before either drains.
  https->stopAccepting();
  plain->stopAccepting();
  auto a = co_await https->shutdown(deadline);
  // Runs even when the first drain failed, so that neither error hides the other.
  auto b = co_await plain->shutdown(deadline);
  std::string joined;
  for (const auto* r : {&a, &b}) {
    if (r->ok()) continue;
    if (!joined.empty()) joined += '\n';
    joined += r->error().message;
  }
  if (joined.empty()) co_return tailnet_node::Result<void>{};
  co_return tailnet_node::Error{joined};
}

}  // namespace sidecar
