#pragma once
// The loopback listener and the process's serving loop: 127.0.0.1 only, a
// port the system picks, one network thread (the io executor) serving every
// socket, and a pool of worker threads for long work.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "failure.hpp"
#include "router.hpp"
#include "model/system_language_model.hpp"

namespace mirelo {

// A listening socket on 127.0.0.1, port 0.
Result<asio::ip::tcp::acceptor> openLoopbackListener(asio::any_io_executor executor);

// Accepts until the listener fails and returns that failure. Each connection
// runs `handle` on its own; none is waited for.
asio::awaitable<Result<void>> acceptConnections(asio::ip::tcp::acceptor listener,
                                                std::shared_ptr<const Services> services);

// Serves until the listener fails; prints "LISTENING <port>" once listening.
// Returns the process exit status: 1 with "Listener failed: ..." on
// standard error.
int serve(std::string token, std::shared_ptr<model::SystemLanguageModel> model);

}  // namespace mirelo
