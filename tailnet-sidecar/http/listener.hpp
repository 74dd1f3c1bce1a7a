#pragma once
// Where the server's connections come from. accept() yields the next
// connection; for a TLS listener, tlsContext() gives the context to handshake
// with, which may be a new object after a certificate renewal, so the server
// takes it per connection (plain: nullptr).

#include "http/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace sidecar::http {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> accept() = 0;
  virtual std::shared_ptr<boost::asio::ssl::context> tlsContext() = 0;
  // Stops accepting; a pending accept() fails. Idempotent.
  virtual void close() = 0;
};

}  // namespace sidecar::http
