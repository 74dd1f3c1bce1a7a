#pragma once
// One listener served by one Server per event loop. Accepted connections are
// dealt to the loops in turn; each loop owns its connections, its handler
// (and with it its backend pool and who-is client) and its buffers, so
// nothing on a request's path is shared between threads but the TLS context
// and read-only settings. Deadlines and the choice of protocol after the
// handshake are per connection, in Server.
//
// Threads: construct, serve, shut down and destroy on the accepting executor
// (the listener's); the loops must outlive the group.

#include "http/event_loops.hpp"
#include "http/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace sidecar::http {

class ServerGroup {
 public:
  // Called once per loop, with that loop's executor.
  using HandlerFactory = std::function<std::shared_ptr<Handler>(asio::any_io_executor loop)>;

  ServerGroup(asio::any_io_executor acceptor, EventLoops& loops, const HandlerFactory& makeHandler,
              Deadlines deadlines = {});
  // Ends every connection on every loop (each loop's server is destroyed on
  // its own thread; this waits for that).
  ~ServerGroup();
  ServerGroup(const ServerGroup&) = delete;
  ServerGroup& operator=(const ServerGroup&) = delete;

  // Accepts until shutdown (serverClosed()) or a listener failure.
  asio::awaitable<Result<void>> serve(Listener& listener);
  // Closes the listener and has every loop stop accepting and close its idle
  // connections; returns at once.
  void stopAccepting();
  // stopAccepting(), then waits for every loop's requests in flight until
  // the deadline ("context deadline exceeded" when it runs out).
  asio::awaitable<Result<void>> shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  asio::any_io_executor acceptor_;
  EventLoops& loops_;
  std::vector<std::shared_ptr<Server>> servers_;  // one per loop
  Listener* listener_ = nullptr;
  bool closing_ = false;
  std::size_t next_ = 0;
};

}  // namespace sidecar::http
