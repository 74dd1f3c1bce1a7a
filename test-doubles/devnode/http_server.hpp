#pragma once

#include "dev_node.hpp"
#include "router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>

namespace devnode {

// What every connection of one listener shares; all of it outlives the io_context's run.
struct ServerContext {
  Router* router = nullptr;
  DevNode* node = nullptr;
  std::function<void(int)> stop;  // ends the process with that exit code
};

// Serves HTTP/1.1 on every accepted connection until the acceptor is closed.
boost::asio::awaitable<void> acceptLoop(boost::asio::local::stream_protocol::acceptor* acceptor, ServerContext ctx);
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor* acceptor, ServerContext ctx);

}  // namespace devnode
