// The header policy and the rewrite hook over fuzzed inbound headers and a
// fuzzed peer identity (login, name, picture URL with hostile bytes), then the
// check the proxy makes before writing. Beyond "no crash":
// - the secret header holds the configured secret, exactly once;
// - the Tailscale-User headers hold the identity's values, once each, for an
//   untagged peer, and are absent for a tagged one, whatever the peer sent;
// - the forwarding headers hold our values only, once each;
// - the head is written only when every name is a token and no value holds a
//   control character; an identity value with a control character is never
//   written (the proxy answers 502 instead);
// - a head that is written reads back as exactly one request with the same fields.
#include "http/framing.hpp"
#include "http/header_policy.hpp"
#include "http/reverse_proxy.hpp"
#include "http/wire.hpp"
#include "proxy.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace http = sidecar::http;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kSecret = "s3cret-from-the-host";
constexpr std::string_view kDNSName = "box.tail0123.ts.net";
constexpr std::string_view kPeerIP = "fd7a:115c:a1e0::53";

const std::array<std::string_view, 20> kNames = {
    "Host", "tailscale-user-login", "TAILSCALE-USER-NAME", "Tailscale-User-Profile-Pic", "x-ovra-tailscale-secret",
    "X-Forwarded-For", "x-forwarded-host", "X-Forwarded-Proto", "Forwarded", "Connection", "Upgrade", "Te",
    "Transfer-Encoding", "Content-Length", "Keep-Alive", "Proxy-Connection", "X-Forwarded-Port", "Cookie",
    "Tailscale-User-Login ", "Trailer"};

bool clean(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8 * 1024) return 0;
  FuzzedDataProvider in(data, size);

  sidecar::Peer peer{std::string(kPeerIP), {}};
  const bool tagged = in.ConsumeBool();
  if (tagged) peer.whoIs.node.tags = {"tag:" + in.ConsumeRandomLengthString(16)};
  auto& user = peer.whoIs.userProfile;
  user.loginName = in.ConsumeRandomLengthString(64);
  user.displayName = in.ConsumeRandomLengthString(64);
  user.profilePicURL = in.ConsumeRandomLengthString(64);

  http::RequestHead inbound;
  inbound.method = in.ConsumeBool() ? "GET" : "POST";
  inbound.target = in.ConsumeBool() ? "/dir/x?b=1" : "/";
  inbound.versionMinor = in.ConsumeBool() ? 1 : 0;
  const int fields = in.ConsumeIntegralInRange(0, 24);
  for (int i = 0; i < fields && in.remaining_bytes() > 0; ++i) {
    std::string name = in.ConsumeBool() ? std::string(kNames[in.ConsumeIntegralInRange<std::size_t>(0, kNames.size() - 1)])
                                        : in.ConsumeRandomLengthString(12);
    inbound.headers.add(std::move(name), in.ConsumeRandomLengthString(48));
  }

  const sidecar::RewriteSettings settings{sidecar::URL{"http", "127.0.0.1:4724", "/base", ""}, std::string(kSecret),
                                          std::string(kDNSName)};
  std::vector<http::FieldView> added;
  http::ProxyRequest pr{inbound, http::outboundHead(inbound), added};
  sidecar::rewriteRequest(pr, peer, settings);
  // The fields as the backend gets them: the copy's own, then those added.
  http::Headers h = pr.out.headers;
  for (const auto& f : added) h.add(std::string(f.name), std::string(f.value));

  require(h.count("X-Ovra-Tailscale-Secret") == 1 && *h.get("X-Ovra-Tailscale-Secret") == kSecret);
  const std::array<std::pair<std::string_view, const std::string*>, 3> identity = {{
      {"Tailscale-User-Login", &user.loginName},
      {"Tailscale-User-Name", &user.displayName},
      {"Tailscale-User-Profile-Pic", &user.profilePicURL}}};
  for (const auto& [name, value] : identity) {
    if (tagged) {
      require(h.count(name) == 0);
    } else {
      require(h.count(name) == 1 && *h.get(name) == *value);
    }
  }
  require(h.count("X-Forwarded-For") == 1 && *h.get("X-Forwarded-For") == kPeerIP);
  require(h.count("X-Forwarded-Proto") == 1 && *h.get("X-Forwarded-Proto") == "https");
  require(h.count("X-Forwarded-Host") == 1 && *h.get("X-Forwarded-Host") == kDNSName);
  require(h.count("Forwarded") == 0 && h.count("Host") == 1);

  bool writable = true;
  for (const auto& f : h.fields()) writable = writable && http::isToken(f.name) && clean(f.value);
  const auto checked = http::validateHeaders(h);
  require(checked.ok() == writable);
  if (!tagged && !(clean(user.loginName) && clean(user.displayName) && clean(user.profilePicURL)))
    require(!checked.ok());
  if (!checked.ok()) return 0;

  std::string wire;
  http::appendRequestHead(wire, pr.out, added);
  auto parsed = http::parseRequestHead(wire);
  auto* back = std::get_if<http::ParsedHead<http::RequestHead>>(&parsed);
  require(back != nullptr && back->consumed == wire.size());
  const auto& got = back->head.headers.fields();
  require(got.size() == h.fields().size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    require(got[i].name == h.fields()[i].name);
    // Surrounding white space is not part of a field value on the wire.
    require(got[i].value == trimOWS(h.fields()[i].value));
  }
  return 0;
}
