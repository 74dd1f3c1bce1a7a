/*
 * Converts a JSON Schema into the model's generation schema by walking it recursively. The static
 * convert collects the named definitions, converts the root, then converts the definitions the
 * root did not reach, and hands all of them to GenerationSchema::make. convertNode picks the
 * handling for each node and calls itself through the helpers for objects, alternatives and
 * references. The walk shares state in the converter: definitions finished, definitions in
 * progress, the current depth and the bytes of names built. The first unsupported node ends the
 * conversion with an error that starts with its path.
 */
#include "json_schema_converter.hpp"

#include <algorithm>
#include <vector>

namespace mirelo {

using model::DynamicGenerationSchema;
using DGS = model::DynamicGenerationSchema;
using NodeResult = common::Result<DGS, UnsupportedSchemaError>;

namespace {

// Nesting is bounded by the JSON reader, but chains of "$ref" are not: this
// keeps a long chain from exhausting the stack.
constexpr int kMaxNesting = 512;
// Every node's name and path repeat its parent's, so a long property name
// above many nodes would be copied once per node (a 4 MB body asked for
// gigabytes). Bounds the bytes of names and paths one conversion builds.
constexpr std::size_t kMaxNameBytes = 16 * 1024 * 1024;

common::Unexpected<UnsupportedSchemaError> unsupported(const std::string& path, const std::string& reason) {
  return common::unexpected(UnsupportedSchemaError{path + ": " + reason});
}

bool isObjectOfObjects(const JSON& v) {
  return v.is_object() && std::all_of(v.begin(), v.end(), [](const JSON& x) { return x.is_object(); });
}

// An empty array passes, since no entry fails the test; a caller that needs entries must check for
// that itself.
bool isArrayOf(const JSON& v, bool (JSON::*kind)() const noexcept) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [kind](const JSON& x) { return (x.*kind)(); });
}

