/*
 * Takes a chat request from body to reply: availability check, JSON parse, request validation,
 * then either a stream or one completion object. Parse, validation and generation failures are
 * returned to the caller as the outcome, while the 503 for an unavailable model is sent here.
 */
#include "ChatRoute.hpp"

#include <string_view>

#include "ChatRequest.hpp"
#include "ChatRunner.hpp"
#include "CompletionResponse.hpp"
#include "GenerationThread.hpp"
#include "Health.hpp"
#include "JSONReader.hpp"
#include "ResponseWriter.hpp"
#include "StreamingResponder.hpp"

namespace mirelo {
namespace {

APIError unavailable(const model::SystemLanguageModel& model) {
  // A fresh report: the model may have become available since the check.
  const JSON report = availabilityJSON(model);
  const auto reason = report.find("reason");
  // A report without a string reason, as when the model has just become available, still gives a
  // 503, with the message "unavailable".
  return APIError{503, reason != report.end() && reason->is_string() ? reason->get<std::string>() : "unavailable",
                  "model_unavailable"};
}

// Owns the request and shares the model, so the generation thread needs nothing from the
// coroutine's locals.
struct ChatJob {
  ChatRequest request;
  std::shared_ptr<const model::SystemLanguageModel> model;
  Result<ChatOutcome> operator()() const { return runChat(request, model); }
};

}  // namespace

asio::awaitable<RouteOutcome> handleChatCompletions(RouteContext& context) {
  // Before the body is looked at: while the model is unavailable every body gets the 503.
  if (!context.model->availability().available) {
    RouteOutcome sent = co_await respondError(context.connection, unavailable(*context.model));
    co_return sent;
  }

  const std::string_view bodyText(context.request.body.data(), context.request.body.size());
  Result<JSON> body = readJSON(bodyText);
  if (!body) co_return std::move(body).failure();
  // readJSON also accepts an array at the root, so a body of [] parses and is turned away here.
  if (!body->is_object()) co_return APIError{400, "Body must be a JSON object.", "invalid_request_error"};

  Result<ChatRequest> request = ChatRequest::fromJSON(*body);
  if (!request) co_return std::move(request).failure();

  if (request->stream) {
    RouteOutcome streamed = co_await respondStream(context, std::move(*request));
    co_return streamed;
  }

  // runChat blocks while the model generates; on its own thread it leaves the network thread free.
  auto run = offThread(ChatJob{std::move(*request), context.model});
  Result<ChatOutcome> outcome = co_await std::move(run);
  if (!outcome) co_return std::move(outcome).failure();
  RouteOutcome sent = co_await respondJSON(context.connection, 200, completionJSON(*outcome));
  co_return sent;
}

}  // namespace mirelo
