#include "http/server.hpp"

#include "http/framing.hpp"
#include "http/h2_session.hpp"
#include "http/watchdog.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <map>

#include <malloc.h>

namespace sidecar::http {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kServerClosed = "http: Server closed";
// How often idle connections are asked to give back their buffers: a
// connection idle for a whole period does.
constexpr auto kBufferSweep = std::chrono::seconds(2);
using Clock = std::chrono::steady_clock;

struct Conn {
  Stream* stream = nullptr;
  bool active = false;    // a request is being answered
  bool hijacked = false;  // a tunnel now; shutdown leaves it alone
  std::function<void()> drain;  // HTTP/2: a graceful end instead of a close
};
}  // namespace

struct Server::State {
  State(asio::any_io_executor e, std::shared_ptr<Handler> h, Deadlines d)
      : ex(std::move(e)), handler(std::move(h)), deadlines(d), changed(ex), sweep(ex) {}

  asio::any_io_executor ex;
  std::shared_ptr<Handler> handler;
  Deadlines deadlines;
  bool closing = false;
  Listener* listener = nullptr;
  std::map<std::uint64_t, Conn> conns;
  std::uint64_t nextID = 0;
  asio::steady_timer changed;  // woken whenever a request ends
  asio::steady_timer sweep;    // releaseIdleBuffers, while there are connections
  bool sweeping = false;

  void notify() { changed.cancel(); }
  std::size_t active() const {
    std::size_t n = 0;
    for (const auto& [id, c] : conns) n += c.active ? 1 : 0;
    return n;
  }

  static void startSweep(const std::shared_ptr<State>& st) {
    if (st->sweeping || st->closing) return;
    st->sweeping = true;
    st->sweep.expires_after(kBufferSweep);
    st->sweep.async_wait([st](const error_code& ec) {
      st->sweeping = false;
      if (st->closing) return;
      if (!ec) {
        bool released = false;
        for (auto& [id, c] : st->conns) released = c.stream->releaseIdleBuffers() || released;
        // Freed record buffers lie between live blocks, where the allocator
        // keeps them resident: hand their pages back, at most once a sweep.
        if (released) malloc_trim(0);
      }
      // Cancelled as the last connection ended, a newer one may have come since.
      if (!st->conns.empty()) startSweep(st);
    });
  }
};

Deadlines Deadlines::scaledDown(long divisor) const {
  auto f = [divisor](std::chrono::milliseconds d) {
    return std::max(std::chrono::milliseconds(1), d / std::max(1L, divisor));
  };
  return Deadlines{f(handshake), f(firstHead), f(head), f(idle), f(bodyProgress)};
}

asio::awaitable<NextRequest> readNextRequest(Reader& reader, Watchdog& watch, Watchdog::Clock::time_point headDeadline,
                                      std::chrono::milliseconds headTime) {
  HeadScanner scanner;
  bool begun = false;
  watch.expireAt(headDeadline);
  for (;;) {
    auto pending = reader.pending();
    auto end = scanner.scan(pending);
    if (end > 0 || pending.size() > kMaxHeadBytes) break;
    if (!begun && scanner.begun()) {
      begun = true;
      watch.expireAt(std::min(headDeadline, Watchdog::Clock::now() + headTime));
    }
    auto ec = co_await reader.fill();
    if (ec) {
      // A deadline that passed with part of a head here is answered (RFC 9110 §15.5.9).
      if (watch.expired() && scanner.begun()) co_return HeadError{408, "head not complete in time"};
      co_return PeerGone{};
    }
  }
  watch.clear();
  auto pending = reader.pending();
  auto parsed = parseRequestHead(scanner.end() > 0 ? pending.substr(0, scanner.end()) : pending);
  if (auto* err = std::get_if<HeadError>(&parsed)) co_return *err;
  if (std::holds_alternative<NeedMore>(parsed)) co_return HeadError{431, "head too large"};
  auto& p = std::get<ParsedHead<RequestHead>>(parsed);
  reader.consume(p.consumed);
  auto framing = requestFraming(p.head);
  if (auto* err = std::get_if<HeadError>(&framing)) co_return *err;
  co_return IncomingRequest{std::move(p.head), std::get<BodyFraming>(framing)};
}


