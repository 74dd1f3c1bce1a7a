/*
 * Translates a chat request into a session with its transcript and a separate prompt. makeSession
 * converts the tools first, then splits off a final user message as the prompt, and turns the
 * remaining messages into entries in their order, except that system and developer texts are
 * gathered into one instructions entry at the front. While it walks the messages, a map from call
 * id to tool name is filled by toolCallsEntry and read for later tool outputs. The first problem
 * found ends the work with a failure, and no partial session is returned.
 */
#include "session_builder.hpp"

#include <map>
#include <optional>
#include <vector>

#include "ids.hpp"
#include "json_reader.hpp"
#include "json_schema_converter.hpp"
#include "model_failure.hpp"

namespace mirelo {
namespace {

using model::Transcript;

// The fallback stands in for a missing member or one that isn't a string; an empty string is
// returned as it is.
std::string stringMember(const JSON& object, const char* key, std::string fallback = {}) {
  const JSON* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

std::vector<Transcript::TextSegment> oneSegment(std::string text) {
  return {Transcript::TextSegment{newUUIDUpper(), std::move(text)}};
}

Result<std::shared_ptr<model::Tool>> makeTool(const JSON& tool, const std::shared_ptr<ToolCallCollector>& collector) {
  const JSON* function = member(tool, "function");
  const JSON* name = function != nullptr && function->is_object() ? member(*function, "name") : nullptr;
  if (name == nullptr || !name->is_string()) return invalidRequest("Every tool needs function.name.");
  const std::string toolName = name->get<std::string>();

  const JSON* parameters = member(*function, "parameters");
  // A tool without an object here gets a schema with no properties, so it is converted like the
  // others, as a tool that takes no arguments.
  const JSON schema = parameters != nullptr && parameters->is_object()
                          ? *parameters
                          : JSON{{"type", "object"}, {"properties", JSON::object()}};
  auto converted = JSONSchemaConverter::convert(schema, toolName + "_args");
  if (!converted) {
    if (const auto* unsupported = std::get_if<UnsupportedSchemaError>(&converted.error()))
      return invalidRequest("Tool \"" + toolName + "\" can't be used with Apple's on-device model: " +
                            unsupported->description);
    return toFailure(model::ModelError(std::get<model::GenerationSchemaError>(converted.error())));
  }
  return std::shared_ptr<model::Tool>(std::make_shared<InterceptingTool>(
      toolName, stringMember(*function, "description"), std::move(*converted), collector));
}

// The assistant's earlier calls, named so that later tool outputs can say
// which tool they answer.
Result<Transcript::ToolCalls> toolCallsEntry(const JSON& calls, std::map<std::string, std::string>& namesById) {
  Transcript::ToolCalls entry{newUUIDUpper(), {}};
  for (const JSON& call : calls) {
    std::string id = stringMember(call, "id", newUUIDUpper());
    const JSON* function = member(call, "function");
    // Named and not a temporary, so that fn can refer to it for the rest of the iteration.
    const JSON empty = JSON::object();
    const JSON& fn = function != nullptr && function->is_object() ? *function : empty;
    std::string toolName = stringMember(fn, "name");
    // Has to come before id and toolName are moved into the entry; a repeated id keeps the name of
    // its latest call.
    namesById[id] = toolName;
    std::string argumentsText = stringMember(fn, "arguments", "{}");
    // stringMember's fallback doesn't cover arguments sent as an empty string, which would not
    // parse as JSON.
    if (argumentsText.empty()) argumentsText = "{}";
    auto arguments = model::GeneratedContent::fromJSON(argumentsText);
    // The client's own text from an earlier turn: its mistake, not the model's.
    if (!arguments) {
      std::string problem = jsonSyntaxProblem(argumentsText);
      if (problem.empty()) problem = model::localizedDescription(arguments.error());
      return invalidRequest("The arguments of the earlier call of tool \"" + toolName + "\" are not valid JSON: " +
                            problem + ".");
    }
    entry.calls.push_back(Transcript::ToolCall{std::move(id), std::move(toolName), std::move(*arguments)});
  }
  return entry;
}

// One element that isn't an object makes the whole array count as absent: for [{...}, 1]
// makeSession adds no calls at all and reports no error.
bool isNonEmptyArrayOfObjects(const JSON* value) {
  if (value == nullptr || !value->is_array() || value->empty()) return false;
  for (const JSON& element : *value)
    if (!element.is_object()) return false;
  return true;
}

}  // namespace

Result<PreparedSession> makeSession(const ChatRequest& request, std::shared_ptr<ToolCallCollector> collector,
                                    std::shared_ptr<const model::SystemLanguageModel> model) {
  // Tools come first: a bad tool is reported even when the messages are bad too.
  std::vector<std::shared_ptr<model::Tool>> tools;
  for (const JSON& tool : request.tools) {
    auto made = makeTool(tool, collector);
    if (!made) return std::move(made).error();
    tools.push_back(std::move(*made));
  }

  std::string prompt;
  std::size_t historyEnd = request.messages.size();
  // back() needs at least one message, so the caller must not pass an empty list.
  const JSON& last = request.messages.back();
  // For system, user, assistant, user the fourth message becomes the prompt and historyEnd drops
  // from 4 to 3. When a list of four ends with a tool message, historyEnd stays 4 and the prompt
  // stays empty.
  if (stringMember(last, "role") == "user") {
    auto text = textContent(member(last, "content"));
    if (!text) return std::move(text).error();
    prompt = std::move(*text);
    --historyEnd;
  }

  std::map<std::string, std::string> namesById;
  std::vector<std::string> instructionTexts;
  std::vector<Transcript::Entry> history;
  for (std::size_t i = 0; i < historyEnd; ++i) {
    const JSON& message = request.messages[i];
    const std::string role = stringMember(message, "role");
    if (role != "system" && role != "developer" && role != "user" && role != "assistant" && role != "tool")
      return invalidRequest("Unsupported message role \"" + role + "\".");
    auto text = textContent(member(message, "content"));
    if (!text) return std::move(text).error();

    if (role == "system" || role == "developer") {
      instructionTexts.push_back(std::move(*text));
    } else if (role == "user") {
      history.emplace_back(Transcript::Prompt{newUUIDUpper(), oneSegment(std::move(*text)), {}, std::nullopt});
    } else if (role == "assistant") {
      if (!text->empty()) history.emplace_back(Transcript::Response{newUUIDUpper(), {}, oneSegment(std::move(*text))});
      if (const JSON* calls = member(message, "tool_calls"); isNonEmptyArrayOfObjects(calls)) {
        auto entry = toolCallsEntry(*calls, namesById);
        if (!entry) return std::move(entry).error();
        history.emplace_back(std::move(*entry));
      }
    } else {
      std::string callId = stringMember(message, "tool_call_id");
      const auto named = namesById.find(callId);
      // Only calls in earlier messages are known at this point. An output whose id matches none of
      // them is kept, with an empty tool name.
      std::string toolName = named == namesById.end() ? std::string() : named->second;
      history.emplace_back(Transcript::ToolOutput{std::move(callId), std::move(toolName), oneSegment(std::move(*text))});
    }
  }

  Transcript::Instructions instructions{newUUIDUpper(), {}, {}};
  if (!instructionTexts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < instructionTexts.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += instructionTexts[i];
    }
    instructions.segments = oneSegment(std::move(joined));
  }
  // Must run before tools is moved into the session below.
  for (const auto& tool : tools) instructions.toolDefinitions.emplace_back(*tool);

  Transcript transcript;
  transcript.entries.reserve(history.size() + 1);
  // The instructions entry is added even without texts or tools, hence the + 1 above.
  transcript.entries.emplace_back(std::move(instructions));
  for (auto& entry : history) transcript.entries.push_back(std::move(entry));

  return PreparedSession{model::LanguageModelSession(std::move(model), std::move(tools), std::move(transcript)),
                         std::move(prompt)};
}

}  // namespace mirelo
