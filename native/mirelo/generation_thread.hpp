#pragma once
// Blocking model work on a thread of its own, owned by the request that
// started it and joined before that request ends.
//
// Why not a fixed pool: a generation holds its thread for as long as the
// model (and, when streaming, the client) takes, so a pool of a few threads
// would make the next request wait for an unrelated slow one.

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "failure.hpp"

namespace mirelo {

namespace asio = boost::asio;

class GenerationThread {
 public:
  GenerationThread() = default;
  GenerationThread(const GenerationThread&) = delete;
  GenerationThread& operator=(const GenerationThread&) = delete;
  // The work has handed over its result by then; this waits only for the
  // thread's last instructions.
  ~GenerationThread() {
    if (thread_.joinable()) thread_.join();
  }

  // False when the system has no thread to spare; the work is then dropped
  // without running.
  template <class Fn>
  bool start(Fn work) noexcept {
    try {
      thread_ = std::thread(std::move(work));
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::thread thread_;
};

inline Failure noThreadFailure() { return Failure::other("No thread could be started for the generation."); }

// Runs fn on its own thread and resumes the awaiting coroutine on its own
// executor with fn's result (or with noThreadFailure()).
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> offThread(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  GenerationThread thread;
  auto start = [&thread](auto handler, Fn work) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    // Shared with the thread so that the handler survives a failed start.
    auto waiting = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
    auto resume = [waiting, guard](R result) mutable {
      auto executor = guard.get_executor();
      asio::post(executor, [waiting, result = std::move(result)]() mutable {
        std::move(**waiting)(std::move(result));
      });
      guard.reset();
    };
    const bool started = thread.start([work = std::move(work), resume]() mutable { resume(work()); });
    if (!started) resume(R(noThreadFailure()));
  };
  R result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(start, asio::use_awaitable,
                                                                                   std::move(fn));
  co_return result;
}

}  // namespace mirelo
