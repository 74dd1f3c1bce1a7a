#include "http/exchange.hpp"

#include "http/body_reader.hpp"
#include "http/limits.hpp"
#include "http/watchdog.hpp"
#include "http/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace sidecar::http {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool bodilessStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }
}  // namespace

Exchange::Exchange(Reader& reader, RequestHead head, BodyFraming body, std::string remoteAddr, bool tls)
    : reader_(reader), head_(std::move(head)), body_(body), remoteAddr_(std::move(remoteAddr)), tls_(tls),
      bodyReader_(reader, body, false) {}

bool Exchange::bodyDone() const { return bodyReader_.done(); }

asio::awaitable<Result<std::string_view>> Exchange::readBody() {
  if (!bodyReader_.done() && !continueSent_ && !headWritten_ && head_.versionMinor == 1 &&
      hasToken(head_.headers, "Expect", "100-continue")) {
    continueSent_ = true;
    out_ += "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto r = co_await send(true); !r) {
      readFailed_ = true;
      co_return r.error();
    }
  }
  auto piece = co_await bodyReader_.next();
  if (!piece) {
    readFailed_ = true;
    co_return Error{"read request body: " + piece.error().message};
  }
  co_return piece;
}

asio::awaitable<Result<void>> Exchange::send(bool force) {
  if (!sendDue(force)) co_return Result<void>{};
  if (writeFailed_ || aborted_) co_return Error{"write to the peer: connection closed"};
  // Only once the body is in: until then the connection's watchdog keeps the
  // body's progress deadline.
  const bool limited = sendWatch_ != nullptr && !streamed_ && bodyReader_.done();
  if (limited) sendWatch_->expireAt(std::chrono::steady_clock::now() + sendLimit_);
  auto ec = co_await reader_.stream().writeAll(asio::buffer(out_));
  if (limited) sendWatch_->clear();
  out_.clear();
  if (ec) {
    writeFailed_ = true;
    co_return Error{"write to the peer: " + ec.message()};
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Exchange::writeInterim(const ResponseHead& head) {
  if (headWritten_) co_return Error{"interim answer after the final head"};
  // A 101 is a final head here and goes through writeHead(), so it is skipped as an interim one.
  if (head_.versionMinor == 0 || head.status == 101) co_return Result<void>{};
  if (auto v = validateHeaders(head.headers); !v) co_return v.error();
  // Counts as our own go-ahead, so readBody() does not send a second.
  if (head.status == 100) continueSent_ = true;
  ResponseHead h = head;
  h.versionMinor = 1;
  appendResponseHead(out_, h);
  co_return co_await send(true);
}

asio::awaitable<Result<void>> Exchange::writeHead(ResponseHead head, std::optional<std::uint64_t> length) {
  if (headWritten_) co_return Error{"answer head written twice"};
  if (auto v = validateHeaders(head.headers); !v) co_return v.error();
  headWritten_ = true;
  head.versionMinor = 1;
  head.headers.erase("Content-Length");
  head.headers.erase("Transfer-Encoding");
  bool upgrade = head.status == 101;
  outHasBody_ = !bodilessStatus(head.status) && head_.method != "HEAD";
  // A HEAD request answered 200 with length 1234 gets "Content-Length: 1234", but outKind_ ends as
  // None and no body bytes follow. A 204 gets no length even when one is given.
  if (length && (outHasBody_ || head_.method == "HEAD" || head.status == 304)) {
    if (!bodilessStatus(head.status) || head.status == 304) head.headers.add("Content-Length", std::to_string(*length));
    outKind_ = BodyKind::Length;
  } else if (outHasBody_) {
    if (head_.versionMinor == 1) {
      head.headers.add("Transfer-Encoding", "chunked");
      outKind_ = BodyKind::Chunked;
    } else {
      // With neither a length nor chunks, closing the connection is the only mark of the body's
      // end.
      outKind_ = BodyKind::UntilClose;
      closeAfter_ = true;
    }
  }
  if (!outHasBody_) outKind_ = BodyKind::None;
  // Comes after the framing choice, because keepAlive() looks at closeAfter_. A 101 keeps the
  // handler's Connection header, which is part of the upgrade.
  if (!upgrade) {
    head.headers.erase("Connection");
    if (!keepAlive())
      head.headers.add("Connection", "close");
    else if (head_.versionMinor == 0)
      head.headers.add("Connection", "keep-alive");
  }
  appendResponseHead(out_, head);
  // The head normally waits in out_ so that a small body leaves in the same write. A 101 is forced
  // out, as the peer needs it before the tunnel can start.
  if (!sendDue(upgrade)) co_return Result<void>{};
  co_return co_await send(upgrade);
}

asio::awaitable<Result<void>> Exchange::writeBody(std::string_view data, bool flush) {
  if (!headWritten_) co_return Error{"body before the head"};
  if (finished_) co_return Error{"body after the end"};
  streamed_ = streamed_ || flush;
  // Empty data is dropped: a chunk of size zero would end a chunked body early.
  if (outHasBody_ && !data.empty()) {
    if (outKind_ == BodyKind::Chunked) {
      appendChunk(out_, data);
    } else {
      out_ += data;
    }
  }
  if (!sendDue(flush)) co_return Result<void>{};
  co_return co_await send(flush);
}

asio::awaitable<Result<void>> Exchange::finish(const Headers* trailers) {
  if (finished_) co_return Result<void>{};
  finished_ = true;
  if (outKind_ == BodyKind::Chunked) {
    if (trailers) {
      // Bad trailers are left out rather than failing the answer, whose body still needs its last
      // chunk.
      if (auto v = validateHeaders(*trailers); !v) trailers = nullptr;
    }
    appendLastChunk(out_, trailers);
  }
  co_return co_await send(true);
}

asio::awaitable<Result<void>> Exchange::respond(ResponseHead head, std::string_view body) {
  if (auto r = co_await writeHead(std::move(head), body.size()); !r) co_return r;
  if (auto r = co_await writeBody(body, false); !r) co_return r;
  co_return co_await finish();
}

void Exchange::abort() {
  aborted_ = true;
  reader_.stream().close();
}

// Shared with the handlers of the watch, which may run after the exchange
// has ended: they look at `active` before touching it.
struct Exchange::PeerWatch {
  explicit PeerWatch(std::function<void()> f) : onGone(std::move(f)) {}
  std::function<void()> onGone;
  bool active = true;
  bool reading = false;  // watchReads is running
  bool notified = false;  // the stream tells of the peer's end itself
  bool gone = false;
  std::optional<asio::steady_timer> ended;  // woken when watchReads returns
};

void Exchange::watchPeer(std::function<void()> onGone) {
  watch_ = std::make_shared<PeerWatch>(std::move(onGone));
  // Enough of the next request is here: nothing more is read until it is served.
  if (reader_.pending().size() >= kMaxPipelinedBytes) return;
  auto* socket = reader_.stream().ownSocket();
  if (socket == nullptr) {
    watch_->notified = reader_.stream().notifyGone([this, w = watch_] {
      if (w->active) peerWent(*w);
    });
    if (!watch_->notified) startWatchReads();
    return;
  }
  // Usually the peer sends nothing until it has its answer: wait for the
  // socket to become readable, and only then start reading through the
  // stream (a coroutine of its own). The wait re-arms the descriptor when it
  // starts, so a close that came before it is not missed; behind an earlier
  // wait still pending (see stopPeerWatch) it needs no re-arming, as nothing
  // has been reported since that one was armed.
  socket->async_wait(asio::ip::tcp::socket::wait_read, [this, w = watch_](const error_code& ec) {
    if (!w->active || ec == asio::error::operation_aborted) return;
    startWatchReads();
  });
}

void Exchange::startWatchReads() {
  auto w = watch_;
  w->reading = true;
  auto ex = reader_.stream().socket().get_executor();
  // A timer that never expires serves as a signal: cancelling it wakes whoever waits in
  // peerWatchEnded().
  w->ended.emplace(ex, std::chrono::steady_clock::time_point::max());
  // This handler also runs when the coroutine throws, so `reading` is cleared either way and
  // peerWatchEnded() cannot hang on it.
  asio::co_spawn(ex, watchReads(w), [w](std::exception_ptr) {
    w->reading = false;
    w->ended->cancel();
  });
}

asio::awaitable<void> Exchange::watchReads(std::shared_ptr<PeerWatch> w) {
  // Whatever arrives (a pipelined request) stays in the reader for later.
  while (w->active && reader_.pending().size() < kMaxPipelinedBytes) {
    auto ec = co_await reader_.fill(kWatchReadBytes);
    if (!ec) continue;
    if (ec == asio::error::operation_aborted || !w->active) co_return;
    peerWent(*w);
    co_return;
  }
}

void Exchange::peerWent(PeerWatch& w) {
  readFailed_ = true;
  w.gone = true;
  abort();
  if (w.onGone) w.onGone();
}

Exchange::~Exchange() {
  if (watch_) watch_->active = false;
}

std::optional<bool> Exchange::stopPeerWatch() {
  if (!watch_) return false;
  auto& w = *watch_;
  w.active = false;
  if (w.notified) reader_.stream().notifyGone(nullptr);
  if (w.reading) {
    reader_.stream().cancel();
    return std::nullopt;
  }
  // A readiness wait still pending is left to complete as a no-op (the watch
  // is inactive): the next request's read then queues behind it rather than
  // re-arming the descriptor, a system call per request.
  const bool gone = w.gone;
  watch_.reset();
  return gone;
}

asio::awaitable<bool> Exchange::peerWatchEnded() {
  auto w = std::move(watch_);
  // Tests the flag before waiting, so a watch that ended before this call is not waited for.
  while (w->reading) {
    auto [ec] = co_await w->ended->async_wait(kTuple);
    (void)ec;
  }
  co_return w->gone;
}

Reader& Exchange::hijack() {
  hijacked_ = true;
  if (onHijack) onHijack();
  return reader_;
}

bool Exchange::keepAlive() const {
  if (closeAfter_ || aborted_ || readFailed_ || writeFailed_ || hijacked_) return false;
  if (hasToken(head_.headers, "Connection", "close")) return false;
  if (head_.versionMinor == 0) return hasToken(head_.headers, "Connection", "keep-alive");
  return true;
}

bool Exchange::settled() {
  if (hijacked_ || aborted_) return true;
  if (!headWritten_ || !finished_ || !bodyReader_.done()) return false;
  bodyReader_.release();
  return true;
}

asio::awaitable<void> Exchange::complete() {
  if (hijacked_ || aborted_) co_return;
  if (!headWritten_) {
    auto r = co_await respond(ResponseHead{}, "");
    (void)r;
  } else if (!finished_) {
    auto r = co_await finish();
    (void)r;
  }
  bodyReader_.release();
  if (bodyReader_.done() || readFailed_ || writeFailed_) co_return;
  // A peer still waiting for "100 Continue" will not send the body we would drain.
  if (hasToken(head_.headers, "Expect", "100-continue") && !continueSent_) {
    closeAfter_ = true;
    co_return;
  }
  std::size_t drained = 0;
  while (!bodyReader_.done()) {
    auto piece = co_await readBody();
    if (!piece) co_return;
    drained += piece->size();
    if (drained > kMaxDrainBytes) {
      closeAfter_ = true;
      co_return;
    }
  }
  bodyReader_.release();
}

}  // namespace sidecar::http
