#pragma once
// Blocking model work on a thread of its own, owned by the request that
// started it and joined before that request ends.
//
// Why not a fixed pool: a generation holds its thread for as long as the
// model (and, when streaming, the client) takes, so a pool of a few threads
// would make the next request wait for an unrelated slow one.

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirelo {

namespace asio = boost::asio;

class GenerationThread {
 public:
  template <class Fn>
  explicit GenerationThread(Fn work) : thread_(std::move(work)) {}
  GenerationThread(const GenerationThread&) = delete;
  GenerationThread& operator=(const GenerationThread&) = delete;
  // The work has handed over its result by then; this waits only for the
  // thread's last instructions.
  ~GenerationThread() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Runs fn on its own thread and resumes the awaiting coroutine on its own
// executor with fn's result.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> offThread(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  std::optional<GenerationThread> thread;
  auto start = [&thread](auto handler, Fn work) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    thread.emplace([handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
      R result = work();
      auto executor = guard.get_executor();
      asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      guard.reset();
    });
  };
  R result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(start, asio::use_awaitable,
                                                                                   std::move(fn));
  co_return result;
}

}  // namespace mirelo
