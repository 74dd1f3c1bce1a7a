// A backend that answers with fuzzed bytes, relayed by the proxy to a peer.
// Beyond "no crash, no hang": what reaches the peer is, by our own framing,
// interim answers and then exactly one final answer and nothing after it
// (or an answer cut short when the relay had to abort); chunk lines are short
// and trailers bounded; no hop-by-hop header and no control character in a
// value is relayed; a 101 is never relayed to a peer that asked for no upgrade;
// a backend answer that is well framed reaches the peer with the same status
// and the same body.
//
// Input: byte 0 picks the peer's request, the rest is the backend's answer.
// With the top bit of byte 0 set, the bytes are repeated past the head limit
// instead, read as an answer head and as a chunked body: neither may wait for
// more once past its bound.
#include "proxy_rig.hpp"

#include "http/limits.hpp"
#include "proxy.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace {

using sidecar::testing::require;
namespace asio = boost::asio;
namespace http = sidecar::http;

const std::array<std::string_view, 3> kRequests = {
    "GET /r HTTP/1.1\r\nHost: n.example\r\n\r\n",
    "HEAD /r HTTP/1.1\r\nHost: n.example\r\n\r\n",
    "GET /r HTTP/1.0\r\n\r\n",
};

struct World {
  asio::io_context ioc;
  sidecar::testing::Backend backend{ioc};
};

World& world() {
  static World* w = new World;
  return *w;
}

asio::awaitable<void> serveOne(sidecar::testing::MemoryPeer& peer, http::ReverseProxy& proxy) {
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
  http::RewriteFn rewrite = [&](http::ProxyRequest& pr) { sidecar::rewriteRequest(pr, who, settings); };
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

// One final answer as read with our framing: its status and decoded body.
struct Answer {
  int status = 0;
  std::string body;
  bool complete = false;  // head and body through to their end
};

// The body after a final head, by `framing`; `closed` says the bytes end with
// the connection (a close-delimited body is then complete). Moves `p` past it.
bool readBody(std::string_view bytes, std::size_t& p, const http::BodyFraming& framing, bool closed,
              std::string& body, http::Headers* trailers) {
  switch (framing.kind) {
    case http::BodyKind::None:
      return true;
    case http::BodyKind::Length: {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(framing.length, bytes.size() - p));
      body.assign(bytes.substr(p, n));
      p += n;
      return n == framing.length;
    }
    case http::BodyKind::UntilClose:
      body.assign(bytes.substr(p));
      p = bytes.size();
      return closed;
    case http::BodyKind::Chunked: {
      http::BodyDecoder decoder(true);
      for (;;) {
        auto step = decoder.decode(bytes.substr(p));
        if (step.error || (step.consumed == 0 && !step.done)) return false;
        p += step.consumed;
        body.append(step.data);
        if (step.done) break;
      }
      if (trailers) *trailers = decoder.trailers();
      return true;
    }
  }
  return false;
}

// What a well-behaved relay must pass on: the backend's final answer, when
// the backend's bytes are one by our framing (nullopt when they are not).
std::optional<Answer> backendAnswer(std::string_view script, bool headRequest) {
  std::size_t p = 0;
  int interim = 0;
  for (;;) {
    auto parsed = http::parseResponseHead(script.substr(p));
    auto* ok = std::get_if<http::ParsedHead<http::ResponseHead>>(&parsed);
    if (!ok) return std::nullopt;
    p += ok->consumed;
    if (ok->head.status == 101) return std::nullopt;
    // The proxy gives up on a backend after this many informational answers.
    if (ok->head.status / 100 == 1) {
      if (++interim > http::kMaxInterimAnswers) return std::nullopt;
      continue;
    }
    auto framing = http::responseFraming(ok->head, headRequest);
    if (!framing.ok()) return std::nullopt;
    Answer a;
    a.status = ok->head.status;
    http::Headers trailers;
    a.complete = readBody(script, p, *framing, true, a.body, &trailers);
    if (!a.complete) return std::nullopt;
    return a;
  }
}

// Checks what the peer received and returns its final answer; an aborted
// relay may leave that answer cut short or missing.
Answer checkPeerSaw(std::string_view out, bool headRequest) {
  std::size_t p = 0;
  for (;;) {
    auto parsed = http::parseResponseHead(out.substr(p));
    // Only an aborted relay ends before a final head.
    if (std::holds_alternative<http::NeedMore>(parsed)) return Answer{};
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
    Answer a;
    a.status = ok->head.status;
    http::Headers trailers;
    a.complete = readBody(out, p, *framing, true, a.body, &trailers);
    if (a.complete && framing->kind == http::BodyKind::Chunked) {
      // Our own chunk lines are bounded, and so are the trailers we pass on.
      std::size_t trailerBytes = 0;
      for (const auto& f : trailers.fields()) {
        require(valueIsClean(f.value));
        trailerBytes += f.name.size() + f.value.size() + 4;
      }
      require(trailerBytes <= http::kMaxTrailerBytes);
    }
    // Nothing follows the one final answer.
    require(!a.complete || p == out.size());
    return a;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  if (data[0] & 0x80) {
    // The bytes repeated past the limits: an answer head or a chunk line still
    // incomplete there must already have been refused.
    const auto flood =
        sidecar::testing::repeatPast({reinterpret_cast<const char*>(data + 1), size - 1}, http::kMaxResponseHeadBytes);
    sidecar::testing::requireRefusedPast(flood, http::kMaxResponseHeadBytes, http::parseResponseHead);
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
  sidecar::testing::MemoryPeer peer(w.ioc, kRequests[which], 0x9e3779b9u);
  sidecar::testing::runToEnd(w.ioc, serveOne(peer, proxy));
  require(w.backend.received.size() <= 1);
  require(!w.backend.sawGarbage);
  const Answer seen = checkPeerSaw(peer.out, which == 1);
  // A backend answer that is well framed reaches the peer whole: same status, same body.
  if (auto want = backendAnswer(w.backend.script, which == 1)) {
    require(seen.complete && seen.status == want->status && seen.body == want->body);
  }
  return 0;
}
