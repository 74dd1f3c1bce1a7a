// A chat-completions body as the route decodes it: bytes through the JSON
// reader, the object check, the ChatRequest initialiser, textContent of every
// message's content, then the session builder over the accepted request
// (roles, earlier tool calls and their argument texts, every tool's
// parameter schema). Beyond "no crash": every refusal is one of the
// documented APIErrors, in the order of the checks; an accepted request keeps
// what the body says about messages, stream, tools and the token limit; a
// session refusal is a documented APIError, a tool-schema error that names
// the tool and starts its path at the tool's or a definition's name, or the
// platform's own refusal, passed on as a described error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chat_request.hpp"
#include "check.hpp"
#include "json_reader.hpp"
#include "session_builder.hpp"
#include "model/builtin_model.hpp"

namespace {

using mirelo::APIError;
using mirelo::JSON;

const JSON* member(const JSON& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool isInvalidRequest(const APIError& error, std::string_view message) {
  return error.status == 400 && error.type == "invalid_request_error" && error.message == message;
}

bool messagesUsable(const JSON& body) {
  const JSON* messages = member(body, "messages");
  if (messages == nullptr || !messages->is_array() || messages->empty()) return false;
  for (const JSON& message : *messages)
    if (!message.is_object()) return false;
  return true;
}

bool modelRefused(const JSON& body) {
  const JSON* model = member(body, "model");
  return model != nullptr && model->is_string() && *model != JSON("apple-on-device");
}

// The checks run in order: a later error means the earlier checks passed.
void requireInitialiserError(const APIError& error, const JSON& body) {
  if (isInvalidRequest(error, "\"messages\" must be a non-empty array.")) {
    FUZZ_REQUIRE(!messagesUsable(body));
    return;
  }
  FUZZ_REQUIRE(messagesUsable(body));
  if (error.status == 404) {
    const JSON* model = member(body, "model");
    FUZZ_REQUIRE(model != nullptr && model->is_string());
    FUZZ_REQUIRE(error.type == "not_found_error");
    FUZZ_REQUIRE(error.message == "Unknown model \"" + model->get<std::string>() +
                                      "\". This server only serves \"apple-on-device\".");
    return;
  }
  FUZZ_REQUIRE(!modelRefused(body));
  FUZZ_REQUIRE(isInvalidRequest(error, "response_format.json_schema.schema is missing.") ||
               isInvalidRequest(error, "response_format json_object is not supported; use json_schema."));
}

void requireAccepted(const mirelo::ChatRequest& request, const JSON& body) {
  const JSON* messages = member(body, "messages");
  FUZZ_REQUIRE(messagesUsable(body) && !modelRefused(body));
  FUZZ_REQUIRE(request.messages.size() == messages->size());
  for (const JSON& message : request.messages) FUZZ_REQUIRE(message.is_object());
  for (const JSON& tool : request.tools) FUZZ_REQUIRE(tool.is_object());

  const JSON* stream = member(body, "stream");
  FUZZ_REQUIRE(request.stream == (stream != nullptr && *stream == JSON(true)));

  const JSON* toolChoice = member(body, "tool_choice");
  if (toolChoice != nullptr && *toolChoice == JSON("none")) FUZZ_REQUIRE(request.tools.empty());
  if (!request.tools.empty()) FUZZ_REQUIRE(request.tools.size() == member(body, "tools")->size());

  if (request.maxTokens) {
    const JSON* limit = member(body, "max_completion_tokens");
    if (limit == nullptr) limit = member(body, "max_tokens");
    FUZZ_REQUIRE(limit != nullptr && limit->is_number() &&
                 limit->get<double>() == static_cast<double>(*request.maxTokens));
  }
  if (request.responseSchema) FUZZ_REQUIRE(request.responseSchema->is_object());
}

void requireContent(const JSON& message) {
  const JSON* content = member(message, "content");
  auto text = mirelo::textContent(content);
  if (!text) {
    const APIError* error = text.error().as<APIError>();
    FUZZ_REQUIRE(error != nullptr);
    FUZZ_REQUIRE(isInvalidRequest(*error, "Unsupported message content.") ||
                 isInvalidRequest(*error,
                                  "Apple's on-device model helper only accepts text. Remove attachments or "
                                  "pick another model."));
    return;
  }
  if (content == nullptr || content->is_null()) FUZZ_REQUIRE(text->empty());
  if (content != nullptr && content->is_string()) FUZZ_REQUIRE(*text == content->get<std::string>());
}

const std::string* stringAt(const JSON& object, const char* key) {
  const JSON* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool startsWithAny(std::string_view text, const std::string& start, const JSON& schema) {
  const auto startsAt = [&text](const std::string& name) {
    return text.size() > name.size() && text.compare(0, name.size(), name) == 0 &&
           std::string_view(":.[").find(text[name.size()]) != std::string_view::npos;
  };
  if (startsAt(start)) return true;
  for (const char* key : {"definitions", "$defs"}) {
    const JSON* definitions = member(schema, key);
    if (definitions == nullptr || !definitions->is_object()) continue;
    for (const auto& [name, _] : definitions->items())
      if (startsAt(name)) return true;
  }
  return false;
}

// A tool's schema error: "Tool "<name>" can't be used ...: <name>_args..." for
// one of the request's tools.
bool isToolSchemaError(const std::string& message, const mirelo::ChatRequest& request) {
  for (const JSON& tool : request.tools) {
    const JSON* function = member(tool, "function");
    if (function == nullptr || !function->is_object()) continue;
    const std::string* name = stringAt(*function, "name");
    if (name == nullptr) continue;
    const std::string lead = "Tool \"" + *name + "\" can't be used with Apple's on-device model: ";
    if (!message.starts_with(lead)) continue;
    const JSON* parameters = member(*function, "parameters");
    const JSON schema = parameters != nullptr && parameters->is_object() ? *parameters : JSON::object();
    if (startsWithAny(std::string_view(message).substr(lead.size()), *name + "_args", schema)) return true;
  }
  return false;
}

void requireSession(const mirelo::ChatRequest& request) {
  static const std::shared_ptr<const model::SystemLanguageModel> model = model::makeBuiltinModel({});
  auto session = mirelo::makeSession(request, std::make_shared<mirelo::ToolCallCollector>(), model);
  if (session) return;
  if (const APIError* error = session.error().as<APIError>()) {
    FUZZ_REQUIRE(error->status == 400 && error->type == "invalid_request_error");
    const std::string& m = error->message;
    FUZZ_REQUIRE(m == "Unsupported message content." ||
                 m == "Apple's on-device model helper only accepts text. Remove attachments or pick another model." ||
                 m == "Every tool needs function.name." ||
                 (m.starts_with("Unsupported message role \"") && m.ends_with("\".")) ||
                 (m.starts_with("The arguments of the earlier call of tool \"") && m.find("are not valid JSON: ") != std::string::npos) ||
                 isToolSchemaError(m, request));
    return;
  }
  // The platform's refusal of an argument text or an assembled schema.
  const auto* other = session.error().as<mirelo::OtherError>();
  FUZZ_REQUIRE(other != nullptr && !other->description.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = mirelo::readJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json || !json->is_object()) return 0;  // the route answers these itself

  auto request = mirelo::ChatRequest::fromJSON(*json);
  if (!request) {
    const APIError* error = request.error().as<APIError>();
    FUZZ_REQUIRE(error != nullptr);
    requireInitialiserError(*error, *json);
    return 0;
  }
  requireAccepted(*request, *json);
  for (const JSON& message : request->messages) requireContent(message);
  requireSession(*request);
  return 0;
}