// A member of another type counts as absent, so a malformed "description" is ignored rather than
// refused.
std::optional<std::string> stringMember(const JSON& node, const char* key) {
  const auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An integer-valued number that fits; anything else leaves the bound open.
std::optional<std::int64_t> countMember(const JSON& node, const char* key) {
  const auto it = node.find(key);
  if (it == node.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // A larger value would turn negative in the cast below.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double d = it->get<double>();
  // The range is checked before the cast, because casting a double that does not fit is undefined;
  // the first test catches NaN. 3.0 passes and gives 3, while 2.5 changes in the round trip and
  // leaves the bound open.
  if (d != d || d < -9.2e18 || d > 9.2e18 || static_cast<double>(static_cast<std::int64_t>(d)) != d) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

// The type text: "type" as a string, or the first non-null entry of an array
// of strings; without one, "object" when there are properties.
std::string typeText(const JSON& node) {
  const auto it = node.find("type");
  if (it != node.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (isArrayOf(*it, &JSON::is_string)) {
      for (const auto& t : *it) {
        if (t.get<std::string>() != "null") return t.get<std::string>();
      }
    }
  }
  return node.contains("properties") ? "object" : "";
}

void addDefinitions(std::map<std::string, JSON>& table, const JSON& root, const char* key) {
  const auto it = root.find(key);
  if (it == root.end() || !isObjectOfObjects(*it)) return;
  for (const auto& [name, definition] : it->items()) table.emplace(name, definition);  // first entry wins
}

}  // namespace

common::Result<model::GenerationSchema, SchemaConversionError> JSONSchemaConverter::convert(
    const JSON& schema, const std::string& schemaName) {
  // A schema that is not an object is treated as {}, which has no type and therefore converts to a
  // string.
  const JSON& root = schema.is_object() ? schema : JSON::object();
  std::map<std::string, JSON> definitions;
  // The order matters: when both tables define the same name, the entry under "definitions" is
  // kept.
  addDefinitions(definitions, root, "definitions");
  addDefinitions(definitions, root, "$defs");

  JSONSchemaConverter converter(std::move(definitions));
  auto rootNode = converter.convertNode(root, schemaName, schemaName);
  if (!rootNode) return SchemaConversionError(std::move(rootNode).error());
  // Definitions that nothing refers to are converted as well, so an unsupported one fails the
  // whole schema. Converting one may finish others on the way, which the check then skips;
  // definitions_ itself does not change during the loop.
  for (const auto& [name, definition] : converter.definitions_) {
    if (converter.converted_.count(name)) continue;
    auto converted = converter.convertDefinition(name, definition);
    if (!converted) return SchemaConversionError(std::move(converted).error());
  }

  std::vector<DGS> dependencies;
  dependencies.reserve(converter.converted_.size());
  for (auto& [name, converted] : converter.converted_) dependencies.push_back(converted);
  auto finished = model::GenerationSchema::make(std::move(*rootNode), std::move(dependencies));
  if (!finished) return SchemaConversionError(std::move(finished).error());
  return std::move(*finished);
}

NodeResult JSONSchemaConverter::convertReference(const std::string& ref, const std::string& path) {
  // Only the part after the last slash is looked up: "#/$defs/Item" finds "Item". A bare "#" has
  // no slash and is looked up as a definition named "#", not as the root.
  const auto slash = ref.rfind('/');
  const std::string target = slash == std::string::npos ? ref : ref.substr(slash + 1);
  const auto definition = definitions_.find(target);
  if (definition == definitions_.end()) {
    return unsupported(path, "$ref \"" + ref + "\" points to a missing definition");
  }
  // One that refers back to itself while its conversion runs becomes a
  // reference: recursive schemas terminate.
  if (converting_.count(target)) {
    referencedWhileConverting_.insert(target);
    return DGS::referenceTo(target);
  }
  // Each definition is converted at most once, on first use, however many references point to it.
  if (!converted_.count(target)) {
    auto converted = convertDefinition(target, definition->second);
    if (!converted) return common::unexpected(std::move(converted).error());
  }
  // Only objects and choices carry a name that a reference can find; a plain
  // value or a list stands in place of the reference instead.
  const DGS& converted = converted_.at(target);
  if (converted.name().empty()) return converted;
  return DGS::referenceTo(target);
}

// Converts one definition under its own table key, so that an object or choice gets exactly the
// name that referenceTo uses. The name stays in converting_ only while convertNode runs, which is
// how convertReference recognises a cycle.
common::Result<void, UnsupportedSchemaError> JSONSchemaConverter::convertDefinition(const std::string& name,
                                                                                   const JSON& definition) {
  converting_.insert(name);
  auto converted = convertNode(definition, name, name);
  converting_.erase(name);
  if (!converted) return std::move(converted).error();
  // A reference to it was made before its kind was known, and nothing
  // nameless can be referred to.
  if (converted->name().empty() && referencedWhileConverting_.count(name)) {
    return UnsupportedSchemaError{name + ": a definition that refers to itself must be an object or a choice"};
  }
  converted_.insert_or_assign(name, std::move(*converted));
  return {};
}

NodeResult JSONSchemaConverter::convertAlternatives(const JSON& alternatives,
                                                    const std::optional<std::string>& description,
                                                    const std::string& name, const std::string& path) {
  std::vector<const JSON*> kept;
  for (const auto& alternative : alternatives) {
    const auto type = alternative.find("type");
    // The model has no null choice here, so null alternatives are dropped before the rest are
    // counted.
    if (type != alternative.end() && type->is_string() && type->get<std::string>() == "null") continue;
    kept.push_back(&alternative);
  }
  // The usual way to write a nullable value, anyOf of X and null, becomes X itself under the
  // parent's name and path, with no choice around it.
  if (kept.size() == 1) return convertNode(*kept.front(), name, path);
  std::vector<DGS> choices;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto index = std::to_string(i);
    // Indexes count the kept alternatives: in [null, A, B] under "Pet", A is named "Pet_0" with
    // path "Pet.anyOf[0]".
    auto choice = convertNode(*kept[i], name + "_" + index, path + ".anyOf[" + index + "]");
    if (!choice) return choice;
    choices.push_back(std::move(*choice));
  }
  return DGS::anyOf(name, description, std::move(choices));
}

NodeResult JSONSchemaConverter::convertObject(const JSON& node, const std::optional<std::string>& description,
                                              const std::string& name, const std::string& path) {
  const auto propertiesIt = node.find("properties");
  // Both branches name an object, so nothing is copied.
  static const JSON kNoProperties = JSON::object();
  const JSON& properties =
      propertiesIt != node.end() && isObjectOfObjects(*propertiesIt) ? *propertiesIt : kNoProperties;
  if (properties.empty()) {
    const auto extra = node.find("additionalProperties");
    // An object without usable properties is accepted only if additionalProperties is absent or
    // false. When there are properties, additionalProperties is not looked at.
    if (extra != node.end() && *extra != JSON(false)) {
      return unsupported(path, "free-form objects (additionalProperties) are not supported");
    }
  }
  std::set<std::string> required;
  const auto requiredIt = node.find("required");
  // A missing or malformed "required" leaves the set empty, which makes every property optional.
  if (requiredIt != node.end() && isArrayOf(*requiredIt, &JSON::is_string)) {
    for (const auto& r : *requiredIt) required.insert(r.get<std::string>());
  }
  // UTF-8 byte order is code point order. The members are sorted with their
  // values: finding each by name again would search them all every time.
  std::vector<std::pair<const std::string*, const JSON*>> sorted;
  sorted.reserve(properties.size());
  // The pointers stay valid because the schema is not modified during the conversion.
  for (const auto& member : properties.get_ref<const JSON::object_t&>()) sorted.emplace_back(&member.first, &member.second);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });

  std::vector<DGS::Property> converted;
  for (const auto& [namePointer, propertyPointer] : sorted) {
    const std::string& propertyName = *namePointer;
    const JSON& property = *propertyPointer;
    auto schema = convertNode(property, name + "_" + propertyName, path + "." + propertyName);
    if (!schema) return schema;
    // The description is read from the property node here, since plain value types and arrays are
    // built without one.
    converted.push_back(DGS::Property{propertyName, stringMember(property, "description"), std::move(*schema),
                                      !required.count(propertyName)});
  }
  return DGS::object(name, description, std::move(converted));
}

