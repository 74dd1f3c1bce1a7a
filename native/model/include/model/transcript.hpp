/*
 * Holds a conversation as an ordered list of variant entries, so list position gives the order and
 * a reader visits each entry by its kind. Text sits in segments with ids of their own. The types
 * are plain values that check nothing: whoever appends entries must keep ids and order consistent.
 */
#pragma once
// The history a session continues: instructions (with tool definitions),
// prompts, responses, tool calls and tool outputs, in order.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/generated_content.hpp"
#include "model/generation_options.hpp"
#include "model/generation_schema.hpp"
#include "model/tool.hpp"

namespace model {

struct Transcript {
  struct TextSegment {
    std::string id;
    std::string content;
  };

  struct ToolDefinition {
    ToolDefinition(std::string toolName, std::string toolDescription, GenerationSchema toolParameters)
        : name(std::move(toolName)), description(std::move(toolDescription)), parameters(std::move(toolParameters)) {}
    // Copies the name, description and parameters out of the tool, so the definition keeps no
    // pointer to it and may outlive it.
    explicit ToolDefinition(const Tool& tool)
        : ToolDefinition(tool.name(), tool.description(), tool.parameters()) {}
    std::string name;
    std::string description;
    GenerationSchema parameters;
  };

  struct Instructions {
    std::string id;
    std::vector<TextSegment> segments;
    std::vector<ToolDefinition> toolDefinitions;
  };

  struct Prompt {
    std::string id;
    std::vector<TextSegment> segments;
    GenerationOptions options;
    std::optional<GenerationSchema> responseFormat;  // absent: plain text
  };

  struct Response {
    std::string id;
    std::vector<std::string> assetIDs;
    std::vector<TextSegment> segments;
  };

  struct ToolCall {
    std::string id;
    std::string toolName;
    GeneratedContent arguments;
  };

  // One entry can hold several calls, each with its own id beside that of the group.
  struct ToolCalls {
    std::string id;
    std::vector<ToolCall> calls;
  };

  struct ToolOutput {
    std::string id;  // the id of the call it answers
    std::string toolName;
    std::vector<TextSegment> segments;
  };

  using Entry = std::variant<Instructions, Prompt, Response, ToolCalls, ToolOutput>;

  std::vector<Entry> entries;
};

}  // namespace model
