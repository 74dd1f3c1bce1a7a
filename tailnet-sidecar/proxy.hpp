#pragma once
// The identity-forwarding proxy of port 443 and the redirect of port 80.
// Each request is attributed to the tailnet peer behind its connection (who-is)
// and forwarded to the backend with that identity and the shared secret as
// headers that only the sidecar may set.
//
// Threads: one handler per event loop; it runs there only. Handlers share only
// read-only values and the emitter; each loop has its own who-is client and
// backend connections.

#include "connection_peer.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "url.hpp"

#include <tailnet_node/node.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace sidecar::http {
struct ProxyRequest;
}  // namespace sidecar::http

namespace sidecar {

class Emitter;

// The headers only the sidecar may set, in this order.
inline constexpr std::array<std::string_view, 4> kIdentityHeaders = {
    "Tailscale-User-Login", "Tailscale-User-Name", "Tailscale-User-Profile-Pic",
    "X-Ovra-Tailscale-Secret"};

struct RewriteSettings {
  URL backend;
  std::string secret;
  std::string dnsName;
};

// The outbound target: backend path joined to the inbound path with exactly
// one slash, queries joined with "&" when both are non-empty. No cleaning.
std::string joinTarget(const URL& backend, std::string_view inPath, std::string_view inQuery);

// The rewrite hook: `pr.out` is the proxy's copy of the inbound head with the
// hop-by-hop and forwarding headers already gone. Sets the target, keeps the
// inbound Host, replaces the identity and forwarding headers (as fields added
// by reference: `peer` and `settings` must outlive the head's writing).
void rewriteRequest(http::ProxyRequest& pr, const Peer& peer, const RewriteSettings& settings);

// An error answer: the text and a line feed as text/plain, nosniff.
http::ResponseHead plainErrorHead(int status);
std::string plainErrorBody(std::string_view text);

// "https://" + dnsName + the request target as sent.
std::string redirectLocation(std::string_view dnsName, std::string_view target);

// `lc` answers who-is; it must be usable on the loop the handler serves.
std::shared_ptr<http::Handler> newProxyHandler(URL backend, tailnet_node::LocalClient& lc, std::string secret,
                                               std::string dnsName, Emitter& out);
// The same, owning its who-is client (one per event loop).
std::shared_ptr<http::Handler> newProxyHandler(URL backend, std::unique_ptr<tailnet_node::LocalClient> lc,
                                               std::string secret, std::string dnsName, Emitter& out);
std::shared_ptr<http::Handler> newRedirectHandler(std::string dnsName);

}  // namespace sidecar
