#pragma once
// Translates a client's JSON Schema (a response format, a tool's parameters)
// into the model's generation schema. Supports objects, arrays, strings,
// integers, numbers, booleans, string enums, alternatives, nullable forms and
// local definitions through "$ref"; rejects what it cannot express with an
// UnsupportedSchemaError naming the place and the reason. Pure: concurrent
// calls share nothing.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "json.hpp"
#include "model/generation_schema.hpp"

namespace mirelo {

// Why a schema cannot be used. Its text is `description` unchanged.
struct UnsupportedSchemaError {
  std::string description;
};

using SchemaConversionError = std::variant<UnsupportedSchemaError, model::GenerationSchemaError>;

class JSONSchemaConverter {
 public:
  // Fails with an UnsupportedSchemaError, or with the model layer's own
  // refusal of the assembled tree, passed on unchanged.
  static common::Result<model::GenerationSchema, SchemaConversionError> convert(const JSON& schema,
                                                                              const std::string& schemaName);

 private:
  explicit JSONSchemaConverter(std::map<std::string, JSON> definitions) : definitions_(std::move(definitions)) {}

  common::Result<model::DynamicGenerationSchema, UnsupportedSchemaError> convertNode(const JSON& node,
                                                                                    const std::string& name,
                                                                                    const std::string& path);
  common::Result<void, UnsupportedSchemaError> convertDefinition(const std::string& name, const JSON& definition);
  common::Result<model::DynamicGenerationSchema, UnsupportedSchemaError> convertReference(const std::string& ref,
                                                                                         const std::string& path);
  common::Result<model::DynamicGenerationSchema, UnsupportedSchemaError> convertAlternatives(
      const JSON& alternatives, const std::optional<std::string>& description, const std::string& name,
      const std::string& path);
  common::Result<model::DynamicGenerationSchema, UnsupportedSchemaError> convertObject(
      const JSON& node, const std::optional<std::string>& description, const std::string& name,
      const std::string& path);

  std::map<std::string, JSON> definitions_;
  std::map<std::string, model::DynamicGenerationSchema> converted_;
  std::set<std::string> converting_;  // definitions whose conversion is under way
  std::set<std::string> referencedWhileConverting_;
  int depth_ = 0;
  std::size_t nameBytes_ = 0;  // of every name and path built so far
};

}  // namespace mirelo
