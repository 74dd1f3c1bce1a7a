/*
 * Builds schema descriptions as trees of immutable nodes, renders them as ordered JSON, and checks
 * a root together with its dependencies before they become a GenerationSchema. Each factory
 * function wraps one alternative of the node variant, and naming, rendering and validation branch
 * on the alternative held. A reference stays a bare name in the tree, so walks over the tree do
 * not follow it and come to an end even when schemas refer to each other. After construction,
 * names are resolved through an index from name to position in the dependency list.
 */
#include "model/generation_schema.hpp"

#include <set>

namespace model {

using Json = nlohmann::ordered_json;
using DGS = DynamicGenerationSchema;

// The node sits behind a pointer to const, so schemas that share it cannot change it under each
// other.
DGS::DynamicGenerationSchema(Node node) : node_(std::make_shared<const Node>(std::move(node))) {}

DGS DGS::referenceTo(std::string name) { return DGS(Reference{std::move(name)}); }

DGS DGS::anyOf(std::string name, std::optional<std::string> description, std::vector<std::string> choices) {
  return DGS(StringChoice{std::move(name), std::move(description), std::move(choices)});
}

DGS DGS::anyOf(std::string name, std::optional<std::string> description, std::vector<DGS> choices) {
  return DGS(SchemaChoice{std::move(name), std::move(description), std::move(choices)});
}

DGS DGS::type(ValueType type) { return DGS(Plain{type}); }

DGS DGS::arrayOf(DGS item, std::optional<std::int64_t> minimumElements, std::optional<std::int64_t> maximumElements) {
  return DGS(Array{std::make_shared<const DGS>(std::move(item)), minimumElements, maximumElements});
}

DGS DGS::object(std::string name, std::optional<std::string> description, std::vector<Property> properties) {
  return DGS(Object{std::move(name), std::move(description), std::move(properties)});
}

// Returns a reference, so the empty fallback has static storage and outlives the call. An object
// or choice may itself have an empty name, so use isNamed, not an empty result, to tell whether a
// schema carries one.
const std::string& DGS::name() const {
  static const std::string none;
  if (const auto* o = std::get_if<Object>(node_.get())) return o->name;
  if (const auto* c = std::get_if<StringChoice>(node_.get())) return c->name;
  if (const auto* c = std::get_if<SchemaChoice>(node_.get())) return c->name;
  return none;
}

namespace {

const char* typeName(DGS::ValueType t) {
  switch (t) {
    case DGS::ValueType::string: return "string";
    case DGS::ValueType::integer: return "integer";
    case DGS::ValueType::double_: return "double";
    case DGS::ValueType::boolean: return "boolean";
  }
  // Reached only if t holds a value outside the enumerators; it gives every path a return value.
  return "string";
}

// A missing description leaves the key out instead of writing null. Name comes before description
// in the output because ordered_json keeps the order of insertion.
void putNameAndDescription(Json& out, const std::string& name, const std::optional<std::string>& description) {
  out["name"] = name;
  if (description) out["description"] = *description;
}

}  // namespace

// Renders by visiting the node and recursing into nested schemas. An array of integers with a
// minimum of 2 and no maximum gives {"arrayOf":{"type":"integer"},"minimumElements":2}.
Json DGS::toJSON() const {
  struct Render {
    // The library reads a braced list of pairs that start with a string as an object, so the
    // doubled braces matter here.
    Json operator()(const Reference& r) const { return Json{{"referenceTo", r.name}}; }
    Json operator()(const StringChoice& c) const {
      Json out = Json::object();
      putNameAndDescription(out, c.name, c.description);
      out["anyOf"] = c.choices;
      return out;
    }
    Json operator()(const SchemaChoice& c) const {
      Json out = Json::object();
      putNameAndDescription(out, c.name, c.description);
      Json choices = Json::array();
      for (const auto& s : c.choices) choices.push_back(s.toJSON());
      out["anyOf"] = std::move(choices);
      return out;
    }
    Json operator()(const Plain& p) const { return Json{{"type", typeName(p.type)}}; }
    Json operator()(const Array& a) const {
      Json out{{"arrayOf", a.item->toJSON()}};
      if (a.minimumElements) out["minimumElements"] = *a.minimumElements;
      if (a.maximumElements) out["maximumElements"] = *a.maximumElements;
      return out;
    }
    Json operator()(const Object& o) const {
      Json out = Json::object();
      putNameAndDescription(out, o.name, o.description);
      Json props = Json::array();
      for (const auto& p : o.properties) {
        Json prop = Json::object();
        putNameAndDescription(prop, p.name, p.description);
        prop["schema"] = p.schema.toJSON();
        prop["isOptional"] = p.isOptional;
        props.push_back(std::move(prop));
      }
      out["properties"] = std::move(props);
      return out;
    }
  };
  return std::visit(Render{}, *node_);
}

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Only objects and choices carry a name, so only they can be referred to.
bool isNamed(const DGS& node) {
  const auto& n = node.node();
  return std::holds_alternative<DGS::Object>(n) || std::holds_alternative<DGS::StringChoice>(n) ||
         std::holds_alternative<DGS::SchemaChoice>(n);
}

// Walks the assembled tree once, stopping at the first fault.
class Validator {
 public:
  // Names are gathered before any check, so a reference may point to a dependency that stands
  // later in the list, or to the one it is in. The root's name is not added, so a reference to it
  // counts as undefined unless a dependency has that name.
  explicit Validator(const std::vector<DGS>& dependencies) {
    for (const auto& d : dependencies) {
      if (isNamed(d)) dependencyNames_.insert(d.name());
    }
  }

