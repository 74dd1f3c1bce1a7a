// Peer bytes through the proxy's real path (head and framing checks, the
// header policy, the rewrite hook, the body relay) to a loopback backend that
// reads them with the same framing. Beyond "no crash":
// - the backend sees at most one request per request the peer sent, each one
//   the peer sent completely, with the same method and body;
// - the backend never sees bytes that are not a request by our framing, so
//   nothing the proxy writes can be framed into a second request;
// - a head is accepted only when its body has one framing by anyone's reading;
// - identity headers come only from the identity, the secret exactly once;
//   the peer's forwarding headers never pass; no value holds CR, LF or NUL;
// - a request the peer sent completely reaches the backend, unless the
//   identity holds a control character, which must end in a 502 instead;
// - the peer reads back exactly one final answer per request, in order;
// - after an upgrade the backend agrees to, every later byte of the peer goes
//   through the tunnel unchanged (the backend answers 101 to any upgrade).
//
// Input: byte 0 picks the identity, bytes 1-4 seed the read splits, the rest
// is what the peer sends on one connection. With the top bit of byte 0 set,
// the bytes are repeated past the head limit instead, and a head still
// incomplete there must have been refused.
#include "proxy_rig.hpp"

#include "http/limits.hpp"
#include "http/server.hpp"
#include "proxy.hpp"

#include <tailnet_node/node.hpp>

#include <array>
#include <cctype>
#include <optional>

