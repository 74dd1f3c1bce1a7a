#include "proxy.hpp"

#include "events.hpp"
#include "format.hpp"
#include "http/address.hpp"
#include "http/reverse_proxy.hpp"

#include <boost/asio/this_coro.hpp>

#include <any>
#include <optional>

namespace sidecar {

namespace asio = boost::asio;

namespace {

// The result of sending is dropped on purpose: the request ends here whether or not the client
// receives the answer.
asio::awaitable<void> answerPlainError(http::Exchange& ex, int status, std::string_view text) {
  auto r = co_await ex.respond(plainErrorHead(status), plainErrorBody(text));
  (void)r;
}

class ProxyHandler final : public http::Handler {
 public:
  ProxyHandler(URL backend, tailnet_node::LocalClient& lc, std::unique_ptr<tailnet_node::LocalClient> owned,
               std::string secret, std::string dnsName, Emitter& out)
      : settings_{std::move(backend), std::move(secret), std::move(dnsName)}, owned_(std::move(owned)), lc_(lc),
        out_(out), logWriter_(out) {}

  asio::awaitable<void> serve(http::Exchange& ex) override {
    std::shared_ptr<const Peer> peer = knownPeer(ex);
    if (!peer) peer = co_await identify(ex);
    if (!peer) co_return;
    if (!proxy_) {
      auto executor = co_await asio::this_coro::executor;
      // The proxy's error log: no prefix, no time stamps, one event a line.
      proxy_.emplace(executor, settings_.backend.scheme, settings_.backend.host,
                     [this](std::string_view line) { logWriter_.write(std::string(line) + "\n"); });
    }
    // By reference (the peer outlives the call): the hook then fits in the
    // std::function without an allocation.
    const Peer& who = *peer;
    http::RewriteFn rewrite = [&who, this](http::ProxyRequest& pr) { rewriteRequest(pr.out, pr.in, who, settings_); };
    co_await proxy_->serve(ex, rewrite);
  }

 private:
  // The connection's peer while its who-is answer is fresh, else null: a
  // connection's later requests find it without a coroutine call.
  static std::shared_ptr<const Peer> knownPeer(http::Exchange& ex) {
    // The pointer form of any_cast yields null for a missing or still empty slot instead of
    // throwing, so a connection's first request simply falls through to identify.
    auto* connection = std::any_cast<std::shared_ptr<ConnectionPeer>>(ex.connectionData);
    return connection ? (*connection)->fresh() : nullptr;
  }

  // The request's peer asked of who-is (or of the connection's who-is in
  // flight), or null once the peer has been answered with the error (500 for
  // an address we cannot split, 403 when who-is fails).
  asio::awaitable<std::shared_ptr<const Peer>> identify(http::Exchange& ex) {
    // The server gives every exchange its connection's data.
    auto& slot = *ex.connectionData;
    // The record is stored before the first suspension, so requests that overlap on one connection
    // share it and can wait for the same lookup.
    if (!slot.has_value()) slot = std::make_shared<ConnectionPeer>();
    // This is a copy of the shared pointer, not a reference into the slot; it keeps the record
    // alive across the co_await below.
    auto connection = std::any_cast<std::shared_ptr<ConnectionPeer>>(slot);
    const auto& remote = ex.remoteAddr();
    auto hostPort = http::splitHostPort(remote);
    if (!hostPort) {
      out_.logf("proxy: cannot parse remote address %q: %v", remote, hostPort.error().message);
      co_await answerPlainError(ex, 500, "cannot parse the remote address");
      co_return nullptr;
    }
    // Who-is gets the full remote address, port included, together with the bare host.
    auto found = co_await connection->identify(lc_, remote, hostPort->host);
    if (!found.peer) {
      // One line per failed who-is; every request that waited for it is answered alike.
      if (found.error) out_.logf("proxy: whois %s: %v", remote, *found.error);
      // After this answer the null peer is returned below, which makes serve stop.
      co_await answerPlainError(ex, 403, "cannot identify the Tailscale peer");
    }
    co_return found.peer;
  }

  RewriteSettings settings_;
  // Null when the client is borrowed, in which case the caller must keep it alive as long as the
  // handler. Requests go through lc_ in both cases.
  std::unique_ptr<tailnet_node::LocalClient> owned_;
  tailnet_node::LocalClient& lc_;
  Emitter& out_;
  LogWriter logWriter_;
  // Declared after logWriter_ and therefore destroyed before it, since the proxy's log callback
  // writes there.
  std::optional<http::ReverseProxy> proxy_;
};

// Works in a single pass over the input, so the ampersands of the entities it writes are not
// escaped again. The redirect body needs it because the target comes from the client, and a raw
// quote would end the href attribute early.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

class RedirectHandler final : public http::Handler {
 public:
  explicit RedirectHandler(std::string dnsName) : dnsName_(std::move(dnsName)) {}

