#pragma once
// One HTTP/2 connection (ALPN "h2"): the library (libnghttp2, sans I/O) does
// framing, HPACK and flow control; this session feeds it the peer's bytes,
// writes what it produces, enforces every limit of h2_limits.hpp, and runs
// each request stream through the server's handler as an exchange of its own
// (see h2_stream.hpp), so streams reach the backend exactly as HTTP/1.1
// requests do.
//
// Threads: the connection's executor only. run() returns once the connection
// has ended and every stream's handler has returned; failures end the
// connection (GOAWAY where the peer can still hear it), never escape.

#include "http/server.hpp"
#include "http/stream.hpp"

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace sidecar::http {

class H2Session {
 public:
  // `deadlines` as the HTTP/1.1 side has them: the first request within
  // firstHead of `accepted`, idle between streams, a request body's progress.
  H2Session(Stream& stream, std::string remoteAddr, Handler& handler, const Deadlines& deadlines,
            std::chrono::steady_clock::time_point accepted);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  asio::awaitable<void> run();
  // Graceful end: GOAWAY, no new streams, the connection closes once the
  // streams in flight are answered (tunnels are left to run).
  void drain();
  // Called whenever the connection starts or stops having requests in flight
  // (upgraded tunnels do not count).
  std::function<void(bool busy)> onBusy;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sidecar::http
