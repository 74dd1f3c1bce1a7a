/*
 * Checks a JSON value against a schema, and makes a simple value from a schema. Fit and Maker both
 * walk the schema tree recursively and look up references among the schema's dependencies. Each
 * keeps a set of the references it is currently inside, without which schemas that refer to
 * themselves would recurse forever. misfit returns the first mismatch as a sentence, while
 * contentFor returns the value or the reason it would grow too large.
 */
#include "schema_content.hpp"

#include <set>

namespace model {
namespace {

using Json = nlohmann::ordered_json;
using DGS = DynamicGenerationSchema;

class Fit {
 public:
  explicit Fit(const GenerationSchema& schema) : schema_(schema) {}

  // Returns nullopt if v fits, otherwise the reason. The path in at grows on the way down, as in
  // "the content.items[2]".
  std::optional<std::string> check(const DGS& node, const Json& v, const std::string& at) {
    const auto& n = node.node();
    if (const auto* r = std::get_if<DGS::Reference>(&n)) {
      const DGS* target = schema_.dependency(r->name);
      if (target == nullptr) return at + " refers to the unknown schema \"" + r->name + "\"";
      // A choice can lead back to itself without consuming any of the value.
      const std::pair<std::string, const Json*> visit{r->name, &v};
      // The pair joins the name with the address of the value. A recursive schema may thus descend
      // into nested values, each at its own address, while meeting the same name at the same value
      // again means no progress.
      if (!checking_.insert(visit).second) return at + " fits \"" + r->name + "\" only through itself";
      auto result = check(*target, v, at);
      // Removed again so that another alternative may test the same value against this name later.
      checking_.erase(visit);
      return result;
    }
    if (const auto* c = std::get_if<DGS::StringChoice>(&n)) {
      if (v.is_string()) {
        for (const auto& choice : c->choices) {
          if (v.get<std::string>() == choice) return std::nullopt;
        }
      }
      return at + " is not one of the choices of \"" + c->name + "\"";
    }
    if (const auto* c = std::get_if<DGS::SchemaChoice>(&n)) {
      // The first alternative that fits wins; the reasons the others failed are dropped for one
      // common message.
      for (const auto& alternative : c->choices) {
        if (!check(alternative, v, at)) return std::nullopt;
      }
      return at + " fits no alternative of \"" + c->name + "\"";
    }
    if (const auto* p = std::get_if<DGS::Plain>(&n)) {
      bool ok = false;
      switch (p->type) {
        case DGS::ValueType::string: ok = v.is_string(); break;
        // The number 3 passes as integer and as double, but 3.0 is stored as floating point and
        // passes only as double.
        case DGS::ValueType::integer: ok = v.is_number_integer(); break;
        case DGS::ValueType::double_: ok = v.is_number(); break;
        case DGS::ValueType::boolean: ok = v.is_boolean(); break;
      }
      if (ok) return std::nullopt;
      // Indexed by the enumerator's value, so the order must match that of ValueType.
      static const char* const kinds[] = {"a string", "an integer", "a number", "a boolean"};
      return at + " is not " + kinds[static_cast<int>(p->type)];
    }
    if (const auto* a = std::get_if<DGS::Array>(&n)) {
      if (!v.is_array()) return at + " is not an array";
      const auto size = static_cast<std::int64_t>(v.size());
      // Both bounds are inclusive and a missing one sets no limit: with 2 and 4, sizes 2 to 4 pass
      // and 5 fails.
      if ((a->minimumElements && size < *a->minimumElements) || (a->maximumElements && size > *a->maximumElements)) {
        return at + " has " + std::to_string(size) + " elements, outside the allowed count";
      }
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (auto e = check(*a->item, v[i], at + "[" + std::to_string(i) + "]")) return e;
      }
      return std::nullopt;
    }
    // The other alternatives have returned above, so the node must be an object; std::get would
    // throw otherwise.
    const auto& o = std::get<DGS::Object>(n);
    if (!v.is_object()) return at + " is not an object";
    std::set<std::string> known;
    for (const auto& p : o.properties) {
      // Recorded before the value is looked at, so that an optional property set to null is not
      // called unknown below.
      known.insert(p.name);
      const auto it = v.find(p.name);
      // For an optional property null counts as absent, and its schema is then not consulted.
      if (it == v.end() || (p.isOptional && it->is_null())) {
        if (!p.isOptional) return at + " lacks the property \"" + p.name + "\"";
        continue;
      }
      if (auto e = check(p.schema, *it, at + "." + p.name)) return e;
    }
    for (const auto& [key, _] : v.items()) {
      if (!known.count(key)) return at + " has the unknown property \"" + key + "\"";
    }
    return std::nullopt;
  }

