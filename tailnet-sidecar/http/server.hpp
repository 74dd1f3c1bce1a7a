#pragma once
// The HTTP/1.1 server of the sidecar's tailnet ports: keep-alive, pipelined
// requests answered in order, streamed bodies, upgrades handed to the handler,
// graceful shutdown under a deadline. Request heads are checked strictly
// before a handler sees them (see http/framing.hpp).
//
// Threads: construct, serve and shut down on one executor (one io_context
// thread); every connection runs there too. Errors are values: serve returns
// serverClosed() after a shutdown, or the listener's failure.

#include "http/exchange.hpp"
#include "http/framing.hpp"

#include "http/listener.hpp"
#include "http/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <variant>

namespace sidecar::http {

namespace asio = boost::asio;

// The next request on a connection: its head, read until whole, and its body
// framing; or the refusal the head or its framing earns; or PeerGone when the
// peer closed or broke the connection between requests.
struct IncomingRequest {
  RequestHead head;
  BodyFraming framing;
};
struct PeerGone {};
asio::awaitable<std::variant<IncomingRequest, HeadError, PeerGone>> readNextRequest(Reader& reader);

// A request handler. It reads the body and writes the answer through the
// exchange; whatever it leaves unfinished the server completes.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> serve(Exchange& ex) = 0;
};

class Server {
 public:
  Server(asio::any_io_executor ex, std::shared_ptr<Handler> handler);
  // Ends every connection still open, upgraded tunnels included.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections from the listener until shutdown() (then returns
  // serverClosed()) or a listener failure (returns that error).
  asio::awaitable<Result<void>> serve(Listener& listener);

  // Graceful: stop accepting, close idle connections, wait for requests in
  // flight until the deadline; "context deadline exceeded" when it runs out.
  // Upgraded tunnels are neither waited for nor closed.
  asio::awaitable<Result<void>> shutdown(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "http: Server closed", with ErrorCode::serverClosed.
Error serverClosed();

}  // namespace sidecar::http
