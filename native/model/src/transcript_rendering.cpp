/*
 * Turns a generation request into one JSON object. A visitor walks the transcript entries in order
 * and appends to three arrays, which are then moved into the result beside the prompt and the
 * options. The JSON type keeps keys in insertion order, so the order in which they are written
 * here is the order in the output text.
 */
#include "transcript_rendering.hpp"

namespace model {
namespace {

using Json = nlohmann::ordered_json;

Json texts(const std::vector<Transcript::TextSegment>& segments) {
  Json out = Json::array();
  for (const auto& s : segments) out.push_back(s.content);
  return out;
}

// An unset option is written as null, so its key is present either way.
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json options(const GenerationOptions& o) {
  return Json{{"temperature", orNull(o.temperature)}, {"maximumResponseTokens", orNull(o.maximumResponseTokens)}};
}

// Holds references, so its const call operators can still append to the caller's arrays, which
// must outlive it.
struct History {
  Json& instructions;
  Json& tools;
  Json& history;

  void operator()(const Transcript::Instructions& e) const {
    // Instructions from several entries end up in one flat list, outside the history.
    for (const auto& s : e.segments) instructions.push_back(s.content);
    for (const auto& d : e.toolDefinitions) {
      tools.push_back(Json{{"name", d.name}, {"description", d.description}, {"parameters", d.parameters.toJSON()}});
    }
  }
  void operator()(const Transcript::Prompt& e) const {
    history.push_back(Json{{"kind", "prompt"}, {"texts", texts(e.segments)}});
  }
  void operator()(const Transcript::Response& e) const {
    history.push_back(Json{{"kind", "response"}, {"texts", texts(e.segments)}});
  }
  void operator()(const Transcript::ToolCalls& e) const {
    Json calls = Json::array();
    for (const auto& c : e.calls) {
      calls.push_back(Json{{"id", c.id}, {"name", c.toolName}, {"arguments", c.arguments.value()}});
    }
    history.push_back(Json{{"kind", "toolCalls"}, {"calls", std::move(calls)}});
  }
  void operator()(const Transcript::ToolOutput& e) const {
    history.push_back(Json{{"kind", "toolOutput"}, {"id", e.id}, {"name", e.toolName}, {"texts", texts(e.segments)}});
  }
};

}  // namespace

Json renderTranscript(const GenerationRequest& request) {
  Json instructions = Json::array();
  Json tools = Json::array();
  Json history = Json::array();
  const History add{instructions, tools, history};
  for (const auto& entry : request.transcript.entries) std::visit(add, entry);

  Json out{{"instructions", std::move(instructions)},
           {"tools", std::move(tools)},
           {"history", std::move(history)},
           {"prompt", request.prompt},
           {"options", options(request.options)}};
  // The key exists only when the request has a schema, and then comes last.
  if (request.schema != nullptr) out["schema"] = request.schema->toJSON();
  return out;
}

}  // namespace model