 private:
  const GenerationSchema& schema_;
  std::set<std::pair<std::string, const Json*>> checking_;
};

class Maker {
 public:
  Maker(const GenerationSchema& schema, std::int64_t maxElements) : schema_(schema), maxElements_(maxElements) {}

  common::Result<Json, std::string> make(const DGS& node) {
    const auto& n = node.node();
    if (const auto* r = std::get_if<DGS::Reference>(&n)) {
      const DGS* target = schema_.dependency(r->name);
      // An unknown name, or one already being expanded, yields null and ends the recursion. A
      // reference to an object N that requires a property next of type N gives {"next":null}.
      if (target == nullptr || expanding_.count(r->name)) return Json(nullptr);
      expanding_.insert(r->name);
      auto made = make(*target);
      // Lets a sibling expand the same name afresh; only nesting is cut short.
      expanding_.erase(r->name);
      return made;
    }
    // Every value costs at least one token, so content of more values than
    // the context holds cannot be generated; nested arrays and references
    // that fan out would otherwise grow without bound.
    if (++made_ > maxElements_) {
      return common::unexpected("the content would need more than " + std::to_string(maxElements_) +
                        " values, more than the model can generate");
    }
    if (const auto* c = std::get_if<DGS::StringChoice>(&n)) {
      return c->choices.empty() ? Json(nullptr) : Json(c->choices.front());
    }
    if (const auto* c = std::get_if<DGS::SchemaChoice>(&n)) {
      if (c->choices.empty()) return Json(nullptr);
      // Only the first alternative is tried, even if it fails on the limit and a later one would
      // not.
      return make(c->choices.front());
    }
    if (const auto* p = std::get_if<DGS::Plain>(&n)) {
      switch (p->type) {
        case DGS::ValueType::string: return Json("");
        case DGS::ValueType::integer: return Json(0);
        case DGS::ValueType::double_: return Json(0.0);
        case DGS::ValueType::boolean: return Json(false);
      }
    }
    if (const auto* a = std::get_if<DGS::Array>(&n)) {
      // No minimum gives an empty array.
      const std::int64_t count = a->minimumElements.value_or(0);
      // Refuses a huge count before any element is built; smaller ones are still held to the
      // running total.
      if (count > maxElements_) {
        return common::unexpected("the schema asks for " + std::to_string(count) + " elements, more than the model can generate");
      }
      Json out = Json::array();
      for (std::int64_t i = 0; i < count; ++i) {
        auto item = make(*a->item);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return out;
    }
    Json out = Json::object();
    for (const auto& p : std::get<DGS::Object>(n).properties) {
      // Optional properties are left out, which Fit accepts.
      if (p.isOptional) continue;
      auto value = make(p.schema);
      if (!value) return value;
      out[p.name] = std::move(*value);
    }
    return out;
  }

 private:
  const GenerationSchema& schema_;
  std::int64_t maxElements_;
  // Counts over the whole content, containers and choices included: an array of 3 strings counts
  // 4, and a choice whose first alternative is a string counts 2.
  std::int64_t made_ = 0;
  std::set<std::string> expanding_;
};

}  // namespace

// Gives nullopt when the value fits. The last argument is the start of the path, as in "the
// content.age is not an integer".
std::optional<std::string> misfit(const GenerationSchema& schema, const Json& value) {
  Fit fit(schema);
  return fit.check(schema.root(), value, "the content");
}

// Each call uses a new Maker, so the count starts from zero.
common::Result<Json, std::string> contentFor(const GenerationSchema& schema, std::int64_t maxElements) {
  return Maker(schema, maxElements).make(schema.root());
}

}  // namespace model
