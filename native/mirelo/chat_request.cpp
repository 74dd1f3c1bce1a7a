/*
 * Turns a decoded chat body into a ChatRequest and flattens one message's content into plain text.
 * fromJSON goes key by key and returns at the first value it must refuse; several optional values
 * of the wrong type simply count as not given. It checks only that messages are objects: what
 * their content holds is judged later, when textContent is called for a message.
 */
#include "chat_request.hpp"

#include <cmath>
#include <limits>

#include "model_identifier.hpp"

namespace mirelo {
namespace {

// An empty array passes. That is why fromJSON tests messages for emptiness itself, and why a
// content of [] becomes empty text.
bool isArrayOfObjects(const JSON& value) {
  if (!value.is_array()) return false;
  for (const JSON& element : value)
    if (!element.is_object()) return false;
  return true;
}

// A number that is exactly an integer in range (100 and 100.0, not 100.5).
std::optional<std::int64_t> exactInteger(const JSON& value) {
  // is_number_integer() is also true for unsigned numbers, so those are kept out here and
  // range-checked below; a value above the int64 maximum would otherwise change when converted.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is the first double past the int64 range.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

Result<ChatRequest> ChatRequest::fromJSON(const JSON& json) {
  ChatRequest request;

  const JSON* messages = member(json, "messages");
  if (messages == nullptr || !isArrayOfObjects(*messages) || messages->empty())
    return invalidRequest("\"messages\" must be a non-empty array.");
  request.messages.assign(messages->begin(), messages->end());

  // Only a string naming another model is refused; a missing or non-string model is served as if
  // it had named this one.
  if (const JSON* model = member(json, "model"); model != nullptr && model->is_string()) {
    const auto& name = model->get_ref<const std::string&>();
    if (name != kModelIdentifier)
      return APIError{404,
                      "Unknown model \"" + name + "\". This server only serves \"" +
                          std::string(kModelIdentifier) + "\".",
                      "not_found_error"};
  }

  const JSON* toolChoice = member(json, "tool_choice");
  // Just the string "none" switches the tools off. Other strings and the object form leave them
  // on.
  const bool toolsOff = toolChoice != nullptr && toolChoice->is_string() && *toolChoice == "none";
  if (const JSON* tools = member(json, "tools"); !toolsOff && tools != nullptr && isArrayOfObjects(*tools))
    request.tools.assign(tools->begin(), tools->end());

  if (const JSON* stream = member(json, "stream")) request.stream = stream->is_boolean() && stream->get<bool>();

  if (const JSON* temperature = member(json, "temperature"); temperature != nullptr && temperature->is_number())
    request.temperature = temperature->get<double>();

  // A present max_completion_tokens decides, even when it is unusable.
  const JSON* limit = member(json, "max_completion_tokens");
  // The fallback depends on the key being absent, not on its value: with max_completion_tokens
  // "50" (a string) and max_tokens 100, exactInteger yields nothing and the request has no limit.
  if (limit == nullptr) limit = member(json, "max_tokens");
  if (limit != nullptr) request.maxTokens = exactInteger(*limit);

  const JSON* format = member(json, "response_format");
  if (format != nullptr && format->is_object()) {
    const JSON* type = member(*format, "type");
    // A format without a string type, or with a type not named below, leaves responseSchema unset,
    // so the reply is plain text.
    if (type != nullptr && type->is_string()) {
      if (*type == "json_schema") {
        const JSON* jsonSchema = member(*format, "json_schema");
        const JSON* schema = jsonSchema != nullptr && jsonSchema->is_object() ? member(*jsonSchema, "schema") : nullptr;
        if (schema == nullptr || !schema->is_object())
          return invalidRequest("response_format.json_schema.schema is missing.");
        request.responseSchema = *schema;
      } else if (*type == "json_object") {
        return invalidRequest("response_format json_object is not supported; use json_schema.");
      }
    }
  }
  return request;
}

Result<std::string> textContent(const JSON* content) {
  if (content == nullptr || content->is_null()) return std::string();
  if (content->is_string()) return content->get<std::string>();
  if (!isArrayOfObjects(*content)) return invalidRequest("Unsupported message content.");

  std::string text;
  // Tracked apart from text, because a first part may be empty: the parts "" and "a" must give
  // "\na", which a test for empty text would turn into "a".
  bool first = true;
  for (const JSON& part : *content) {
    const JSON* type = member(part, "type");
    const JSON* partText = member(part, "text");
    // One part that is not text refuses the whole message, so the model is not given a prompt with
    // a piece silently missing.
    if (type == nullptr || *type != "text" || partText == nullptr || !partText->is_string())
      return invalidRequest(
          "Apple's on-device model helper only accepts text. Remove attachments or pick another model.");
    if (!first) text += '\n';
    text += partText->get_ref<const std::string&>();
    first = false;
  }
  return text;
}

}  // namespace mirelo
