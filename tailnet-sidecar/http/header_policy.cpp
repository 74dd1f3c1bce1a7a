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
  // The few tokens a Connection field normally names, kept without a set or
  // a lower-cased copy; a head that names many (hostile) takes the set, so
  // the cost stays one pass over the fields however many it names.
  constexpr std::size_t kFew = 8;
  std::array<std::string, kFew> few;
  std::size_t nFew = 0;
  bool many = false;
  h.forEach("Connection", [&](std::string_view v) {
    while (!v.empty() && !many) {
      auto comma = v.find(',');
      auto token = common::trimOWS(v.substr(0, comma));
      if (!token.empty()) {
        if (nFew < kFew)
          few[nFew++] = token;
        else
          many = true;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  });
  if (many) {
    std::unordered_set<std::string> names;
    for (auto n : kHopByHop) names.insert(lowerCased(n));
    h.forEach("Connection", [&](std::string_view v) {
      while (!v.empty()) {
        auto comma = v.find(',');
        auto token = common::trimOWS(v.substr(0, comma));
        if (!token.empty()) names.insert(lowerCased(token));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    });
    h.eraseIf([&](const Field& f) { return names.contains(lowerCased(f.name)); });
    return;
  }
  auto named = [&](std::string_view name) {
    for (auto n : kHopByHop)
      if (common::equalsIgnoringCase(name, n)) return true;
    for (std::size_t i = 0; i < nFew; ++i)
      if (common::equalsIgnoringCase(name, few[i])) return true;
    return false;
  };
  h.eraseIf([&](const Field& f) { return named(f.name); });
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
  // Room for what the rewrite and the framing add, so that the fields are
  // not moved again and again as they come.
  out.headers.reserve(in.headers.fields().size() + 12);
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
