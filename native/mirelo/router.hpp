#pragma once
// The whole life of one connection: read one request, check the token, route,
// and make sure exactly one answer is attempted; then the connection is
// cancelled.

#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "auth.hpp"
#include "connection.hpp"
#include "diagnostics.hpp"
#include "route_context.hpp"
#include "model/system_language_model.hpp"

namespace mirelo {

// Shared, read-only, by every connection.
struct Services {
  Auth auth;
  Diagnostics& diagnostics;
  DeadlineWatch& deadlines;
  std::shared_ptr<model::SystemLanguageModel> model;
  asio::any_io_executor io;
  asio::thread_pool::executor_type workers;
};

struct Route {
  std::string_view method;
  std::string_view path;
  RouteHandler handler;
};

std::span<const Route> routeTable();
// Exact, case-sensitive match of method and path; nullptr for no route.
const Route* findRoute(std::string_view method, std::string_view path);

// Never fails: every failure ends in an answer or in one line on standard
// error ("Could not send error response: ...").
asio::awaitable<void> handle(Connection connection, std::shared_ptr<const Services> services);

}  // namespace mirelo
