#pragma once
// Asio throws from a co_await once the awaiting coroutine's cancellation has
// been requested (it may race with an operation that completed anyway). Our
// interfaces return failures as values, so every public awaitable runs its
// body through guard().

#include <tailnet_node/result.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace tailnet_node::detail {

inline Error thrownError(std::string_view what, const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  std::string why = se && se->code() == boost::asio::error::operation_aborted ? "operation canceled" : e.what();
  if (what.empty()) return Error{why};
  return Error{std::string(what) + ": " + why};
}

template <class T>
boost::asio::awaitable<Result<T>> guard(std::string what, boost::asio::awaitable<Result<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return thrownError(what, e);
  }
}

}  // namespace tailnet_node::detail