namespace {

asio::awaitable<void> refuse(Stream& stream, const HeadError& err) {
  std::string text = std::to_string(err.status) + " " + std::string(reasonPhrase(err.status));
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + text;
  auto ec = co_await stream.writeAll(asio::buffer(out));
  (void)ec;
  // Some bytes of a refused request may still be in flight: stop writing, but
  // give the peer a moment to read the answer before the reset of a close.
  stream.shutdownWrite();
  co_await stream.gracefulClose();
}


// HTTP/1.1: the connection's requests, one after the other; pipelined
// requests wait in the reader and are answered in order.
asio::awaitable<void> serveHTTP1(std::shared_ptr<Server::State> st, Conn& conn, Stream& stream, Watchdog& watch,
                                 Clock::time_point accepted, std::string remote, bool tls) {
  Reader reader(stream);
  std::any connectionData;
  const auto& d = st->deadlines;
  // Reached through one reference, so that each exchange's hook fits in its
  // std::function without an allocation.
  auto hijacked = [&conn, &state = *st, &watch] {
    watch.clear();
    conn.hijacked = true;
    conn.active = false;
    state.notify();
  };
  bool first = true;
  for (;;) {
    conn.active = false;
    st->notify();
    if (st->closing) break;

    auto headDeadline = first ? accepted + d.firstHead : Clock::now() + d.idle;
    auto next = co_await readNextRequest(reader, watch, headDeadline, d.head);
    first = false;
    if (std::holds_alternative<PeerGone>(next)) co_return;
    if (auto* err = std::get_if<HeadError>(&next)) {
      // A peer that does not read its refusal does not hold the connection.
      watch.expireAt(Clock::now() + d.head);
      co_await refuse(stream, *err);
      co_return;
    }
    auto& request = std::get<IncomingRequest>(next);

    conn.active = true;
    Exchange ex(reader, std::move(request.head), request.framing, remote, tls);
    ex.connectionData = &connectionData;
    ex.limitSends(watch, d.bodyProgress);
    ex.onHijack = [&hijacked] { hijacked(); };
    // While the body is still coming, it must keep coming; the answer, however
    // long the backend takes or streams, has no limit of ours.
    if (!ex.bodyDone())
      watch.whileProgressing(reader, d.bodyProgress, [&ex] { return !ex.bodyDone(); });
    co_await st->handler->serve(ex);
    if (!ex.settled()) co_await ex.complete();
    watch.clear();
    if (ex.hijacked() || ex.aborted()) co_return;
    if (!ex.keepAlive() || st->closing) {
      co_await stream.gracefulClose();
      co_return;
    }
  }
  co_await stream.gracefulClose();
}

// ALPN chose HTTP/2: the connection's streams go to the same handler, under
// the session's own watch of the same deadlines.
asio::awaitable<void> serveH2(std::shared_ptr<Server::State> st, Conn& conn, Stream& stream, Watchdog& watch,
                              Clock::time_point accepted, std::string remote) {
  watch.clear();
  H2Session h2(stream, std::move(remote), *st->handler, st->deadlines, accepted);
  h2.onBusy = [&conn, st](bool busy) {
    conn.active = busy;
    st->notify();
  };
  conn.drain = [&h2] { h2.drain(); };
  if (st->closing) h2.drain();
  co_await h2.run();
  conn.drain = nullptr;
  conn.active = false;
}

// The protocol of a connection, once its handshake is through: HTTP/2 when
// ALPN chose it, HTTP/1.1 otherwise; under the same deadlines and on the same
// event loop.
asio::awaitable<void> serveConnection(std::shared_ptr<Server::State> st, Conn& conn, Stream& stream,
                                      Watchdog& watch, Clock::time_point accepted, std::string remote, bool tls) {
  if (tls && stream.negotiatedProtocol() == "h2")
    co_await serveH2(std::move(st), conn, stream, watch, accepted, std::move(remote));
  else
    co_await serveHTTP1(std::move(st), conn, stream, watch, accepted, std::move(remote), tls);
}

asio::awaitable<void> session(std::shared_ptr<Server::State> st, asio::ip::tcp::socket socket,
                              std::shared_ptr<asio::ssl::context> tls) {
  const auto accepted = Clock::now();
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  bool isTLS = tls != nullptr;
  auto stream = isTLS ? makeServerTLSStream(std::move(socket), std::move(tls)) : makePlainStream(std::move(socket));

  auto id = st->nextID++;
  auto& conn = st->conns[id];
  conn.stream = stream.get();
  Server::State::startSweep(st);
  Watchdog watch(st->ex, *stream);
  try {
    watch.expireAt(accepted + st->deadlines.handshake);
    if (!st->closing && !(co_await stream->handshake()) && !watch.expired())
      co_await serveConnection(st, conn, *stream, watch, accepted, formatEndpoint(remote), isTLS);
  } catch (...) {
    // A handler must not throw; if one does, only its connection ends.
  }
  watch.clear();
  stream->close();
  st->conns.erase(id);
  // No timer outlives the last connection: a loop with none has nothing pending.
  if (st->conns.empty()) st->sweep.cancel();
  st->notify();
}

}  // namespace

Server::Server(asio::any_io_executor ex, std::shared_ptr<Handler> handler, Deadlines deadlines)
    : state_(std::make_shared<State>(std::move(ex), std::move(handler), deadlines)) {}

Server::~Server() {
  state_->closing = true;
  state_->listener = nullptr;
  for (auto& [id, c] : state_->conns) c.stream->close();
  state_->notify();
  state_->sweep.cancel();
}

void Server::adopt(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  if (state_->closing) return;
  asio::co_spawn(state_->ex, session(state_, std::move(socket), std::move(tls)), [](std::exception_ptr) {});
}

asio::awaitable<Result<void>> Server::serve(Listener& listener) {
  auto st = state_;
  if (st->closing) co_return serverClosed();
  st->listener = &listener;
  for (;;) {
    auto conn = co_await listener.accept();
    if (!conn) {
      st->listener = nullptr;
      if (st->closing) co_return serverClosed();
      co_return conn.error();
    }
    adopt(std::move(*conn), listener.tlsContext());
  }
}

void Server::stopAccepting() {
  auto& st = *state_;
  st.closing = true;
  st.sweep.cancel();
  if (st.listener) st.listener->close();
  for (auto& [id, c] : st.conns) {
    if (c.drain)
      c.drain();
    else if (!c.active && !c.hijacked)
      c.stream->close();
  }
}

asio::awaitable<Result<void>> Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  auto st = state_;
  stopAccepting();
  for (;;) {
    if (st->active() == 0) co_return Result<void>{};
    if (std::chrono::steady_clock::now() >= deadline) co_return Error{"context deadline exceeded"};
    st->changed.expires_at(deadline);
    auto [ec] = co_await st->changed.async_wait(kTuple);
    (void)ec;
  }
}

Error serverClosed() { return Error{std::string(kServerClosed), ErrorCode::serverClosed}; }

}  // namespace sidecar::http