  // Returns the first fault, or nullopt if there is none. Names and unresolved references pile up
  // across calls, so one Validator must see the root and every dependency for its verdict to cover
  // the whole schema.
  std::optional<GenerationSchemaError> check(const DGS& node) {
    using Kind = GenerationSchemaError::Kind;
    const auto& n = node.node();
    if (const auto* r = std::get_if<DGS::Reference>(&n)) {
      // An unresolved name is kept for later, so that other faults are reported first and one
      // message can list all such names. A name used twice is listed twice.
      if (!dependencyNames_.count(r->name)) undefined_.push_back(r->name);
      return std::nullopt;
    }
    if (isNamed(node)) {
      // Nested schemas share one set of names with the root and the dependencies. Placing the same
      // named schema inline in two spots is therefore a duplicate; the second use has to be a
      // reference.
      if (!names_.insert(node.name()).second) {
        return GenerationSchemaError{Kind::duplicateType,
                                     "duplicateType: more than one schema is named " + quoted(node.name())};
      }
    }
    if (const auto* c = std::get_if<DGS::StringChoice>(&n)) {
      if (c->choices.empty()) return emptyChoice(c->name);
    }
    if (const auto* c = std::get_if<DGS::SchemaChoice>(&n)) {
      if (c->choices.empty()) return emptyChoice(c->name);
      for (const auto& alt : c->choices) {
        if (auto e = check(alt)) return e;
      }
    }
    if (const auto* a = std::get_if<DGS::Array>(&n)) return check(*a->item);
    if (const auto* o = std::get_if<DGS::Object>(&n)) {
      // This set belongs to one object, so different objects may use the same property name.
      std::set<std::string> props;
      for (const auto& p : o->properties) {
        if (!props.insert(p.name).second) {
          return GenerationSchemaError{Kind::duplicateProperty, "duplicateProperty: object " + quoted(o->name) +
                                                                    " has more than one property named " +
                                                                    quoted(p.name)};
        }
        if (auto e = check(p.schema)) return e;
      }
    }
    return std::nullopt;
  }

  // Meaningful only after check has run on the root and all dependencies. Unresolved a and b end
  // the message with "a", "b".
  std::optional<GenerationSchemaError> undefinedReferences() const {
    if (undefined_.empty()) return std::nullopt;
    std::string names;
    for (const auto& u : undefined_) names += (names.empty() ? "" : ", ") + quoted(u);
    return GenerationSchemaError{GenerationSchemaError::Kind::undefinedReferences,
                                 "undefinedReferences: no dependency is named " + names};
  }

 private:
  static GenerationSchemaError emptyChoice(const std::string& name) {
    return {GenerationSchemaError::Kind::emptyTypeChoices,
            "emptyTypeChoices: the choice " + quoted(name) + " has no alternatives"};
  }

  std::set<std::string> dependencyNames_;
  // Holds the name of each object or choice met so far, at any depth.
  std::set<std::string> names_;
  std::vector<std::string> undefined_;
};

}  // namespace

// The index is built from the member, since the parameter has been moved from by then. It stores
// positions, not pointers, so it stays right for a copy whose vector lives elsewhere.
GenerationSchema::GenerationSchema(DGS root, std::vector<DGS> dependencies)
    : root_(std::move(root)), dependencies_(std::move(dependencies)) {
  auto index = std::make_shared<std::map<std::string, std::size_t>>();
  for (std::size_t i = 0; i < dependencies_.size(); ++i) {
    if (isNamed(dependencies_[i])) index->emplace(dependencies_[i].name(), i);  // the first of a name wins
  }
  dependencyIndex_ = std::move(index);
}

// Checks the root, then the dependencies in order, and undefined references last, as those are
// known only after the full walk. The arguments are moved only once all checks have passed.
common::Result<GenerationSchema, GenerationSchemaError> GenerationSchema::make(DGS root, std::vector<DGS> dependencies) {
  Validator v(dependencies);
  if (auto e = v.check(root)) return *e;
  for (const auto& d : dependencies) {
    if (auto e = v.check(d)) return *e;
  }
  if (auto e = v.undefinedReferences()) return *e;
  return GenerationSchema(std::move(root), std::move(dependencies));
}

// Finds top-level dependencies only, not named schemas nested inside them. Gives null for an
// unknown name; otherwise the pointer leads into this object's own list and must not outlive it.
const DGS* GenerationSchema::dependency(const std::string& name) const {
  const auto found = dependencyIndex_->find(name);
  return found == dependencyIndex_->end() ? nullptr : &dependencies_[found->second];
}

// Both keys are written in each case: a plain string root without dependencies gives
// {"root":{"type":"string"},"dependencies":[]}.
Json GenerationSchema::toJSON() const {
  Json deps = Json::array();
  for (const auto& d : dependencies_) deps.push_back(d.toJSON());
  return Json{{"root", root_.toJSON()}, {"dependencies", std::move(deps)}};
}

}  // namespace model
