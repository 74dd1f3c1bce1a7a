#include "http/reverse_proxy.hpp"

#include "http/body_reader.hpp"
#include "http/framing.hpp"
#include "http/header_policy.hpp"
#include "http/limits.hpp"
#include "http/quote.hpp"
#include "http/tunnel.hpp"
#include "http/wire.hpp"

#include <common/ascii.hpp>

#include <array>
#include <charconv>
#include <span>

namespace sidecar::http {

namespace {

bool mayHaveEmptyBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A failed request may go again on a new connection only when the backend
// cannot have acted on it: none of it was written, or it is idempotent
// (RFC 9110 §9.2.2) and has no body that a second sending could not repeat.
bool safeToResend(std::string_view method, BodyKind kind, std::size_t bytesSent) {
  if (bytesSent == 0) return true;
  if (kind != BodyKind::None) return false;
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

bool isEventStream(const Headers& h) {
  auto ct = h.get("Content-Type");
  if (!ct) return false;
  auto media = ct->substr(0, ct->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return common::equalsIgnoringCase(media, "text/event-stream");
}


}  // namespace

struct ReverseProxy::Attempt {
  std::unique_ptr<BackendConn> conn;
  std::string upgrade;  // the requested upgrade type, "" when none
  std::string method;
  bool headRequest = false;
  bool reusable = false;
  bool backendFailedEarly = false;  // no byte of an answer arrived
  bool peerBodyFailed = false;      // the peer's body broke off, not the backend
  std::size_t bytesSent = 0;        // of the request, on this connection
  std::string cause;
};

ReverseProxy::ReverseProxy(asio::any_io_executor ex, std::string scheme, std::string hostPort, ErrorLog log)
    : pool_(std::move(ex), std::move(scheme), std::move(hostPort)), log_(std::move(log)) {}

asio::awaitable<void> ReverseProxy::fail(Exchange& ex, std::string cause) {
  if (log_) log_("http: proxy error: " + cause);
  if (ex.headWritten()) {
    ex.abort();
    co_return;
  }
  ResponseHead head;
  head.status = 502;
  auto r = co_await ex.respond(std::move(head), "");
  (void)r;
}

asio::awaitable<Result<void>> ReverseProxy::sendRequest(Exchange& ex, Attempt& at,
                                                                 const std::string& head, bool chunked) {
  auto& conn = *at.conn;
  at.bytesSent = 0;
  bool headSent = false;
  std::array<char, 20> sizeLine{};
  for (;;) {
    std::string_view piece;
    if (!ex.bodyDone()) {
      auto r = co_await ex.readBody();
      if (!r) {
        at.peerBodyFailed = true;
        co_return r.error();
      }
      piece = *r;
    }
    const bool last = piece.empty();
    // The head goes with the first piece of the body, each piece straight
    // from the peer's read buffer: no copy into a buffer of our own.
    std::array<asio::const_buffer, 5> bufs;
    std::size_t n = 0;
    if (!headSent) bufs[n++] = asio::buffer(head);
    if (!piece.empty()) {
      if (chunked) bufs[n++] = asio::buffer(sizeLine.data(), chunkSizeLine(sizeLine, piece.size()));
      bufs[n++] = asio::buffer(piece);
      if (chunked) bufs[n++] = asio::buffer(kCRLF);
    }
    if (last && chunked) bufs[n++] = asio::buffer(kLastChunk);
    if (n > 0) {
      auto w = co_await conn.stream->writeGather(std::span(bufs.data(), n));
      at.bytesSent += w.bytes;
      if (w.ec) co_return Error{"write tcp: " + describeReadError(w.ec)};
    }
    headSent = true;
    if (last) break;
  }
  co_return Result<void>{};
}

asio::awaitable<std::optional<ResponseHead>> ReverseProxy::readResponseHead(Attempt& at) {
  auto& reader = *at.conn->reader;
  HeadScanner scanner;
  for (;;) {
    auto pending = reader.pending();
    auto end = scanner.scan(pending);
    if (end == 0 && pending.size() <= kMaxResponseHeadBytes) {
      auto ec = co_await reader.fill();
      if (ec) {
        if (!reader.pending().empty()) at.backendFailedEarly = false;
        at.cause = describeReadError(ec);
        co_return std::nullopt;
      }
      continue;
    }
    // Whole (or over the limit): parsed once.
    auto parsed = parseResponseHead(end > 0 ? pending.substr(0, end) : pending);
    at.backendFailedEarly = false;
    if (!std::holds_alternative<ParsedHead<ResponseHead>>(parsed)) {
      auto first = pending.substr(0, std::min<std::size_t>(pending.find('\r'), 40));
      at.cause = "malformed HTTP response " + quote(first);
      co_return std::nullopt;
    }
    auto& p = std::get<ParsedHead<ResponseHead>>(parsed);
    reader.consume(p.consumed);
    co_return std::move(p.head);
  }
}

asio::awaitable<ReverseProxy::Outcome> ReverseProxy::relayResponse(Exchange& ex, Attempt& at) {
  at.backendFailedEarly = true;
  int interim = 0;
  for (;;) {
    auto head = co_await readResponseHead(at);
    if (!head) co_return Outcome::Failed;
    if (head->status == 101) co_return co_await relaySwitch(ex, at, std::move(*head));
    if (head->status / 100 != 1) co_return co_await relayFinal(ex, at, std::move(*head));
    if (++interim > kMaxInterimAnswers) {
      at.cause = "net/http: too many 1xx informational responses";
      co_return Outcome::Failed;
    }
    removeHopByHop(head->headers);
    if (auto r = co_await ex.writeInterim(*head); !r) {
      ex.abort();
      co_return Outcome::Done;
    }
  }
}

asio::awaitable<ReverseProxy::Outcome> ReverseProxy::relaySwitch(Exchange& ex, Attempt& at, ResponseHead head) {
  auto got = upgradeType(head.headers);
  if (at.upgrade.empty() || !common::equalsIgnoringCase(got, at.upgrade)) {
    at.cause = "backend tried to switch protocol " + quote(got) + " when " + quote(at.upgrade) + " was requested";
    co_return Outcome::Failed;
  }
  removeHopByHop(head.headers);
  head.headers.set("Connection", "Upgrade");
  head.headers.set("Upgrade", got);
  if (auto r = co_await ex.writeHead(std::move(head), std::nullopt); !r) {
    at.cause = r.error().message;
    co_return Outcome::Failed;
  }
  co_return Outcome::Upgraded;
}

namespace {

// The length the peer is told: the body's own, or for a bodiless answer the
// backend's Content-Length (a HEAD's), else 0 except where none may be sent.
std::optional<std::uint64_t> announcedLength(const ResponseHead& head, const BodyFraming& framing) {
  if (framing.kind == BodyKind::Length) return framing.length;
  if (framing.kind != BodyKind::None) return std::nullopt;
  auto cl = head.headers.get("Content-Length");
  std::uint64_t n = 0;
  if (cl && std::from_chars(cl->data(), cl->data() + cl->size(), n).ec == std::errc()) return n;
  if (head.status != 204 && head.status != 304) return 0;
  return std::nullopt;
}

// The backend hop's framing field, replacing any the rewrite left.
void setFraming(ProxyRequest& pr, std::string_view name, std::string_view value) {
  pr.out.headers.erase(name);
  std::erase_if(pr.added, [name](const FieldView& f) { return common::equalsIgnoringCase(f.name, name); });
  pr.added.push_back(FieldView{name, value});
}

}  // namespace

asio::awaitable<ReverseProxy::Outcome> ReverseProxy::relayFinal(Exchange& ex, Attempt& at, ResponseHead head) {
  auto framing = responseFraming(head, at.headRequest);
  if (!framing) {
    at.cause = framing.error().message;
    co_return Outcome::Failed;
  }
  bool closeAfter = head.versionMinor == 0 || hasToken(head.headers, "Connection", "close");
  auto announced = head.headers.get("Trailer");
  std::string trailerNames = announced ? std::string(*announced) : std::string();
  bool flush = framing->kind != BodyKind::Length || isEventStream(head.headers);
  std::optional<std::uint64_t> length = announcedLength(head, *framing);
  removeHopByHop(head.headers);
  if (!trailerNames.empty() && !length) head.headers.set("Trailer", trailerNames);

  if (auto r = co_await ex.writeHead(std::move(head), length); !r) {
    // The answer could not go out as it is (say, a value we refuse to write).
    if (!ex.headWritten()) {
      at.cause = r.error().message;
      co_return Outcome::Failed;
    }
    ex.abort();
    co_return Outcome::Done;
  }
  if (!co_await copyBody(ex, *at.conn->reader, *framing, flush)) {
    ex.abort();
    co_return Outcome::Done;
  }
  at.reusable = !closeAfter && framing->kind != BodyKind::UntilClose && at.conn->reader->pending().empty();
  co_return Outcome::Done;
}

asio::awaitable<bool> ReverseProxy::copyBody(Exchange& ex, Reader& reader, const BodyFraming& framing, bool flush) {
  BodyReader body(reader, framing, true);
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) {
      if (log_) log_("httputil: ReverseProxy read error during body copy: " + piece.error().message);
      co_return false;
    }
    if (piece->empty()) break;
    auto w = co_await ex.writeBody(*piece, flush);
    body.release();
    if (!w) co_return false;
  }
  body.release();
  auto trailers = body.trailers();
  removeHopByHop(trailers);
  auto fin = co_await ex.finish(trailers.empty() ? nullptr : &trailers);
  co_return fin.ok();
}

asio::awaitable<void> ReverseProxy::serve(Exchange& ex, const RewriteFn& rewrite) {
  const auto& in = ex.request();
  added_.clear();
  ProxyRequest pr{in, outboundHead(in), added_};
  if (rewrite) rewrite(pr);
  auto& out = pr.out;
  auto kind = ex.requestBody().kind;
  std::array<char, 20> length{};
  if (kind == BodyKind::Length) {
    auto end = std::to_chars(length.data(), length.data() + length.size(), ex.requestBody().length).ptr;
    setFraming(pr, "Content-Length", std::string_view(length.data(), end));
  } else if (kind == BodyKind::Chunked) {
    setFraming(pr, "Transfer-Encoding", "chunked");
  } else if (mayHaveEmptyBody(out.method)) {
    setFraming(pr, "Content-Length", "0");
  }

  auto valid = validateHeaders(out.headers);
  if (valid) valid = validateFields(added_);
  if (!valid) {
    co_await fail(ex, "net/http: " + valid.error().message);
    co_return;
  }
  std::string head;
  appendRequestHead(head, out, added_);

  Attempt at;
  at.upgrade = upgradeType(out.headers);
  at.headRequest = out.method == "HEAD";
  at.method = out.method;
  auto outcome = co_await exchange(ex, at, head, kind);
  if (!outcome) co_return;
  if (*outcome == Outcome::Done) {
    if (at.reusable && !ex.aborted()) pool_.put(std::move(at.conn));
    co_return;
  }
  co_await conclude(ex, at, *outcome);
}

asio::awaitable<std::optional<ReverseProxy::Outcome>> ReverseProxy::exchange(Exchange& ex, Attempt& at,
                                                                             const std::string& head, BodyKind kind) {
  // A reused connection the backend closed meanwhile fails before any byte of
  // an answer: try once more on a new one when that is safe (safeToResend).
  for (int attempt = 0; attempt < 2; ++attempt) {
    // One co_await per statement: g++ 12 mishandles two in one expression.
    Result<std::unique_ptr<BackendConn>> conn = Error{};
    if (auto idle = attempt == 0 ? pool_.takeIdle() : nullptr)
      conn = std::move(idle);
    else
      conn = co_await pool_.dial();
    if (!conn) {
      co_await fail(ex, conn.error().message);
      co_return std::nullopt;
    }
    at.conn = std::move(*conn);
    bool reused = at.conn->reused;
    auto sent = co_await sendRequest(ex, at, head, kind == BodyKind::Chunked);
    if (!sent) {
      if (ex.aborted() || at.peerBodyFailed) {
        co_await blamePeer(ex, sent.error().message);
        co_return std::nullopt;
      }
      if (kind != BodyKind::None) {
        // The backend stopped taking the body. It may have answered first (a
        // 413, say); that answer is the peer's, and without one it is a 502.
        auto outcome = co_await relayWatchingPeer(ex, at);
        if (!outcome) co_return std::nullopt;
        if (*outcome == Outcome::Failed && at.backendFailedEarly) at.cause = sent.error().message;
        at.reusable = false;  // it holds half a request
        co_return outcome;
      }
      if (reused && safeToResend(at.method, kind, at.bytesSent)) continue;
      co_await fail(ex, sent.error().message);
      co_return std::nullopt;
    }
    auto relayed = co_await relayWatchingPeer(ex, at);
    if (!relayed) co_return std::nullopt;
    Outcome outcome = *relayed;
    if (outcome == Outcome::Failed && at.backendFailedEarly && reused && safeToResend(at.method, kind, at.bytesSent))
      continue;
    co_return outcome;
  }
  co_return Outcome::Failed;
}

asio::awaitable<std::optional<ReverseProxy::Outcome>> ReverseProxy::relayWatchingPeer(Exchange& ex, Attempt& at) {
  // Until the answer is through, a peer that goes away ends the exchange:
  // closing the backend connection ends whatever relayResponse waits for.
  BackendConn* conn = at.conn.get();
  ex.watchPeer([conn] { conn->stream->close(); });
  auto outcome = co_await relayResponse(ex, at);
  auto gone = ex.stopPeerWatch();
  if (!gone) gone = co_await ex.peerWatchEnded();
  if (*gone) co_return std::nullopt;
  co_return outcome;
}

asio::awaitable<void> ReverseProxy::blamePeer(Exchange& ex, const std::string& cause) {
  // The peer's side of the body failed: it gets the blame, if it is still
  // there to hear it, and its connection ends.
  if (log_) log_("http: proxy error: " + cause);
  if (!ex.headWritten()) {
    ResponseHead bad;
    bad.status = 400;
    auto r = co_await ex.respond(std::move(bad), "");
    (void)r;
  }
  ex.abort();
}

asio::awaitable<void> ReverseProxy::conclude(Exchange& ex, Attempt& at, Outcome outcome) {
  switch (outcome) {
    case Outcome::Failed:
      co_await fail(ex, at.cause);
      co_return;
    case Outcome::Upgraded: {
      auto& peer = ex.hijack();
      co_await tunnel(peer, *at.conn->reader);
      co_return;
    }
    case Outcome::Done:
      break;  // serve() settles it without a coroutine call
  }
}

}  // namespace sidecar::http
