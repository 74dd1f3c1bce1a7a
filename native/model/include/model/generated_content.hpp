#pragma once
// Generated content: a structured value as the model produces it (a JSON tree
// with member order kept). Immutable once made; safe to share between threads.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace model {

// JSON text that could not be read as generated content.
struct GeneratedContentError {
  std::string description;
};

// Why JSON text could not be read into a tree.
struct JSONTextError {
  bool tooDeep = false;     // nested deeper than allowed
  std::string description;  // the parser's account of a syntax error; empty when too deep
};

// Reads one JSON value of any kind with member order kept (a repeated key
// keeps its first place and takes the last value), refusing nesting deeper
// than maxDepth. Time linear in the text, however many keys an object has.
// Every reader of outside JSON goes through this. Thread-safe.
common::Result<nlohmann::ordered_json, JSONTextError> readOrderedJSON(std::string_view text, int maxDepth);

class GeneratedContent {
 public:
  GeneratedContent() = default;  // the empty object
  explicit GeneratedContent(nlohmann::ordered_json value) : value_(std::move(value)) {}

  // Fails on text that is not one valid JSON value.
  static common::Result<GeneratedContent, GeneratedContentError> fromJSON(std::string_view text);

  const nlohmann::ordered_json& value() const { return value_; }

  // The platform's rendering: compact JSON, members in generation order. The
  // server passes this text on as it stands.
  std::string jsonString() const;

 private:
  nlohmann::ordered_json value_ = nlohmann::ordered_json::object();
};

}  // namespace model
