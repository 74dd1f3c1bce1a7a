#include "streaming_responder.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_runner.hpp"
#include "client_watch.hpp"
#include "error_mapping.hpp"
#include "generation_thread.hpp"
#include "ids.hpp"
#include "model_failure.hpp"
#include "session_builder.hpp"
#include "stream_delta.hpp"
#include "stream_events.hpp"
#include "stream_hand_off.hpp"

namespace mirelo {
namespace {

// How a generation ended: failed, stopped by tool calls, or finished.
struct StreamEnd {
  std::optional<Failure> failure;
  std::vector<CapturedToolCall> calls;
};

using HandOff = StreamHandOff<StreamEnd>;

// Bytes gathered for the next write before the generation waits for the client.
constexpr std::size_t kMaxPendingBytes = 64 * 1024;

const APIError kRewrite{
    500, "Apple's on-device model rewrote text it had already streamed; the reply can't be streamed reliably.",
    "server_error"};

// Runs on the generation thread: deltas and their events are made here, so
// the network thread only writes bytes.
StreamEnd generate(const ChatRequest& request, std::shared_ptr<const model::SystemLanguageModel> model,
                   const ReplyIdentity& reply, HandOff& handOff) {
  auto collector = std::make_shared<ToolCallCollector>();
  auto prepared = makeSession(request, collector, std::move(model));
  if (!prepared) return StreamEnd{std::move(prepared).error(), {}};

  StreamDelta delta;
  const ContentEvents events(reply);
  bool rewritten = false;
  bool abandoned = false;
  auto onSnapshot = [&](const std::string& content) {
    std::optional<std::string> piece = delta.next(content);
    if (!piece) {
      rewritten = true;
      return model::SnapshotAction::stop;
    }
    if (piece->empty()) return model::SnapshotAction::proceed;
    if (!handOff.offer(events.event(*piece))) {
      abandoned = true;
      return model::SnapshotAction::stop;
    }
    return model::SnapshotAction::proceed;
  };
  auto result = prepared->session.streamResponse(prepared->prompt, generationOptions(request), onSnapshot);
  if (rewritten) return StreamEnd{Failure(kRewrite), {}};
  if (abandoned || result) return StreamEnd{};
  if (isInterception(result.error())) return StreamEnd{std::nullopt, collector->calls()};
  return StreamEnd{toFailure(result.error()), {}};
}

struct StreamJob {
  std::shared_ptr<const ChatRequest> request;
  std::shared_ptr<const model::SystemLanguageModel> model;
  ReplyIdentity reply;
  std::shared_ptr<HandOff> handOff;

  void operator()() const {
    StreamEnd end = generate(*request, model, reply, *handOff);
    handOff->finish(std::move(end));
  }
};

struct RunJob {
  std::shared_ptr<const ChatRequest> request;
  std::shared_ptr<const model::SystemLanguageModel> model;
  ClientWatch client;
  Result<ChatOutcome> operator()() const {
    return runChat(*request, model, [this] { return client.left(); });
  }
};

// Streams the generation's events to the client; the first failure (the
// generation's or a write's) is returned, and the generation is always
// waited for.
asio::awaitable<StreamEnd> relayGeneration(RouteContext& context, std::shared_ptr<const ChatRequest> request,
                                           ReplyIdentity reply) {
  auto handOff = std::make_shared<HandOff>(context.io, kMaxPendingBytes);
  GenerationThread thread;
  if (!thread.start(StreamJob{std::move(request), context.model, std::move(reply), handOff}))
    co_return StreamEnd{noThreadFailure(), {}};
  // Runs before the thread is joined, so a generation waiting for room can
  // never keep this frame from going away.
  struct AbandonOnExit {
    HandOff& handOff;
    ~AbandonOnExit() { handOff.abandon(); }
  } abandonOnExit{*handOff};
  std::optional<Failure> writeFailure;
  for (;;) {
    HandOff::Batch batch = co_await handOff->take();
    // After a failed write the batches are only drained until the generation has stopped.
    if (!writeFailure && !batch.bytes.empty()) {
      Result<void> sent = co_await send(context.connection, std::move(batch.bytes));
      if (!sent) {
        writeFailure = std::move(sent).error();
        handOff->abandon();
      }
    }
    if (batch.end) {
      if (writeFailure) co_return StreamEnd{std::move(writeFailure), {}};
      co_return std::move(*batch.end);
    }
  }
}

// A structured reply is sent whole, once the run is over.
asio::awaitable<StreamEnd> relayStructured(RouteContext& context, std::shared_ptr<const ChatRequest> request,
                                           const ReplyIdentity& reply) {
  const ClientWatch client(context.connection.descriptor());
  auto run = offThread(RunJob{std::move(request), context.model, client});
  Result<ChatOutcome> outcome = co_await std::move(run);
  if (client.left()) co_return StreamEnd{Failure::network(asio::error::connection_reset), {}};
  if (!outcome) co_return StreamEnd{std::move(outcome).error(), {}};
  if (const auto* calls = outcome->toolCallsValue()) co_return StreamEnd{std::nullopt, *calls};
  Result<void> sent = co_await send(context.connection, contentEvent(reply, *outcome->textValue()));
  if (!sent) co_return StreamEnd{std::move(sent).error(), {}};
  co_return StreamEnd{};
}

}  // namespace

asio::awaitable<Result<void>> respondStream(RouteContext& context, ChatRequest chatRequest) {
  const ReplyIdentity reply{newReplyId(), createdNow()};
  auto request = std::make_shared<const ChatRequest>(std::move(chatRequest));

  context.connection.sendPromptly();
  Result<void> sent = co_await send(context.connection, std::string(kStreamHead));
  if (!sent) co_return sent;
  sent = co_await send(context.connection, roleEvent(reply));
  if (!sent) co_return sent;

  StreamEnd end;
  if (request->responseSchema) {
    end = co_await relayStructured(context, request, reply);
  } else {
    end = co_await relayGeneration(context, request, reply);
  }

  if (!end.failure) {
    if (!end.calls.empty()) sent = co_await send(context.connection, toolCallsEvent(reply, end.calls));
    if (sent) sent = co_await send(context.connection, finishEvent(reply, end.calls.empty() ? "stop" : "tool_calls"));
    if (!sent) end.failure = std::move(sent).error();
  }
  if (end.failure) {
    sent = co_await send(context.connection, errorEvent(apiError(*end.failure, *context.model)));
    if (!sent) co_return sent;
  }
  sent = co_await send(context.connection, std::string(kDoneEvent));
  if (!sent) co_return sent;
  context.connection.cancel();
  co_return Result<void>();
}

}  // namespace mirelo
