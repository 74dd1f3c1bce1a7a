#include "http/server_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <future>
#include <optional>

namespace sidecar::http {

namespace {

using asio::ip::tcp;

// co_spawn hands a default-constructed value to its handler on its error
// path, which a Result has not; an optional carries it.
asio::awaitable<std::optional<Result<void>>> shutdownOne(std::shared_ptr<Server> server,
                                                         std::chrono::steady_clock::time_point deadline) {
  Result<void> r = co_await server->shutdown(deadline);
  co_return std::optional<Result<void>>(std::move(r));
}

}  // namespace

ServerGroup::ServerGroup(asio::any_io_executor acceptor, EventLoops& loops, const HandlerFactory& makeHandler,
                         Deadlines deadlines)
    : acceptor_(std::move(acceptor)), loops_(loops) {
  for (std::size_t i = 0; i < loops.size(); ++i) {
    auto ex = loops.executor(i);
    servers_.push_back(std::make_shared<Server>(ex, makeHandler(ex), deadlines));
  }
}

ServerGroup::~ServerGroup() {
  closing_ = true;
  if (listener_) listener_->close();
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    std::promise<void> done;
    asio::post(loops_.executor(i), [&done, server = std::move(servers_[i])]() mutable {
      server.reset();
      done.set_value();
    });
    done.get_future().wait();
  }
}

asio::awaitable<Result<void>> ServerGroup::serve(Listener& listener) {
  if (closing_) co_return serverClosed();
  listener_ = &listener;
  for (;;) {
    auto conn = co_await listener.accept();
    if (!conn) {
      listener_ = nullptr;
      if (closing_) co_return serverClosed();
      co_return conn.error();
    }
    // The descriptor moves to the loop that will own the connection.
    error_code ec;
    const auto protocol = conn->local_endpoint(ec).protocol();
    if (ec) continue;
    const auto fd = conn->release(ec);
    if (ec) continue;
    const auto i = next_++ % servers_.size();
    auto loop = loops_.executor(i);
    asio::post(loop, [server = servers_[i], loop, protocol, fd, tls = listener.tlsContext()]() mutable {
      error_code aec;
      tcp::socket socket(loop);
      socket.assign(protocol, fd, aec);
      if (aec) {
        ::close(fd);
        return;
      }
      server->adopt(std::move(socket), std::move(tls));
    });
  }
}

void ServerGroup::stopAccepting() {
  closing_ = true;
  if (listener_) listener_->close();
  for (std::size_t i = 0; i < servers_.size(); ++i)
    asio::post(loops_.executor(i), [server = servers_[i]] { server->stopAccepting(); });
}

asio::awaitable<Result<void>> ServerGroup::shutdown(std::chrono::steady_clock::time_point deadline) {
  stopAccepting();
  // Every loop has been told to stop; their drains run side by side, so
  // waiting for them in turn ends by the one deadline.
  std::optional<Result<void>> failed;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    auto r = co_await asio::co_spawn(loops_.executor(i), shutdownOne(servers_[i], deadline), asio::use_awaitable);
    if (r && !r->ok() && !failed) failed = std::move(*r);
  }
  if (failed) co_return std::move(*failed);
  co_return Result<void>{};
}

}  // namespace sidecar::http
