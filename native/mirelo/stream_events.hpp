#pragma once
// The bytes of a streamed reply: the response head, chunk events, the
// in-band error event and the end marker. Every event is "data: " + one
// compact JSON object + LF LF; the JSON writer escapes line breaks, so an
// event's data line never breaks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.hpp"
#include "json.hpp"
#include "tool_calls.hpp"

namespace mirelo {

inline constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";
inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

// Shared by every chunk of one reply.
struct ReplyIdentity {
  std::string id;
  std::int64_t created = 0;
};

// {"id", "object": "chat.completion.chunk", "created", "model", "choices": [...]}
JSON chunkJSON(const ReplyIdentity& reply, JSON delta, std::optional<std::string_view> finishReason);

std::string eventBytes(const JSON& object);

// contentEvent for the many deltas of one reply: the constant part of the
// chunk is written once, and each event only escapes its text.
class ContentEvents {
 public:
  explicit ContentEvents(const ReplyIdentity& reply);
  std::string event(std::string_view text) const;

 private:
  std::string prefix_;
};

std::string roleEvent(const ReplyIdentity& reply);
std::string contentEvent(const ReplyIdentity& reply, std::string_view text);
std::string toolCallsEvent(const ReplyIdentity& reply, const std::vector<CapturedToolCall>& calls);
std::string finishEvent(const ReplyIdentity& reply, std::string_view finishReason);
std::string errorEvent(const APIError& error);

}  // namespace mirelo
