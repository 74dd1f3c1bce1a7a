#include "server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deadline_watch.hpp"
#include "wait_set.hpp"

namespace mirelo {

namespace {

// Connections accepted before the loop lets other work run.
constexpr int kAcceptBatch = 16;

// Errors of one accept that leave the listener itself intact.
bool isTransient(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::connection_aborted || error == errc::too_many_files_open ||
         error == errc::too_many_files_open_in_system || error == errc::no_buffer_space ||
         error == errc::not_enough_memory || error == errc::interrupted || error == errc::protocol_error;
}

void reportEscapedException(Diagnostics& diagnostics, std::exception_ptr escaped) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& error) {
    diagnostics.line(std::string("Connection failed: ") + error.what());
  } catch (...) {
    diagnostics.line("Connection failed.");
  }
}

}  // namespace

Result<asio::ip::tcp::acceptor> openLoopbackListener(asio::any_io_executor executor) {
  asio::ip::tcp::acceptor listener(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code error;
  listener.open(endpoint.protocol(), error);
  if (!error) listener.bind(endpoint, error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  if (!error) listener.non_blocking(true, error);
  if (error) return Failure::network(error);
  return listener;
}

asio::awaitable<Result<void>> acceptConnections(asio::ip::tcp::acceptor listener,
                                                std::shared_ptr<const Services> services) {
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    // accept4 hands over each connection already non-blocking, which asio's
    // own accept would change with a system call of its own per connection.
    // A connection whose request is there is answered before co_spawn
    // returns, so the batch is bounded to let suspended connections resume;
    // a full batch suggests more are queued, and the next one is tried
    // without waiting for the listener to be reported ready.
    int accepted = 0;
    boost::system::error_code error;
    while (accepted < kAcceptBatch) {
      const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        error.assign(errno, boost::system::system_category());
        break;
      }
      ++accepted;
      asio::co_spawn(listener.get_executor(), handle(Connection(listener.get_executor(), fd), services),
                     [&diagnostics = services->diagnostics](std::exception_ptr escaped) {
                       reportEscapedException(diagnostics, escaped);
                     });
    }
    if (!error) {
      co_await asio::post(listener.get_executor(), asio::use_awaitable);
      continue;
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      auto [waitError] = co_await listener.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waitError) co_return Failure::network(waitError);
      continue;
    }
    if (error == asio::error::interrupted) continue;
    if (!isTransient(error)) co_return Failure::network(error);
    // Out of descriptors: give running connections a moment to end.
    pause.expires_after(std::chrono::milliseconds(20));
    auto [ignored] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    std::ignore = ignored;
  }
}

int serve(std::string token, std::shared_ptr<model::SystemLanguageModel> model) {
  asio::io_context io(1);
  asio::thread_pool workers(std::max(2u, std::thread::hardware_concurrency()));

  // The connections' wait set opens its epoll descriptor now, not with the
  // first connection that waits.
  WaitSet::of(io.get_executor());
  Result<asio::ip::tcp::acceptor> listener = openLoopbackListener(io.get_executor());
  if (!listener) {
    std::cerr << "Listener failed: " << listener.error().description() << '\n' << std::flush;
    return 1;
  }
  std::cout << "LISTENING " << listener->local_endpoint().port() << '\n' << std::flush;

  Diagnostics diagnostics(STDERR_FILENO);
  DeadlineWatch deadlines(timeoutsFromEnvironment());
  asio::co_spawn(io, deadlines.run(), asio::detached);
  auto services = std::make_shared<const Services>(
      Services{Auth(token), diagnostics, deadlines, std::move(model), io.get_executor(), workers.get_executor()});
  std::optional<Failure> ended;
  asio::co_spawn(io, acceptConnections(std::move(*listener), std::move(services)),
                 [&ended, &io](std::exception_ptr escaped, Result<void> outcome) {
                   if (escaped) {
                     ended = Failure::other("the listener stopped unexpectedly");
                   } else if (!outcome) {
                     ended = outcome.error();
                   }
                   io.stop();
                 });
  io.run();

  diagnostics.line("Listener failed: " + (ended ? ended->description() : std::string("stopped")));
  // Connections are not drained: a failed listener ends the process at once,
  // once its last line is out (or standard error has refused it for a moment).
  diagnostics.flush(std::chrono::milliseconds(500));
  std::_Exit(1);
}

}  // namespace mirelo
