/*
 * Takes a chat request from availability check to answer. The body is decoded on a worker; then a
 * streamed request goes to the streaming responder, while any other is generated off the network
 * thread and sent as one JSON object. Failures of decoding and generation are returned to the
 * caller as the outcome, whereas the 503 is sent from here.
 */
#include "chat_route.hpp"

#include <string_view>

#include "chat_request.hpp"
#include "chat_runner.hpp"
#include "client_watch.hpp"
#include "completion_response.hpp"
#include "generation_thread.hpp"
#include "health.hpp"
#include "json_reader.hpp"
#include "on_worker.hpp"
#include "response_writer.hpp"
#include "streaming_responder.hpp"

namespace mirelo {
namespace {

APIError unavailable(const model::SystemLanguageModel& model) {
  // A fresh report: the model may have become available since the check.
  const model::Availability availability = model.availability();
  return APIError{503, availability.available ? "unavailable" : reasonText(availability), "model_unavailable"};
}

struct DecodeJob {
  std::string_view body;  // the request's, which outlives the await
  Result<ChatRequest> operator()() const {
    Result<JSON> json = readJSON(body);
    if (!json) return std::move(json).error();
    if (!json->is_object()) return invalidRequest("Body must be a JSON object.");
    // fromJSON copies what it keeps, so the result does not depend on json, which ends with this
    // call.
    return ChatRequest::fromJSON(*json);
  }
};

// Owns its request and a share of the model, so the generation's thread does not reach back into
// the coroutine for them.
struct ChatJob {
  ChatRequest request;
  std::shared_ptr<const model::SystemLanguageModel> model;
  ClientWatch client;
  Result<ChatOutcome> operator()() const {
    return runChat(request, model, [this] { return client.left(); });
  }
};

}  // namespace

asio::awaitable<RouteOutcome> handleChatCompletions(RouteContext& context) {
  // Before the body is looked at: while the model is unavailable every body gets the 503.
  if (!context.model->availability().available) {
    RouteOutcome sent = co_await respondError(context.connection, unavailable(*context.model));
    co_return sent;
  }

  auto decode = onWorker(context.workers, DecodeJob{std::string_view(context.request.body.data(), context.request.body.size())});
  Result<ChatRequest> request = co_await std::move(decode);
  if (!request) co_return std::move(request).error();

  if (request->stream) {
    RouteOutcome streamed = co_await respondStream(context, std::move(*request));
    co_return streamed;
  }

  const ClientWatch client(context.connection.descriptor());
  auto run = offThread(ChatJob{std::move(*request), context.model, client});
  Result<ChatOutcome> outcome = co_await std::move(run);
  // Asked before the outcome is looked at: a generation stopped because the client left can come
  // back as a failure, which would otherwise be returned as an error to answer.
  if (client.left()) {  // nobody to answer
    context.connection.cancel();
    co_return RouteOutcome{};
  }
  if (!outcome) co_return std::move(outcome).error();
  RouteOutcome sent = co_await respondJSON(context.connection, 200, completionJSON(*outcome));
  co_return sent;
}

}  // namespace mirelo
