/*
 * Serves HTTP over Unix and TCP sockets with Asio coroutines. acceptLoop() spawns one
 * serveConnection() per socket, which reads a request, consults the router's preflight, routes,
 * replies, and repeats while the connection is kept alive. A WatchBus outcome instead turns the
 * connection into a chunked stream of notifications until the watch ends. Router and node are
 * reached through pointers in the ServerContext, so they must outlive the connections.
 */
#include "http_server.hpp"

#include "log.hpp"
#include "random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <memory>

namespace devnode {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Makes I/O errors come back as values beside the result instead of being thrown, so each await is
// followed by its own check.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t headerLimit = 16 * 1024;
// A request over either limit fails in the parser and is answered with a 400 before the connection
// closes.
constexpr std::uint64_t bodyLimit = 1024 * 1024;

template <class Socket>
void closeSocket(Socket& socket) {
  // Errors are ignored because the peer may already be gone. Closing also ends a read still
  // pending in watchHangup().
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

template <class Socket>
asio::awaitable<bool> writeReply(std::shared_ptr<Socket> socket, Reply reply, unsigned version, bool keepAlive) {
  auto res = toResponse(reply, version, keepAlive);
  auto [ec, n] = co_await http::async_write(*socket, res, useTuple);
  co_return !ec;
}

// Ends the watch when the client goes away, so that dead watchers do not pile up.
template <class Socket>
asio::awaitable<void> watchHangup(std::shared_ptr<Socket> socket, std::weak_ptr<BusWatcher> watcher) {
  char byte = 0;
  // The read finishes on end of stream, on an error or on a stray byte, and each of these ends the
  // watch. The weak pointer keeps this task from prolonging the watcher's life.
  co_await socket->async_read_some(asio::buffer(&byte, 1), useTuple);
  if (auto w = watcher.lock()) w->end();
}

template <class Socket>
asio::awaitable<void> streamBus(std::shared_ptr<Socket> socket, WatchBus watch, unsigned version, DevNode* node) {
  auto watcher = std::make_shared<BusWatcher>(socket->get_executor(), randomHex(8));
  // Joined before the header is sent, so notifications published during that write are queued. The
  // initial state is pushed without suspending in between and thus comes first.
  node->bus().add(watcher);
  if (watch.mask & notifyInitialState) {
    Notification first;
    first.state = static_cast<int>(node->state());
    // A client that starts watching after the login URL was announced still learns of it.
    if (node->state() == BackendState::NeedsLogin && !node->authURL().empty()) first.browseToURL = node->authURL();
    watcher->push(std::move(first));
  }

  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  // Sends only the header; the chunks are written by hand below because the length is not known.
  auto [hec, hn] = co_await http::async_write_header(*socket, serializer, useTuple);
  if (hec) co_return;
  asio::co_spawn(socket->get_executor(), watchHangup(socket, watcher), logTaskFailure);

  for (;;) {
    while (!watcher->pending.empty()) {
      // Kept in a local because the chunk refers to these bytes until the write completes. The
      // pending queue may change during that wait.
      std::string line = notificationLine(watcher->pending.front(), watcher->sessionId);
      watcher->pending.pop_front();
      auto [wec, wn] = co_await asio::async_write(*socket, http::make_chunk(asio::buffer(line)), useTuple);
      if (wec) co_return;
    }
    // Checked only after the queue is drained, so notifications queued before the end are still
    // delivered.
    if (watcher->ended) break;
    // With no real deadline, the wait lasts until the timer is cancelled or set again. Nothing
    // suspends between the checks above and this wait, so on the single thread no wake-up falls in
    // the gap.
    watcher->wake.expires_at(asio::steady_timer::time_point::max());
    co_await watcher->wake.async_wait(useTuple);
  }
  // The empty last chunk tells the client that the stream ended in order and was not cut off.
  co_await asio::async_write(*socket, http::make_chunk_last(), useTuple);
}

// Odd values that reached the stored prefs must cost one answer, not the connection.
Outcome routeGuarded(Router& router, const Request& req) {
  try {
    return router.route(req);
  } catch (const std::exception& e) {
    logLine(std::string("devnode: ") + req.path + ": " + e.what());
    return textError(500, std::string("internal error: ") + e.what());
  }
}

template <class Socket>
asio::awaitable<void> serveConnection(std::shared_ptr<Socket> socket, ServerContext ctx) {
  // Outlives the loop because a read may take in bytes of the next request, which must not be
  // lost. The parser, in contrast, serves one message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(bodyLimit);
    auto [ec, n] = co_await http::async_read_header(*socket, buffer, parser, useTuple);
    if (!ec && !parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // curl holds back bodies over 1 KiB until it sees this (or a second passes).
      static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      std::tie(ec, n) = co_await asio::async_write(*socket, asio::buffer(goOn), useTuple);
    }
    if (!ec && !parser.is_done()) std::tie(ec, n) = co_await http::async_read(*socket, buffer, parser, useTuple);
    if (ec) {
      // A client that closes or resets gets no answer, nor does a cancelled read. Other errors are
      // answered as HTTP/1.1, since the request's own version may not have been read.
      bool quiet = ec == http::error::end_of_stream || ec == asio::error::eof ||
                   ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
      if (!quiet) co_await writeReply(socket, textError(400, "bad request: " + ec.message()), 11, false);
      break;
    }
    const auto& msg = parser.get();
    unsigned version = msg.version();
    bool keepAlive = msg.keep_alive();
    auto req = toRequest(msg);
    if (!req) {
      co_await writeReply(socket, textError(400, "bad request target"), version, false);
      break;
    }

    // Runs before routing, and its delay applies whether the answer then comes from the preflight
    // or the router. The timer suspends only this connection.
    Preflight pre = ctx.router->preflight(*req);
    if (pre.delay.count() > 0) {
      asio::steady_timer delay(socket->get_executor(), pre.delay);
      co_await delay.async_wait(useTuple);
    }
    Outcome out = pre.reply ? Outcome(std::move(*pre.reply)) : routeGuarded(*ctx.router, *req);
    if (auto* watch = std::get_if<WatchBus>(&out)) {
      co_await streamBus(socket, *watch, version, ctx.node);
      break;
    }
    Reply reply = std::move(std::get<Reply>(out));
    // Read out before the reply is moved away. An exit also turns keep-alive off for this answer.
    std::optional<int> exitAfter = reply.exitAfter;
    bool written = co_await writeReply(socket, std::move(reply), version, keepAlive && !exitAfter);
    // Stopping comes after the write, so the client has been sent its reply before the process
    // goes down.
    if (exitAfter && ctx.stop) {
      logLine("devnode: exiting with status " + std::to_string(*exitAfter) + " as asked");
      ctx.stop(*exitAfter);
      co_return;
    }
    if (!written || !keepAlive) break;
  }
  closeSocket(*socket);
}

template <class Acceptor>
asio::awaitable<void> acceptConnections(Acceptor* acceptor, ServerContext ctx) {
  using Socket = typename Acceptor::protocol_type::socket;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(useTuple);
    // The acceptor was closed or cancelled, which is the normal way for this loop to end.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: back off rather than spin.
      logLine("devnode: accept: " + ec.message());
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(useTuple);
      continue;
    }
    // Shared ownership lets the connection and a hangup watcher use the socket, whichever finishes
    // last.
    auto shared = std::make_shared<Socket>(std::move(socket));
    asio::co_spawn(acceptor->get_executor(), serveConnection(shared, ctx), logTaskFailure);
  }
}

}  // namespace

// Both overloads hand back the template's awaitable directly. The acceptor is passed by pointer
// and must live as long as the loop.
asio::awaitable<void> acceptLoop(asio::local::stream_protocol::acceptor* acceptor, ServerContext ctx) {
  return acceptConnections(acceptor, std::move(ctx));
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor* acceptor, ServerContext ctx) {
  return acceptConnections(acceptor, std::move(ctx));
}

}  // namespace devnode