namespace {

using sidecar::testing::require;
namespace asio = boost::asio;
namespace http = sidecar::http;

constexpr std::string_view kSecret = "s3cret-from-the-host";
constexpr std::string_view kDNSName = "box.tail0123.ts.net";
constexpr std::string_view kRemote = "100.64.0.7:41000";
constexpr std::string_view kPeerIP = "100.64.0.7";

struct Identity {
  bool tagged;
  const char* login;
  const char* name;
  const char* pic;
  bool hostile;  // holds a control character: must never be written
};

const std::array<Identity, 4> kIdentities = {{
    {false, "alice@example.com", "Alice \xc3\x84lvarez", "https://pics.example/a.png", false},
    {true, "tagged-devices", "Tagged Devices", "", false},
    {false, "bob@example.com", "", "", false},
    {false, "eve@example.com", "Eve\r\nX-Ovra-Tailscale-Secret: forged", "", true},
}};

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A head the front accepted frames its body one way only: at most one
// Transfer-Encoding, exactly "chunked", only in HTTP/1.1 and never with a
// length; at most one Content-Length of digits; one Host in HTTP/1.1.
void checkUnambiguous(const http::RequestHead& head) {
  std::size_t te = 0, cl = 0, host = 0;
  for (const auto& f : head.headers.fields()) {
    if (sameLetters(f.name, "Transfer-Encoding")) {
      ++te;
      require(sameLetters(f.value, "chunked"));
    } else if (sameLetters(f.name, "Content-Length")) {
      ++cl;
      require(!f.value.empty() && f.value.find_first_not_of("0123456789") == std::string::npos);
    } else if (sameLetters(f.name, "Host")) {
      ++host;
    }
  }
  require(te <= 1 && cl <= 1 && !(te == 1 && cl == 1));
  require(te == 0 || head.versionMinor == 1);
  require(host == 1 || (host == 0 && head.versionMinor == 0));
}

// What the peer sent, read with the framing functions alone (no streams).
struct PeerRequest {
  http::RequestHead head;
  std::string body;
  bool complete = false;
  std::string after;  // every byte the peer sent after this request
};

std::vector<PeerRequest> readPeerRequests(std::string_view bytes) {
  std::vector<PeerRequest> out;
  std::size_t p = 0;
  for (;;) {
    auto parsed = http::parseRequestHead(bytes.substr(p));
    auto* ok = std::get_if<http::ParsedHead<http::RequestHead>>(&parsed);
    if (!ok) break;
    p += ok->consumed;
    auto framing = http::requestFraming(ok->head);
    auto* f = std::get_if<http::BodyFraming>(&framing);
    if (!f) break;
    checkUnambiguous(ok->head);
    PeerRequest r{std::move(ok->head), {}, true, {}};
    if (f->kind == http::BodyKind::Length) {
      if (bytes.size() - p < f->length) {
        r.complete = false;
      } else {
        r.body = std::string(bytes.substr(p, static_cast<std::size_t>(f->length)));
        p += static_cast<std::size_t>(f->length);
      }
    } else if (f->kind == http::BodyKind::Chunked) {
      http::BodyDecoder decoder(false);
      for (;;) {
        auto step = decoder.decode(bytes.substr(p));
        if (step.error) {
          r.complete = false;
          break;
        }
        p += step.consumed;
        r.body.append(step.data);
        if (step.done) break;
        if (step.consumed == 0) {
          r.complete = false;
          break;
        }
      }
    }
    bool complete = r.complete;
    r.after = std::string(bytes.substr(p));
    out.push_back(std::move(r));
    if (!complete) break;
  }
  return out;
}

bool holdsLineBreakOrNul(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void checkForwarded(const sidecar::testing::Received& got, const PeerRequest& sent, const Identity& id,
                    const std::string& backendHost) {
  const auto& h = got.head.headers;
  require(got.head.method == sent.head.method);
  require(got.body == sent.body);
  for (const auto& f : h.fields()) require(!holdsLineBreakOrNul(f.value) && !holdsLineBreakOrNul(f.name));

  require(h.count("X-Ovra-Tailscale-Secret") == 1 && *h.get("X-Ovra-Tailscale-Secret") == kSecret);
  const std::array<std::pair<std::string_view, std::string_view>, 3> user = {{
      {"Tailscale-User-Login", id.login}, {"Tailscale-User-Name", id.name}, {"Tailscale-User-Profile-Pic", id.pic}}};
  for (const auto& [name, value] : user) {
    if (id.tagged) {
      require(h.count(name) == 0);
    } else {
      require(h.count(name) == 1 && *h.get(name) == value);
    }
  }
  require(h.count("X-Forwarded-For") == 1 && *h.get("X-Forwarded-For") == kPeerIP);
  require(h.count("X-Forwarded-Proto") == 1 && *h.get("X-Forwarded-Proto") == "https");
  require(h.count("X-Forwarded-Host") == 1 && *h.get("X-Forwarded-Host") == kDNSName);
  require(h.count("Forwarded") == 0);
  require(h.count("Host") == 1);
  auto inHost = sent.head.headers.get("Host");
  require(*h.get("Host") == (inHost ? *inHost : std::string_view(backendHost)));
}

struct World {
  World() { backend.agreeToUpgrades = true; }
  asio::io_context ioc;
  sidecar::testing::Backend backend{ioc};
  std::size_t logLines = 0;
  http::ReverseProxy proxy{ioc.get_executor(), "http", backend.hostPort(),
                           [this](std::string_view) { ++logLines; }};
  sidecar::RewriteSettings settings{sidecar::URL{"http", backend.hostPort(), "/base", "k=v"}, std::string(kSecret),
                                    std::string(kDNSName)};
};

World& world() {
  // Lives for the process: pooled backend connections carry over between inputs.
  static World* w = new World;
  return *w;
}

// What the peer read back: one final answer per exchange, in order, each
// framed so that it ends where the next begins (an answer cut short only when
// the last exchange was aborted).
void checkAnswers(std::string_view out, const std::vector<std::string>& methods, bool lastAborted) {
  std::size_t p = 0;
  std::size_t finals = 0;
  while (p < out.size()) {
    auto parsed = http::parseResponseHead(out.substr(p));
    if (std::holds_alternative<http::NeedMore>(parsed)) {
      require(lastAborted);
      break;
    }
    auto* ok = std::get_if<http::ParsedHead<http::ResponseHead>>(&parsed);
    require(ok != nullptr);
    p += ok->consumed;
    if (ok->head.status == 101) {
      // An agreed upgrade: the connection is a tunnel now, and this its last answer.
      ++finals;
      require(finals == methods.size());
      return;
    }
    if (ok->head.status / 100 == 1) continue;
    require(finals < methods.size());
    auto framing = http::responseFraming(ok->head, methods[finals] == "HEAD");
    require(framing.ok());
    ++finals;
    if (framing->kind == http::BodyKind::Length) {
      require(out.size() - p >= framing->length || lastAborted);
      p += static_cast<std::size_t>(std::min<std::uint64_t>(framing->length, out.size() - p));
    } else if (framing->kind == http::BodyKind::Chunked) {
      http::BodyDecoder decoder(true);
      for (;;) {
        auto step = decoder.decode(out.substr(p));
        require(!step.error);
        p += step.consumed;
        if (step.done) break;
        if (step.consumed == 0) {
          require(lastAborted);
          return;
        }
      }
    } else if (framing->kind == http::BodyKind::UntilClose) {
      return;  // the rest is its body; nothing can follow it
    }
  }
  require(finals == methods.size() || (lastAborted && finals + 1 == methods.size()));
}

// One peer connection the way the server serves it: each request read by the
// server's own step, answered through the proxy before the next is read.
asio::awaitable<void> servePeer(sidecar::testing::MemoryPeer& peer, const Identity& id, const std::vector<PeerRequest>& sent,
                                std::vector<std::string>& methods, bool& lastAborted) {
  auto& w = world();
  sidecar::Peer who{std::string(kPeerIP), {}};
  if (id.tagged) who.whoIs.node.tags = {"tag:server"};
  who.whoIs.userProfile.loginName = id.login;
  who.whoIs.userProfile.displayName = id.name;
  who.whoIs.userProfile.profilePicURL = id.pic;
  http::RewriteFn rewrite = [&who, &w](http::ProxyRequest& pr) {
    sidecar::rewriteRequest(pr, who, w.settings);
  };

  http::Reader reader(peer);
  // No deadline can pass here: the peer's bytes are all in memory.
  http::Watchdog watch(w.ioc.get_executor(), peer);
  const auto never = http::Watchdog::Clock::time_point::max();
  for (std::size_t i = 0;; ++i) {
    auto next = co_await http::readNextRequest(reader, watch, never, std::chrono::hours(1));
    auto* request = std::get_if<http::IncomingRequest>(&next);
    if (!request) co_return;

    require(i < sent.size());
    methods.push_back(request->head.method);
    http::Exchange ex(reader, std::move(request->head), request->framing, std::string(kRemote), true);
    const std::size_t before = w.backend.received.size();
    const std::size_t outBefore = peer.out.size();
    // Waiting for the answer, the peer stays; as a tunnel it ends its side.
    peer.holdOpen = [&ex] { return ex.bodyDone() && !ex.hijacked(); };
    co_await w.proxy.serve(ex, rewrite);
    peer.holdOpen = nullptr;
    const std::size_t forwarded = w.backend.received.size() - before;
    require(forwarded <= 1);
    require(!w.backend.sawGarbage);
    if (forwarded == 1) {
      require(sent[i].complete && !id.hostile);
      checkForwarded(w.backend.received[before], sent[i], id, w.backend.hostPort());
      // Through a tunnel goes exactly what the peer sent after its head, first frames included.
      if (ex.hijacked()) require(w.backend.received[before].tunnel == sent[i].after);
    } else if (sent[i].complete && !ex.aborted()) {
      // Refused on purpose only when an identity value cannot be written.
      require(id.hostile);
      require(std::string_view(peer.out).substr(outBefore).starts_with("HTTP/1.1 502 "));
    }
    co_await ex.complete();
    lastAborted = ex.aborted();
    if (ex.hijacked() || ex.aborted() || !ex.keepAlive()) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Heads stay well below the backend's own head limit even after the rewrite.
  if (size < 5 || size > 16 * 1024) return 0;
  if (data[0] & 0x80) {
    // The bytes repeated past the head limit: a head that is still incomplete
    // there must already have been refused, or a peer could fill our memory.
    const auto flood = sidecar::testing::repeatPast({reinterpret_cast<const char*>(data + 5), size - 5}, http::kMaxHeadBytes);
    sidecar::testing::requireRefusedPast(flood, http::kMaxHeadBytes, http::parseRequestHead);
    return 0;
  }
  const Identity& id = kIdentities[data[0] % kIdentities.size()];
  std::uint32_t split = 0;
  std::memcpy(&split, data + 1, 4);
  const std::string bytes(reinterpret_cast<const char*>(data + 5), size - 5);

  auto& w = world();
  w.backend.received.clear();
  w.backend.sawGarbage = false;
  const auto sent = readPeerRequests(bytes);
  sidecar::testing::MemoryPeer peer(w.ioc, bytes, split);
  std::vector<std::string> methods;
  bool lastAborted = false;
  sidecar::testing::runToEnd(w.ioc, servePeer(peer, id, sent, methods, lastAborted));
  checkAnswers(peer.out, methods, lastAborted);
  // Whatever the proxy left open with the backend must still be clean.
  w.ioc.poll();
  require(!w.backend.sawGarbage);
  return 0;
}
