#pragma once
// The validated form of a chat-completions body. Messages, tools and the
// response schema stay decoded JSON: their meaning belongs to the session
// builder and the schema converter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_error.hpp"
#include "failure.hpp"
#include "json.hpp"

namespace mirelo {

struct ChatRequest {
  std::vector<JSON> messages;  // objects; never empty
  std::vector<JSON> tools;     // objects
  bool stream = false;
  std::optional<double> temperature;
  std::optional<std::int64_t> maxTokens;
  std::optional<JSON> responseSchema;  // an object

  // Reads the keys a chat request uses from a decoded body object; every
  // other key is ignored.
  static Result<ChatRequest> fromJSON(const JSON& json);
};

// The plain text of one message's "content" (nullptr when the key is absent).
Result<std::string> textContent(const JSON* content);

}  // namespace mirelo
