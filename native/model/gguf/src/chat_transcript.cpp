/*
 * Translates a generation request into the conversation a chat format renders, and a generation
 * schema into JSON Schema. chatTranscript() walks the transcript entries in order, turning
 * prompts, responses, tool calls and tool outputs into messages while it gathers instructions and
 * tool definitions on the side. The system message goes to the front once the walk is over, and
 * the live prompt goes last. toJSONSchema() serves both the tools' parameters and the reply schema
 * placed in the system text.
 */
#include "chat_transcript.hpp"

namespace model::gguf {
namespace {

using Json = nlohmann::ordered_json;
using D = DynamicGenerationSchema;

// Recurses through array items, properties and alternatives, but writes a reference as a bare
// "$ref" without following it, so a schema that refers to itself still ends.
Json nodeSchema(const D& schema) {
  return std::visit(
      [](const auto& n) -> Json {
        using T = std::decay_t<decltype(n)>;
        Json out = Json::object();
        if constexpr (std::is_same_v<T, D::Reference>) {
          out["$ref"] = "#/$defs/" + n.name;
        } else if constexpr (std::is_same_v<T, D::StringChoice>) {
          if (n.description) out["description"] = *n.description;
          out["type"] = "string";
          out["enum"] = n.choices;
        } else if constexpr (std::is_same_v<T, D::SchemaChoice>) {
          if (n.description) out["description"] = *n.description;
          Json alternatives = Json::array();
          for (const auto& c : n.choices) alternatives.push_back(nodeSchema(c));
          out["anyOf"] = std::move(alternatives);
        } else if constexpr (std::is_same_v<T, D::Plain>) {
          // Indexed by the enum's numeric value, so the names must stand in the order in which the
          // value types are declared.
          static constexpr const char* kNames[] = {"string", "integer", "number", "boolean"};
          out["type"] = kNames[static_cast<int>(n.type)];
        } else if constexpr (std::is_same_v<T, D::Array>) {
          out["type"] = "array";
          out["items"] = nodeSchema(*n.item);
          if (n.minimumElements) out["minItems"] = *n.minimumElements;
          if (n.maximumElements) out["maxItems"] = *n.maximumElements;
        } else {
          if (n.description) out["description"] = *n.description;
          out["type"] = "object";
          Json properties = Json::object();
          Json required = Json::array();
          for (const auto& p : n.properties) {
            Json property = nodeSchema(p.schema);
            // Set after the property's own schema is made, so a description on the property
            // replaces one that the nested schema carries.
            if (p.description) property["description"] = *p.description;
            properties[p.name] = std::move(property);
            if (!p.isOptional) required.push_back(p.name);
          }
          out["properties"] = std::move(properties);
          if (!required.empty()) out["required"] = std::move(required);
        }
        return out;
      },
      schema.node());
}

std::string joined(const std::vector<Transcript::TextSegment>& segments) {
  std::string text;
  for (const auto& s : segments) text += s.content;
  return text;
}

}  // namespace

Json toJSONSchema(const GenerationSchema& schema) {
  Json out = nodeSchema(schema.root());
  if (!schema.dependencies().empty()) {
    Json defs = Json::object();
    for (const auto& d : schema.dependencies()) defs[d.name()] = nodeSchema(d);
    out["$defs"] = std::move(defs);
  }
  return out;
}

engine::chat::Transcript chatTranscript(const GenerationRequest& request) {
  using engine::chat::Message;
  using engine::chat::Role;
  engine::chat::Transcript out;
  std::string system;
  bool hasSystem = false;
  for (const auto& entry : request.transcript.entries) {
    if (const auto* e = std::get_if<Transcript::Instructions>(&entry)) {
      if (!e->segments.empty()) {
        // Several instruction entries become one system text, parted by a blank line; an entry
        // without segments adds no separator.
        if (hasSystem) system += "\n\n";
        system += joined(e->segments);
        hasSystem = true;
      }
      for (const auto& d : e->toolDefinitions) {
        out.tools.push_back({d.name, d.description, toJSONSchema(d.parameters).dump()});
      }
    } else if (const auto* p = std::get_if<Transcript::Prompt>(&entry)) {
      out.messages.push_back({Role::User, joined(p->segments), {}, {}, {}});
    } else if (const auto* r = std::get_if<Transcript::Response>(&entry)) {
      out.messages.push_back({Role::Assistant, joined(r->segments), {}, {}, {}});
    } else if (const auto* tc = std::get_if<Transcript::ToolCalls>(&entry)) {
      // The text before the calls and the calls are one assistant turn.
      if (out.messages.empty() || out.messages.back().role != Role::Assistant || !out.messages.back().toolCalls.empty())
        out.messages.push_back({Role::Assistant, {}, {}, {}, {}});
      // The back is now an assistant message without calls, so a second run of calls in a row
      // opens a turn of its own.
      for (const auto& c : tc->calls) out.messages.back().toolCalls.push_back({c.id, c.toolName, c.arguments.jsonString()});
    } else if (const auto* to = std::get_if<Transcript::ToolOutput>(&entry)) {
      out.messages.push_back({Role::Tool, joined(to->segments), {}, to->toolName, to->id});
    }
  }
  if (request.schema != nullptr && request.includeSchemaInPrompt) {
    if (hasSystem) system += "\n\n";
    system += "Reply with only a JSON value, without spaces or line breaks between its parts, that fits this JSON "
              "Schema:\n" + toJSONSchema(*request.schema).dump();
    hasSystem = true;
  }
  if (hasSystem) out.messages.insert(out.messages.begin(), Message{Role::System, std::move(system), {}, {}, {}});
  // An empty prompt adds no message after, say, a tool output, which leaves the model to answer
  // that output. Where there is nothing but a system message, or nothing at all, a user message is
  // added even if empty, so the conversation has a turn to answer.
  if (!request.prompt.empty() || out.messages.empty() || out.messages.back().role == Role::System) {
    out.messages.push_back({Role::User, request.prompt, {}, {}, {}});
  }
  return out;
}

}  // namespace model::gguf
