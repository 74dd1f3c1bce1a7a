#pragma once
// A connected pair of loopback sockets: the server side wrapped as a
// Connection, the client side a plain socket the test drives synchronously.

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "connection.hpp"

namespace mirelo::testing {

namespace asio = boost::asio;

class Loopback {
 public:
  Loopback() : client(io), connection(accept()) {}

  void write(std::string_view bytes) { asio::write(client, asio::buffer(bytes.data(), bytes.size())); }

  // Runs the server side until the bytes written so far have been taken in.
  void drain() {
    while (connection.available() > 0 && !io.stopped()) io.poll();
    io.restart();
  }

  // Ends the client with a reset instead of a close.
  void reset() {
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
  }

  // Runs an awaitable to its end on this io_context.
  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> result;
    asio::co_spawn(io, store(std::move(work), result), [](std::exception_ptr) {});
    io.run();
    io.restart();
    return std::move(*result);
  }

  asio::io_context io;
  asio::ip::tcp::socket client;
  Connection connection;

 private:
  // Results need not be default-constructible, as co_spawn would want them.
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> work, std::optional<T>& into) {
    into.emplace(co_await std::move(work));
  }

  asio::ip::tcp::socket accept() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    return acceptor.accept();
  }
};

}  // namespace mirelo::testing
