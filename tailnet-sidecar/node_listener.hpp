#pragma once
// A node layer's listener as the HTTP server's source of connections: the
// server knows nothing of the node layer, so its failures are handed on as
// HTTP-layer errors with the same text.

#include "http/listener.hpp"

#include <tailnet_node/node.hpp>

#include <memory>
#include <utility>

namespace sidecar {

class NodeListener final : public http::Listener {
 public:
  explicit NodeListener(std::unique_ptr<tailnet_node::Listener> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<http::Result<boost::asio::ip::tcp::socket>> accept() override {
    auto conn = co_await inner_->accept();
    if (!conn) co_return http::Error{std::move(conn).error().message};
    co_return std::move(*conn);
  }
  std::shared_ptr<boost::asio::ssl::context> tlsContext() override { return inner_->tlsContext(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<tailnet_node::Listener> inner_;
};

}  // namespace sidecar
