/*
 * Runs a chat request to its end on the calling thread: prepares a session, asks it for text or
 * for content that follows a schema, and maps the result to an outcome or a failure. An
 * interception error counts as success, since it means the reply is the tool calls held by the
 * collector.
 */
#include "chat_runner.hpp"

#include "json_schema_converter.hpp"
#include "model_failure.hpp"
#include "session_builder.hpp"

namespace mirelo {

model::GenerationOptions generationOptions(const ChatRequest& request) {
  return model::GenerationOptions{request.temperature, request.maxTokens};
}

Result<ChatOutcome> runChat(const ChatRequest& request, std::shared_ptr<const model::SystemLanguageModel> model,
                            const model::StopRequested& stopRequested) {
  auto collector = std::make_shared<ToolCallCollector>();
  auto prepared = makeSession(request, collector, std::move(model));
  if (!prepared) return std::move(prepared).error();

  const model::GenerationOptions options = generationOptions(request);
  if (!request.responseSchema) {
    auto reply = prepared->session.respond(prepared->prompt, options, stopRequested);
    if (reply) return ChatOutcome::text(std::move(*reply));
    // Must come before toFailure, or a reply made of tool calls would be reported as an error.
    if (isInterception(reply.error())) return ChatOutcome::toolCalls(collector->calls());
    return toFailure(reply.error());
  }

  // Converted before the model is asked, so a schema that cannot be used costs no generation.
  auto schema = JSONSchemaConverter::convert(*request.responseSchema, "response");
  if (!schema) {
    // A schema feature the converter does not support is reported as an invalid request; the other
    // kind of error takes the same mapping as a failure of the model.
    if (const auto* unsupported = std::get_if<UnsupportedSchemaError>(&schema.error()))
      return invalidRequest("Unsupported response schema: " + unsupported->description);
    return toFailure(model::ModelError(std::get<model::GenerationSchemaError>(schema.error())));
  }
  auto content = prepared->session.respond(prepared->prompt, *schema, /*includeSchemaInPrompt=*/true, options,
                                              stopRequested);
  if (content) return ChatOutcome::text(content->jsonString());
  if (isInterception(content.error())) return ChatOutcome::toolCalls(collector->calls());
  return toFailure(content.error());
}

}  // namespace mirelo
