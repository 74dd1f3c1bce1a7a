#pragma once
// The HTTP/1.1 server of the sidecar's tailnet ports: keep-alive, pipelined
// requests answered in order, streamed bodies, upgrades handed to the handler,
// deadlines on every read from a peer, graceful shutdown under a deadline.
// Request heads are checked strictly before a handler sees them (see
// http/framing.hpp).
//
// Threads: one Server serves on one event loop (one io_context thread):
// construct, serve, adopt and shut down there; every connection runs there
// too. ServerGroup (server_group.hpp) spreads connections over several.
// Errors are values: serve returns serverClosed() after a shutdown, or the
// listener's failure.

#include "http/exchange.hpp"
#include "http/framing.hpp"

#include "http/listener.hpp"
#include "http/error.hpp"
#include "http/stream.hpp"
#include "http/watchdog.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <variant>

namespace sidecar::http {

namespace asio = boost::asio;

// The next request on a connection: its head, read until whole, and its body
// framing; or the refusal the head or its framing earns; or PeerGone when the
// peer closed or broke the connection (or its deadline passed) between
// requests.
struct IncomingRequest {
  RequestHead head;
  BodyFraming framing;
};
struct PeerGone {};
using NextRequest = std::variant<IncomingRequest, HeadError, PeerGone>;

// The server's one step that reads a request head, also run by the framing
// fuzz target. `headDeadline` is the time limit while no byte of the head is
// here; a head that has begun must be whole `headTime` after its first byte
// (unless `headDeadline` comes first: the connection's first).
asio::awaitable<NextRequest> readNextRequest(Reader& reader, Watchdog& watch,
                                             Watchdog::Clock::time_point headDeadline,
                                             std::chrono::milliseconds headTime);

// How long a peer may take, per connection, whatever protocol it speaks.
// Answers the backend streams (event streams) and upgraded tunnels have no
// limit: they live as long as both sides do.
struct Deadlines {
  // From accept to the end of the TLS handshake.
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  // From accept until the first request's head is complete.
  std::chrono::milliseconds firstHead{std::chrono::seconds(20)};
  // From a later head's first byte until it is complete.
  std::chrono::milliseconds head{std::chrono::seconds(20)};
  // A keep-alive connection between requests.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // A request body with no byte arriving; also one write of an answer that
  // is not streamed, which a peer that stopped reading never lets finish.
  std::chrono::milliseconds bodyProgress{std::chrono::seconds(60)};

  // Every deadline divided by `divisor` (tests only; at least 1 ms each).
  Deadlines scaledDown(long divisor) const;
};

// A request handler. It reads the body and writes the answer through the
// exchange; whatever it leaves unfinished the server completes. One handler
// serves one event loop: what it keeps (backend connections) is that loop's.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> serve(Exchange& ex) = 0;
};

class Server {
 public:
  Server(asio::any_io_executor ex, std::shared_ptr<Handler> handler, Deadlines deadlines = {});
  // Ends every connection still open, upgraded tunnels included.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections from the listener until shutdown() (then returns
  // serverClosed()) or a listener failure (returns that error).
  asio::awaitable<Result<void>> serve(Listener& listener);

  // Serves one connection accepted elsewhere (its socket already belongs to
  // this server's executor); tls null: plain. Ignored once closing.
  void adopt(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);

  // Stops accepting and closes idle connections at once; what is in flight
  // goes on. Part of shutdown(), and on its own for several servers that must
  // stop accepting together before any of them drains.
  void stopAccepting();
  // Graceful: stopAccepting(), then wait for requests in flight until the
  // deadline; "context deadline exceeded" when it runs out. Upgraded tunnels
  // are neither waited for nor closed.
  asio::awaitable<Result<void>> shutdown(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "http: Server closed", with ErrorCode::serverClosed.
Error serverClosed();

}  // namespace sidecar::http
