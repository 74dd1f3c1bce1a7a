#include "http/header_policy.hpp"

#include <common/ascii.hpp>

#include <array>
#include <string>
#include <unordered_set>

namespace sidecar::http {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection",          "Proxy-Connection", "Keep-Alive",        "Proxy-Authenticate",
    "Proxy-Authorization", "Te",               "Trailer",           "Transfer-Encoding",
    "Upgrade"};

constexpr std::array<std::string_view, 4> kForwarding = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                         "X-Forwarded-Proto"};

std::string lowerCased(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = common::toLowerASCII(c);
  return out;
}

}  // namespace

void removeHopByHop(Headers& h) {
  // One pass over the fields however many names Connection lists: a peer's
  // head may hold thousands of both.
  std::unordered_set<std::string> names;
  for (auto n : kHopByHop) names.insert(lowerCased(n));
  for (auto v : h.getAll("Connection")) {
    while (!v.empty()) {
      auto comma = v.find(',');
      auto token = common::trimOWS(v.substr(0, comma));
      if (!token.empty()) names.insert(lowerCased(token));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  h.eraseIf([&](const Field& f) { return names.contains(lowerCased(f.name)); });
}

std::string upgradeType(const Headers& h) {
  if (!hasToken(h, "Connection", "upgrade")) return {};
  auto up = h.get("Upgrade");
  return up ? std::string(*up) : std::string();
}

RequestHead outboundHead(const RequestHead& in) {
  RequestHead out;
  out.method = in.method;
  out.target = in.target;
  out.versionMinor = 1;
  out.headers = in.headers;
  std::string upgrade = in.versionMinor == 1 ? upgradeType(in.headers) : std::string();
  bool trailers = hasToken(in.headers, "Te", "trailers");
  removeHopByHop(out.headers);
  // Framing is set again for the backend hop; the expectation was answered here.
  out.headers.erase("Content-Length");
  out.headers.erase("Expect");
  if (trailers) out.headers.set("Te", "trailers");
  if (!upgrade.empty()) {
    out.headers.set("Connection", "Upgrade");
    out.headers.set("Upgrade", upgrade);
  }
  for (auto n : kForwarding) out.headers.erase(n);
  return out;
}

}  // namespace sidecar::http
