#pragma once
// Tailnet listeners: one acceptor per node address, all feeding one accept().
//
// Threads: the executor given. close() (also run by the destructor) ends the
// accept loops; a pending accept() then fails.

#include "cert_store.hpp"

#include <tailnet_node/node.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

namespace tailnet_node::detail {

// Where tailnet connections for a port arrive: the node's addresses with a
// kernel TUN device, else the loopback address that tailscaled forwards to.
std::vector<asio::ip::address> listenAddresses(const Status& st);

// Binds every address on the port; certs is null for a plain listener.
Result<std::unique_ptr<Listener>> bindListener(asio::any_io_executor ex, const std::vector<asio::ip::address>& addrs,
                                               std::uint16_t port, std::shared_ptr<CertStore> certs);

// The bound endpoints of a listener made by bindListener (tests bind port 0).
std::vector<asio::ip::tcp::endpoint> localEndpoints(Listener& l);

}  // namespace tailnet_node::detail
