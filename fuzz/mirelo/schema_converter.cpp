// The schema converter over decoded JSON, called under the two names the
// server uses: "response" for a response format and "<tool>_args" for a
// tool's parameters. Beyond "no crash": a refusal is an UnsupportedSchemaError
// whose description starts at the schema's own name or at one of its
// definitions, or the model layer's own refusal; an accepted schema is one the
// built-in model can answer, with content that fits it (unless the schema can
// only be met through itself, which no finite value does).
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "json_reader.hpp"
#include "json_schema_converter.hpp"
#include "schema_content.hpp"
#include "model/builtin_model.hpp"
#include "model/language_model_session.hpp"

namespace {

using mirelo::JSON;
using DGS = model::DynamicGenerationSchema;

// The names a path may start with: the caller's name and every definition's.
std::set<std::string> pathStarts(const JSON& schema, const std::string& name) {
  std::set<std::string> starts{name};
  for (const char* key : {"definitions", "$defs"}) {
    const auto it = schema.find(key);
    if (it == schema.end() || !it->is_object()) continue;
    for (const auto& [definition, _] : it->items()) starts.insert(definition);
  }
  return starts;
}

bool startsAtAName(const std::string& description, const std::set<std::string>& starts) {
  for (const auto& start : starts) {
    if (description.size() <= start.size() || description.compare(0, start.size(), start) != 0) continue;
    const char next = description[start.size()];
    if (next == ':' || next == '.' || next == '[') return true;
  }
  return false;
}

// Whether a reference leads back into itself anywhere below the root.
class CycleFinder {
 public:
  explicit CycleFinder(const model::GenerationSchema& schema) : schema_(schema) {}

  bool cyclic(const DGS& node) {
    const auto& n = node.node();
    if (const auto* r = std::get_if<DGS::Reference>(&n)) {
      if (open_.count(r->name)) return true;
      if (done_.count(r->name)) return false;
      const DGS* target = schema_.dependency(r->name);
      if (target == nullptr) return false;
      open_.insert(r->name);
      const bool found = cyclic(*target);
      open_.erase(r->name);
      done_.insert(r->name);
      return found;
    }
    if (const auto* c = std::get_if<DGS::SchemaChoice>(&n)) {
      for (const auto& alternative : c->choices)
        if (cyclic(alternative)) return true;
      return false;
    }
    if (const auto* a = std::get_if<DGS::Array>(&n)) return cyclic(*a->item);
    if (const auto* o = std::get_if<DGS::Object>(&n)) {
      for (const auto& p : o->properties)
        if (cyclic(p.schema)) return true;
    }
    return false;
  }

 private:
  const model::GenerationSchema& schema_;
  std::set<std::string> open_;
  std::set<std::string> done_;
};

const std::shared_ptr<model::SystemLanguageModel>& builtinModel() {
  static const auto model = model::makeBuiltinModel(model::ModelScript{});
  return model;
}

void requireUsable(const model::GenerationSchema& schema) {
  (void)schema.toJSON();
  model::LanguageModelSession session(builtinModel(), {}, model::Transcript{});
  auto content = session.respond("Answer.", schema, /*includeSchemaInPrompt=*/true);
  if (!content) {
    // The only refusals the built-in model may give: an array longer, or
    // content larger, than it can generate.
    const auto* generation = std::get_if<model::GenerationError>(&content.error());
    FUZZ_REQUIRE(generation != nullptr);
    FUZZ_REQUIRE(generation->description.find(", more than the model can generate") != std::string::npos);
    return;
  }
  if (!CycleFinder(schema).cyclic(schema.root())) {
    const auto misfit = model::misfit(schema, content->value());
    if (misfit) std::fprintf(stderr, "misfit: %s\n", misfit->c_str());
    FUZZ_REQUIRE(!misfit);
  }
}

void convertUnder(const JSON& schema, const std::string& name) {
  auto converted = mirelo::JSONSchemaConverter::convert(schema, name);
  if (converted) {
    requireUsable(*converted);
    return;
  }
  if (const auto* unsupported = std::get_if<mirelo::UnsupportedSchemaError>(&converted.error())) {
    if (!startsAtAName(unsupported->description, pathStarts(schema, name)))
      std::fprintf(stderr, "description: %s\n", unsupported->description.c_str());
    FUZZ_REQUIRE(startsAtAName(unsupported->description, pathStarts(schema, name)));
    return;
  }
  FUZZ_REQUIRE(!std::get<model::GenerationSchemaError>(converted.error()).description.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = mirelo::readJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json || !json->is_object()) return 0;
  convertUnder(*json, "response");
  convertUnder(*json, "lookup_args");
  return 0;
}
