#pragma once
// What a route handler gets: the connection (its to answer), the request, the
// model, and the two executors. The handler runs on `io`, the one network
// thread; short CPU work (body decoding) goes to `workers` (on_worker.hpp),
// a generation to a thread of its own (generation_thread.hpp), with results
// handed back to `io`. Network operations on `connection` must be made from `io`.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "connection.hpp"
#include "failure.hpp"
#include "http_request.hpp"
#include "model/system_language_model.hpp"

namespace mirelo {

struct RouteContext {
  Connection& connection;
  const HTTPRequest& request;
  std::shared_ptr<model::SystemLanguageModel> model;  // never null
  asio::any_io_executor io;
  asio::thread_pool::executor_type workers;
};

// A handler answers (respondJSON, respondError or its own stream) and returns
// success, or returns the failure for the router's error path, which answers
// it with the error envelope. A handler whose answer failed to send returns
// that send's failure.
using RouteOutcome = Result<void>;
using RouteHandler = asio::awaitable<RouteOutcome> (*)(RouteContext& context);

}  // namespace mirelo
