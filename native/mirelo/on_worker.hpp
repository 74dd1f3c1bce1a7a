#pragma once
// Short CPU work (decoding a request body of up to 16 MiB) moved off the one
// network thread onto the worker pool, so that it never holds up other
// connections; the awaiting coroutine resumes on its own executor.

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirelo {

namespace asio = boost::asio;

// fn must not throw; it runs on `pool` and must only touch what outlives the await.
template <class Executor, class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> onWorker(Executor pool, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto start = [pool](auto handler, Fn work) {
    auto home = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [handler = std::move(handler), home = std::move(home), work = std::move(work)]() mutable {
      R result = work();
      auto executor = home.get_executor();
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  R result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(start, asio::use_awaitable,
                                                                                   std::move(fn));
  co_return result;
}

}  // namespace mirelo
