#pragma once
// Which headers cross the proxy: hop-by-hop headers stay on their own hop in
// both directions, and a peer's forwarding headers never reach the backend.

#include "http/message.hpp"

#include <string>
#include <string_view>

namespace sidecar::http {

// Headers named in Connection, then Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade.
void removeHopByHop(Headers& h);

// The Upgrade type when the head asks for an upgrade ("" when not).
std::string upgradeType(const Headers& h);

// The proxy's copy of an inbound head before the rewrite hook: hop-by-hop and
// framing headers gone ("Te: trailers" and an upgrade put back), Forwarded and
// X-Forwarded-For/-Host/-Proto removed. The target is left as it came.
RequestHead outboundHead(const RequestHead& in);

}  // namespace sidecar::http