  asio::awaitable<void> serve(http::Exchange& ex) override {
    const auto& in = ex.request();
    auto location = redirectLocation(dnsName_, in.target);
    http::ResponseHead head;
    head.status = 301;
    head.headers.set("Location", location);
    std::string body;
    // Other methods, such as POST, get the status and Location with an empty body and no content
    // type.
    if (in.method == "GET" || in.method == "HEAD") {
      head.headers.set("Content-Type", "text/html; charset=utf-8");
      body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    auto r = co_await ex.respond(std::move(head), body);
    (void)r;
  }

 private:
  std::string dnsName_;
};

}  // namespace

// Four cases lead to one slash: "/api/" with "/x" drops one, "/api" with "x" adds one, and "/api"
// with "/x" or "/api/" with "x" are joined as they are. If both paths are empty the result is "/".
std::string joinTarget(const URL& backend, std::string_view inPath, std::string_view inQuery) {
  std::string_view base = backend.path;
  bool baseSlash = !base.empty() && base.back() == '/';
  bool inSlash = !inPath.empty() && inPath.front() == '/';
  std::string target(base);
  if (baseSlash && inSlash) {
    target += inPath.substr(1);
  } else if (!baseSlash && !inSlash) {
    target += '/';
    target += inPath;
  } else {
    target += inPath;
  }
  std::string query = backend.rawQuery;
  // The backend's own query comes first: "a=1" and "b=2" give "a=1&b=2", while a single non-empty
  // side stands alone. With both empty no question mark is written.
  if (!query.empty() && !inQuery.empty()) query += '&';
  query += inQuery;
  if (!query.empty()) target += "?" + query;
  return target;
}

void rewriteRequest(http::RequestHead& out, const http::RequestHead& in, const Peer& peer,
                    const RewriteSettings& settings) {
  out.target = joinTarget(settings.backend, in.path(), in.query());
  // The name under which the peer reached the node, not the backend's.
  auto host = in.headers.get("Host");
  out.headers.set("Host", host ? std::string(*host) : settings.backend.host);
  // Erased before the branch below because a tagged node sets no user headers; without this,
  // values sent by the client would reach the backend as if the sidecar had set them.
  for (auto name : kIdentityHeaders) out.headers.erase(name);
  // A tagged node is forwarded without a user identity, so the backend sees the secret and the
  // forwarding headers but no Tailscale-User headers.
  if (peer.whoIs.node.tags.empty()) {
    const auto& user = peer.whoIs.userProfile;
    out.headers.set("Tailscale-User-Login", user.loginName);
    out.headers.set("Tailscale-User-Name", user.displayName);
    out.headers.set("Tailscale-User-Profile-Pic", user.profilePicURL);
  }
  out.headers.set("X-Ovra-Tailscale-Secret", settings.secret);
  // Replaces rather than appends, so the backend sees just the peer's own address and no chain
  // supplied by the client.
  out.headers.set("X-Forwarded-For", peer.ip);
  out.headers.set("X-Forwarded-Proto", "https");
  out.headers.set("X-Forwarded-Host", settings.dnsName);
}

http::ResponseHead plainErrorHead(int status) {
  http::ResponseHead head;
  head.status = status;
  head.headers.set("Content-Type", "text/plain; charset=utf-8");
  head.headers.set("X-Content-Type-Options", "nosniff");
  return head;
}

std::string plainErrorBody(std::string_view text) { return std::string(text) + "\n"; }

std::string redirectLocation(std::string_view dnsName, std::string_view target) {
  return "https://" + std::string(dnsName) + std::string(target);
}

std::shared_ptr<http::Handler> newProxyHandler(URL backend, tailnet_node::LocalClient& lc, std::string secret,
                                               std::string dnsName, Emitter& out) {
  return std::make_shared<ProxyHandler>(std::move(backend), lc, nullptr, std::move(secret), std::move(dnsName), out);
}

std::shared_ptr<http::Handler> newProxyHandler(URL backend, std::unique_ptr<tailnet_node::LocalClient> lc,
                                               std::string secret, std::string dnsName, Emitter& out) {
  // The reference is taken while lc still owns the client, so lc must not be null. It stays valid
  // after the move, which hands over ownership but leaves the client where it is.
  auto& client = *lc;
  return std::make_shared<ProxyHandler>(std::move(backend), client, std::move(lc), std::move(secret),
                                        std::move(dnsName), out);
}

std::shared_ptr<http::Handler> newRedirectHandler(std::string dnsName) {
  return std::make_shared<RedirectHandler>(std::move(dnsName));
}

}  // namespace sidecar
