/*
 * Takes one connection from its first read to its close. handle owns the connection and calls
 * answerOnce, which has readAndAnswer read the head, check the token, read the body and run the
 * matching handler. Outcomes travel back as Result values: a success means that an answer has gone
 * out, while a failure is turned into an error response in answerOnce.
 */
#include "router.hpp"

#include <array>

#include "chat_route.hpp"
#include "deadline_watch.hpp"
#include "error_mapping.hpp"
#include "health.hpp"
#include "request_reader.hpp"
#include "response_writer.hpp"
#include "unicode.hpp"

namespace mirelo {

namespace {

constexpr std::array kRoutes{
    Route{"GET", "/health", &handleHealth},
    Route{"GET", "/v1/models", &handleModels},
    Route{"POST", "/v1/chat/completions", &handleChatCompletions},
};

APIError wrongToken() { return {401, "Missing or wrong token.", "authentication_error"}; }

APIError noRoute(const HTTPRequest& request) {
  return {404, "No route for " + request.method + " " + request.path + ".", "not_found_error"};
}

asio::awaitable<Result<void>> answer(Connection& connection, const HTTPRequest& request, const Services& services) {
  const Route* route = findRoute(request.method, request.path);
  if (route == nullptr) {
    Result<void> sent = co_await respondError(connection, noRoute(request));
    co_return sent;
  }
  // The context borrows the connection and the request from the frames of the calling coroutines,
  // which stay suspended until the handler has finished, so a handler must not let work that
  // outlives it use them.
  RouteContext context{connection, request, services.model, services.io, services.workers};
  Result<void> outcome = co_await route->handler(context);
  co_return outcome;
}

// Reads the request and answers it; the failure, if any, is for the error path.
asio::awaitable<Result<void>> readAndAnswer(Connection& connection, const Services& services) {
  IncomingRequest incoming;
  Result<void> head = co_await readHead(connection, incoming);
  if (!head) co_return head;
  // Judged on the head alone: a client without the token gets nothing read
  // on its behalf, however large a body it announces.
  if (!services.auth.accepts(*incoming.head())) {
    // A refusal that was sent counts as success, so answerOnce adds no second answer.
    Result<void> sent = co_await respondError(connection, wrongToken());
    co_return sent;
  }
  Result<HTTPRequest> request = co_await readBody(connection, incoming);
  if (!request) co_return std::move(request).error();
  Result<void> outcome = co_await answer(connection, *request, services);
  co_return outcome;
}

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

const Route* findRoute(std::string_view method, std::string_view path) {
  for (const Route& route : kRoutes) {
    // Method and path have to match together, so POST /health finds nothing and gets the 404 of
    // noRoute, not a 405.
    if (canonicallyEqual(method, route.method) && canonicallyEqual(path, route.path)) return &route;
  }
  return nullptr;
}

namespace {

asio::awaitable<void> answerOnce(Connection& connection, const Services& services) {
  Result<void> outcome = co_await readAndAnswer(connection, services);
  if (outcome) co_return;

  const APIError error = apiError(outcome.error(), *services.model);
  Result<void> sent = co_await respondError(connection, error);
  if (!sent) {
    services.diagnostics.line("Could not send error response: " + sent.error().description());
    // respondJSON cancels the connection only after a successful send, so this path has to do it.
    connection.cancel();
  }
}

}  // namespace

asio::awaitable<void> handle(Connection connection, std::shared_ptr<const Services> services) {
  connection.watchBy(services->deadlines);
  co_await answerOnce(connection, *services);
  co_await connection.close();
}

}  // namespace mirelo