// Checks run in a fixed order and the first match decides: "$ref", "enum", "anyOf" or "oneOf",
// then the type. A node with "$ref" has its other members ignored.
NodeResult JSONSchemaConverter::convertNode(const JSON& node, const std::string& name, const std::string& path) {
  if (depth_ >= kMaxNesting) return unsupported(path, "the schema is nested too deeply");
  // Lowers the depth again on every return path, so depth_ counts the nodes now on the stack,
  // including those reached through references, and not all nodes visited.
  struct Nesting {
    int& depth;
    explicit Nesting(int& d) : depth(++d) {}
    ~Nesting() { --depth; }
  } nesting(depth_);
  // This total only grows. A root named "Reply" adds 5 + 5 bytes, and its property "city" adds 10
  // for "Reply_city" and 10 for "Reply.city", making 30.
  nameBytes_ += name.size() + path.size();
  if (nameBytes_ > kMaxNameBytes) return unsupported(path, "the schema's names are too long");

  if (const auto ref = stringMember(node, "$ref")) return convertReference(*ref, path);

  const auto description = stringMember(node, "description");

  const auto enumIt = node.find("enum");
  if (enumIt != node.end() && enumIt->is_array()) {
    if (enumIt->empty() || !isArrayOf(*enumIt, &JSON::is_string)) {
      return unsupported(path, "only string enums are supported");
    }
    return DGS::anyOf(name, description, enumIt->get<std::vector<std::string>>());
  }

  auto alternatives = node.find("anyOf");
  // "oneOf" is consulted only when "anyOf" is absent; an "anyOf" that is not an array of objects
  // falls through to the type.
  if (alternatives == node.end()) alternatives = node.find("oneOf");
  if (alternatives != node.end() && isArrayOf(*alternatives, &JSON::is_object)) {
    return convertAlternatives(*alternatives, description, name, path);
  }

  const std::string type = typeText(node);
  // A node with neither a type nor properties is taken as a string.
  if (type == "string" || type.empty()) return DGS::type(DGS::ValueType::string);
  if (type == "integer") return DGS::type(DGS::ValueType::integer);
  if (type == "number") return DGS::type(DGS::ValueType::double_);
  if (type == "boolean") return DGS::type(DGS::ValueType::boolean);
  if (type == "array") {
    const auto items = node.find("items");
    if (items == node.end() || !items->is_object()) return unsupported(path, "array has no \"items\" schema");
    auto item = convertNode(*items, name + "Item", path + "[]");
    if (!item) return item;
    return DGS::arrayOf(std::move(*item), countMember(node, "minItems"), countMember(node, "maxItems"));
  }
  if (type == "object") return convertObject(node, description, name, path);
  // A lone "null" type ends up here too. The replace handler keeps dump from throwing if the node
  // holds invalid UTF-8.
  return unsupported(path, "unsupported schema " + node.dump(-1, ' ', false, JSON::error_handler_t::replace));
}

}  // namespace mirelo
