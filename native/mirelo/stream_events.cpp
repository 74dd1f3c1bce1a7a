/*
 * Renders the events of a streamed reply as byte strings, ready to send; nothing is sent here.
 * Chunks are built by chunkJSON and framed by eventBytes, with the id and creation time taken from
 * the ReplyIdentity passed in. ContentEvents is a shortcut for text chunks: it renders the
 * unchanging part once, and each event then adds just the encoded text and a fixed ending.
 */
#include "stream_events.hpp"

#include "completion_response.hpp"
#include "json_writer.hpp"
#include "model_identifier.hpp"
#include "response_writer.hpp"

namespace mirelo {

JSON chunkJSON(const ReplyIdentity& reply, JSON delta, std::optional<std::string_view> finishReason) {
  JSON choice = JSON::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = finishReason ? JSON(std::string(*finishReason)) : JSON(nullptr);
  JSON chunk = JSON::object();
  chunk["id"] = reply.id;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = reply.created;
  chunk["model"] = std::string(kModelIdentifier);
  chunk["choices"] = JSON::array({std::move(choice)});
  return chunk;
}

std::string eventBytes(const JSON& object) {
  std::string bytes = "data: ";
  appendJSON(bytes, object);
  bytes += "\n\n";
  return bytes;
}

ContentEvents::ContentEvents(const ReplyIdentity& reply) {
  // The members of chunkJSON, in its order, with the choice opened up to the text.
  JSON head = chunkJSON(reply, JSON::object(), std::nullopt);
  head.erase("choices");
  prefix_ = "data: " + writeJSON(head);
  // Turns {"id":...,"model":...} back into an open object so that choices can follow as a further
  // member.
  prefix_.pop_back();  // the closing brace
  prefix_ += R"(,"choices":[{"index":0,"delta":{"content":)";
}

std::string ContentEvents::event(std::string_view text) const {
  // Closes delta, choice, array and chunk in turn, and must be kept in step with prefix_ and
  // chunkJSON.
  static constexpr std::string_view kSuffix = R"(},"finish_reason":null}]})"
                                              "\n\n";
  std::string bytes;
  bytes.reserve(prefix_.size() + text.size() + kSuffix.size() + 16);
  bytes += prefix_;
  // The quotes come from appendJSON, which is why prefix_ ends at the colon.
  appendJSON(bytes, JSON(std::string(text)));
  bytes += kSuffix;
  return bytes;
}

std::string roleEvent(const ReplyIdentity& reply) {
  return eventBytes(chunkJSON(reply, JSON{{"role", "assistant"}}, std::nullopt));
}

std::string contentEvent(const ReplyIdentity& reply, std::string_view text) {
  return eventBytes(chunkJSON(reply, JSON{{"content", std::string(text)}}, std::nullopt));
}

std::string toolCallsEvent(const ReplyIdentity& reply, const std::vector<CapturedToolCall>& calls) {
  JSON array = JSON::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    JSON element = toolCallJSON(calls[i]);
    // Numbers the calls of this event from 0, so two calls get 0 and 1.
    element["index"] = i;
    array.push_back(std::move(element));
  }
  return eventBytes(chunkJSON(reply, JSON{{"tool_calls", std::move(array)}}, std::nullopt));
}

std::string finishEvent(const ReplyIdentity& reply, std::string_view finishReason) {
  return eventBytes(chunkJSON(reply, JSON::object(), finishReason));
}

std::string errorEvent(const APIError& error) { return eventBytes(JSON{{"error", errorObject(error)}}); }

}  // namespace mirelo
