// A backend that answers with fuzzed bytes, relayed by the proxy to a peer.
// Beyond "no crash, no hang": what reaches the peer is, by our own framing,
// interim answers and then exactly one final answer and nothing after it
// (or an answer cut short when the relay had to abort); chunk lines are short
// and trailers bounded; no hop-by-hop header and no control character in a
// value is relayed; a 101 is never relayed to a peer that asked for no upgrade.
//
// Input: byte 0 picks the peer's request, the rest is the backend's answer.
// With the top bit of byte 0 set, the bytes are repeated past the head limit
// instead, read as an answer head and as a chunked body: neither may wait for
// more once past its bound.
#include "proxy_rig.hpp"

#include "http/Limits.hpp"
#include "proxy.hpp"

#include <algorithm>
#include <array>

namespace {

using rig::require;
namespace asio = boost::asio;
namespace http = sidecar::http;

const std::array<std::string_view, 3> kRequests = {
    "GET /r HTTP/1.1\r\nHost: n.example\r\n\r\n",
    "HEAD /r HTTP/1.1\r\nHost: n.example\r\n\r\n",
    "GET /r HTTP/1.0\r\n\r\n",
};

struct World {
  asio::io_context ioc;
  rig::Backend backend{ioc};
};

World& world() {
  static World* w = new World;
  return *w;
}

asio::awaitable<void> serveOne(rig::MemoryPeer& peer, http::ReverseProxy& proxy) {
  http::Reader reader(peer);
  http::HeadOutcome<http::RequestHead> parsed = http::NeedMore{};
  for (;;) {
    parsed = http::parseRequestHead(reader.pending());
    if (!std::holds_alternative<http::NeedMore>(parsed)) break;
    auto ec = co_await reader.fill();
    require(!ec);
  }
  auto& p = std::get<http::ParsedHead<http::RequestHead>>(parsed);
  reader.consume(p.consumed);
  auto framing = http::requestFraming(p.head);
  http::Exchange ex(reader, std::move(p.head), std::get<http::BodyFraming>(framing), "100.64.0.7:41000", true);
  // The sidecar's own hook, so the backend gets the head it would get.
  const sidecar::RewriteSettings settings{sidecar::URL{"http", world().backend.hostPort(), "", ""}, "s", "n.ts.net"};
  const sidecar::Peer who{"100.64.0.7", {}};
  http::RewriteFn rewrite = [&](http::ProxyRequest& pr) { sidecar::rewriteRequest(pr.out, pr.in, who, settings); };
  peer.holdOpen = [] { return true; };
  co_await proxy.serve(ex, rewrite);
  peer.holdOpen = nullptr;
  co_await ex.complete();
}

bool valueIsClean(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Checks what the peer received; an aborted relay may leave an answer cut short.
void checkPeerSaw(std::string_view out, bool headRequest) {
  std::size_t p = 0;
  for (;;) {
    auto parsed = http::parseResponseHead(out.substr(p));
    if (std::holds_alternative<http::NeedMore>(parsed)) {
      // Only an aborted relay ends before a final head, and then not mid-line.
      return;
    }
    auto* ok = std::get_if<http::ParsedHead<http::ResponseHead>>(&parsed);
    require(ok != nullptr);
    p += ok->consumed;
    const auto& h = ok->head.headers;
    require(ok->head.status != 101);
    for (const auto& f : h.fields()) require(valueIsClean(f.value));
    for (auto hop : {"Keep-Alive", "Proxy-Connection", "Upgrade", "Proxy-Authenticate", "Te"}) require(!h.has(hop));
    if (ok->head.status / 100 == 1) continue;

    auto framing = http::responseFraming(ok->head, headRequest);
    require(framing.ok());
    if (framing->kind == http::BodyKind::Length) {
      // Exactly the announced body, or less when the relay aborted.
      require(out.size() - p <= framing->length);
      return;
    }
    if (framing->kind == http::BodyKind::Chunked) {
      http::BodyDecoder decoder(true);
      std::size_t trailerBytes = 0;
      for (;;) {
        auto rest = out.substr(p);
        // Our own chunk lines are a size and CRLF, nothing more.
        auto step = decoder.decode(rest);
        require(!step.error);
        if (step.consumed == 0 && !step.done) return;  // cut short
        p += step.consumed;
        if (step.done) break;
      }
      for (const auto& f : decoder.trailers().fields()) {
        require(valueIsClean(f.value));
        trailerBytes += f.name.size() + f.value.size() + 4;
      }
      require(trailerBytes <= http::kMaxTrailerBytes);
      require(p == out.size());
      return;
    }
    // None or until close: nothing else may follow a bodiless answer.
    if (framing->kind == http::BodyKind::None) require(p == out.size());
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  if (data[0] & 0x80) {
    // The bytes repeated past the limits: an answer head or a chunk line still
    // incomplete there must already have been refused.
    std::string_view piece(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string flood;
    while (!piece.empty() && flood.size() <= http::kMaxResponseHeadBytes) flood += piece;
    if (std::holds_alternative<http::NeedMore>(http::parseResponseHead(flood)))
      require(flood.size() <= http::kMaxResponseHeadBytes);
    http::BodyDecoder decoder(true);
    std::string_view rest = flood;
    for (;;) {
      auto step = decoder.decode(rest);
      if (step.error || step.done) break;
      if (step.consumed == 0) {
        require(rest.size() <= std::max(http::kMaxChunkLine, http::kMaxTrailerBytes + 2));
        break;
      }
      rest.remove_prefix(step.consumed);
    }
    return 0;
  }
  auto& w = world();
  const std::size_t which = data[0] % kRequests.size();
  w.backend.scripted = true;
  w.backend.script.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  w.backend.received.clear();
  w.backend.sawGarbage = false;

  std::size_t logLines = 0;
  // A new pool each time: the backend closes after every answer.
  http::ReverseProxy proxy(w.ioc.get_executor(), "http", w.backend.hostPort(),
                           [&logLines](std::string_view) { ++logLines; });
  rig::MemoryPeer peer(w.ioc, kRequests[which], 0x9e3779b9u);
  rig::runToEnd(w.ioc, serveOne(peer, proxy));
  require(w.backend.received.size() <= 1);
  require(!w.backend.sawGarbage);
  checkPeerSaw(peer.out, which == 1);
  return 0;
}
