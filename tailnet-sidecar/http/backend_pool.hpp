#pragma once
// Connections to the one backend: dialled on demand (TLS verified against the
// system's authorities and the backend's host name for https), kept for reuse
// when an exchange leaves them clean.
//
// Threads: the proxy's executor only.

#include "http/stream.hpp"

#include "http/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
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

  // An idle connection still fit for use, or a new one. Errors read as a
  // dialler's do: "dial tcp 127.0.0.1:4724: connect: connection refused".
  asio::awaitable<Result<std::unique_ptr<BackendConn>>> get();
  asio::awaitable<Result<std::unique_ptr<BackendConn>>> dial();
  void put(std::unique_ptr<BackendConn> conn);

 private:
  asio::any_io_executor ex_;
  bool tls_;
  std::string host_;  // without brackets
  std::string port_;
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::vector<std::unique_ptr<BackendConn>> idle_;
};

}  // namespace sidecar::http
