#pragma once
// Generation schemas: the tree of DynamicGenerationSchema nodes that constrains
// a structured reply or describes a tool's arguments, and the GenerationSchema
// that gathers a root node and its named dependencies and validates them.
//
// Values are immutable and cheap to copy (nodes are shared); safe to read from
// any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace model {

class DynamicGenerationSchema {
 public:
  enum class ValueType { string, integer, double_, boolean };
  struct Property;

  struct Reference {
    std::string name;
  };
  struct StringChoice {
    std::string name;
    std::optional<std::string> description;
    std::vector<std::string> choices;
  };
  struct SchemaChoice {
    std::string name;
    std::optional<std::string> description;
    std::vector<DynamicGenerationSchema> choices;
  };
  struct Plain {
    ValueType type;
  };
  struct Array {
    std::shared_ptr<const DynamicGenerationSchema> item;
    std::optional<std::int64_t> minimumElements;
    std::optional<std::int64_t> maximumElements;
  };
  struct Object {
    std::string name;
    std::optional<std::string> description;
    std::vector<Property> properties;
  };
  using Node = std::variant<Reference, StringChoice, SchemaChoice, Plain, Array, Object>;

  // The constructors of the platform, one per kind of node.
  static DynamicGenerationSchema referenceTo(std::string name);
  static DynamicGenerationSchema anyOf(std::string name, std::optional<std::string> description,
                                       std::vector<std::string> choices);
  static DynamicGenerationSchema anyOf(std::string name, std::optional<std::string> description,
                                       std::vector<DynamicGenerationSchema> choices);
  // A plain value; the guide list is always empty.
  static DynamicGenerationSchema type(ValueType type);
  static DynamicGenerationSchema arrayOf(DynamicGenerationSchema item,
                                         std::optional<std::int64_t> minimumElements,
                                         std::optional<std::int64_t> maximumElements);
  static DynamicGenerationSchema object(std::string name, std::optional<std::string> description,
                                        std::vector<Property> properties);

  const Node& node() const { return *node_; }
  // The schema name of objects and choices; empty for the other kinds.
  const std::string& name() const;

  // A compact JSON picture of the node (shape in the model layer's README),
  // stable across runs: what the transcript rendering and the tests compare.
  nlohmann::ordered_json toJSON() const;

 private:
  explicit DynamicGenerationSchema(Node node);
  std::shared_ptr<const Node> node_;
};

struct DynamicGenerationSchema::Property {
  std::string name;
  std::optional<std::string> description;
  DynamicGenerationSchema schema;
  bool isOptional = false;
};

// Why the platform refused an assembled schema.
struct GenerationSchemaError {
  enum class Kind { duplicateProperty, duplicateType, emptyTypeChoices, undefinedReferences };
  Kind kind;
  std::string description;  // names the kind and the names involved
};

class GenerationSchema {
 public:
  // Validates the tree: property names unique per object, names of objects,
  // choices and dependencies unique overall, no choice without alternatives,
  // every reference naming a dependency.
  static common::Result<GenerationSchema, GenerationSchemaError> make(DynamicGenerationSchema root,
                                                              std::vector<DynamicGenerationSchema> dependencies);

  const DynamicGenerationSchema& root() const { return root_; }
  const std::vector<DynamicGenerationSchema>& dependencies() const { return dependencies_; }
  // The dependency a reference names; null when there is none (make() rules that out).
  const DynamicGenerationSchema* dependency(const std::string& name) const;

  // {"root": node, "dependencies": [node, ...]} with the node pictures of toJSON.
  nlohmann::ordered_json toJSON() const;

 private:
  GenerationSchema(DynamicGenerationSchema root, std::vector<DynamicGenerationSchema> dependencies);
  DynamicGenerationSchema root_;
  std::vector<DynamicGenerationSchema> dependencies_;
  // Name to position in dependencies_: content is checked and made by
  // following references, one look-up each.
  std::shared_ptr<const std::map<std::string, std::size_t>> dependencyIndex_;
};

}  // namespace model
