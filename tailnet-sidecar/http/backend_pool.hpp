#pragma once
// Connections to the one backend: dialled on demand (TLS verified against the
// system's authorities and the backend's host name for https), kept for reuse
// when an exchange leaves them clean. A connection is taken from the pool
// only if its socket holds nothing (one look, a system call): a backend that
// closed it while it idled, or sent bytes nobody asked for, is never sent a
// request. No operation is pending on an idle connection: one would cost as
// much (Asio tries a read at once, and finds nothing; a readiness wait
// re-arms the descriptor, which then reports itself writable once more) and
// a cancellation and its completion besides.
//
// Threads: the executor given (one event loop); each loop has a pool of its
// own, whatever protocol its peers speak.

#include "http/stream.hpp"

#include "http/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sidecar::http {

struct BackendConn {
  std::unique_ptr<Stream> stream;
  std::unique_ptr<Reader> reader;
  bool reused = false;
};

class BackendPool {
 public:
  // scheme "http" or "https"; hostPort as the backend URL writes it.
  BackendPool(asio::any_io_executor ex, std::string scheme, std::string hostPort);

  // An idle connection still fit for use, or null (then dial a new one).
  std::unique_ptr<BackendConn> takeIdle();
  // A new connection. Errors read as a dialler's do:
  // "dial tcp 127.0.0.1:4724: connect: connection refused".
  asio::awaitable<Result<std::unique_ptr<BackendConn>>> dial();
  void put(std::unique_ptr<BackendConn> conn);

 private:
  asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve();

  asio::any_io_executor ex_;
  bool tls_;
  std::optional<asio::ip::tcp::endpoint> literal_;
  std::string host_;  // without brackets
  std::string port_;
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::vector<std::unique_ptr<BackendConn>> idle_;
};

}  // namespace sidecar::http
