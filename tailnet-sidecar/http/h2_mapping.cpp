#include "http/h2_mapping.hpp"

#include <common/ascii.hpp>

#include <array>
#include <charconv>
#include <optional>

namespace sidecar::http {

namespace {

std::string lowerCased(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = common::toLowerASCII(c);
  return out;
}

// Fields that mean something only on one HTTP/1.1 connection (RFC 9113
// §8.2.2); the 1.1 side's own hop-by-hop policy covers the rest.
constexpr std::array<std::string_view, 6> kConnectionSpecific = {"connection", "keep-alive", "proxy-connection",
                                                                 "transfer-encoding", "upgrade", "te"};

bool connectionSpecific(std::string_view lowerName) {
  for (auto n : kConnectionSpecific)
    if (lowerName == n) return true;
  return false;
}

// The relay has already removed whatever a Connection field named (the
// HTTP/1.1 side's policy); what is left to drop is by name.
void appendH2Fields(const Headers& h, std::initializer_list<std::string_view> alsoDrop, H2Fields& out) {
  out.reserve(out.size() + h.fields().size());
  for (const auto& f : h.fields()) {
    auto name = lowerCased(f.name);
    if (connectionSpecific(name)) continue;
    bool drop = false;
    for (auto d : alsoDrop) drop = drop || name == d;
    if (!drop) out.emplace_back(std::move(name), f.value);
  }
}

// Fields the mapping takes for itself; the rest go to the backend as they came.
bool mappedApart(std::string_view name) {
  return (!name.empty() && name[0] == ':') || name == "host" || name == "cookie" || name == "content-length";
}

}  // namespace

std::variant<H2Request, H2Refusal> requestFromH2(H2Fields& fields, bool endStream, const std::string& websocketKey) {
  std::string method, path, authority, protocol;
  std::optional<std::string> hostField, contentLength;
  std::string cookies;
  H2Request req;
  std::size_t rest = 0;
  for (auto& [name, value] : fields) {
    if (name == ":method") {
      method = std::move(value);
    } else if (name == ":path") {
      path = std::move(value);
    } else if (name == ":authority") {
      authority = std::move(value);
    } else if (name == ":protocol") {
      protocol = std::move(value);
    } else if (!name.empty() && name[0] == ':') {
      continue;  // :scheme; the library has checked the set
    } else if (name == "host") {
      if (!hostField) hostField = std::move(value);
    } else if (name == "cookie") {
      // One cookie line for HTTP/1.1 (RFC 9113 §8.2.3).
      if (!cookies.empty()) cookies += "; ";
      cookies += value;
    } else if (name == "content-length") {
      if (contentLength && *contentLength != value) return H2Refusal{400};
      contentLength = std::move(value);
    } else {
      ++rest;
    }
  }
  if (method == "CONNECT") {
    if (protocol.empty()) return H2Refusal{405};  // a plain tunnel is no request for the backend
    if (!common::equalsIgnoringCase(protocol, "websocket")) return H2Refusal{501};
    req.websocket = true;
    method = "GET";
  }
  if (method.empty() || path.empty()) return H2Refusal{400};
  // :authority wins over a host field (RFC 9113 §8.3.1).
  std::string host = !authority.empty() ? authority : hostField.value_or("");
  if (host.empty()) return H2Refusal{400};

  req.head.method = std::move(method);
  req.head.target = std::move(path);
  req.head.versionMinor = 1;
  // Room for what the mapping and the proxy add, at once.
  req.head.headers.reserve(rest + 8);
  req.head.headers.add("Host", std::move(host));
  for (auto& [name, value] : fields)
    if (!mappedApart(name)) req.head.headers.add(std::move(name), std::move(value));
  if (!cookies.empty()) req.head.headers.add("cookie", std::move(cookies));

  if (req.websocket) {
    req.head.headers.set("Connection", "Upgrade");
    req.head.headers.set("Upgrade", "websocket");
    req.head.headers.set("Sec-WebSocket-Key", websocketKey);
    req.framing = BodyFraming{BodyKind::None, 0};
    return req;
  }
  if (contentLength) {
    std::uint64_t n = 0;
    const auto* end = contentLength->data() + contentLength->size();
    auto r = std::from_chars(contentLength->data(), end, n);
    if (r.ec != std::errc() || r.ptr != end || contentLength->empty()) return H2Refusal{400};
    req.framing = BodyFraming{BodyKind::Length, n};
    req.head.headers.add("Content-Length", *contentLength);
  } else if (endStream) {
    req.framing = BodyFraming{BodyKind::None, 0};
  } else {
    // No length: the body goes to the backend chunked, as it arrives.
    req.framing = BodyFraming{BodyKind::Chunked, 0};
    req.head.headers.add("Transfer-Encoding", "chunked");
  }
  return req;
}

void responseToH2(const ResponseHead& head, bool tunnel, H2Fields& out) {
  out.clear();
  out.emplace_back(":status", std::to_string(tunnel ? 200 : head.status));
  if (tunnel)
    appendH2Fields(head.headers, {"sec-websocket-accept", "content-length"}, out);
  else
    appendH2Fields(head.headers, {}, out);
}

H2Fields responseToH2(const ResponseHead& head, bool tunnel) {
  H2Fields out;
  responseToH2(head, tunnel, out);
  return out;
}

H2Fields trailersToH2(const Headers& trailers) {
  H2Fields out;
  appendH2Fields(trailers, {}, out);
  return out;
}

}  // namespace sidecar::http
