#pragma once
// Connections to the one backend: dialled on demand (TLS verified against the
// system's authorities and the backend's host name for https), kept for reuse
// when an exchange leaves them clean.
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
  // While the connection idles in the pool a one-byte read is pending on its
  // socket: the backend's close (or bytes nobody asked for) completes it and
  // marks the connection unfit. Its one system call (Asio tries the read at
  // once, and it finds nothing) is the price of never sending a request on a
  // connection the backend has already closed.
  struct IdleWatch {
    bool watching = false;
    bool unfit = false;
    char scratch = 0;
  };
  std::shared_ptr<IdleWatch> idle = std::make_shared<IdleWatch>();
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
