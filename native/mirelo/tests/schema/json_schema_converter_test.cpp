/*
 * Table-driven tests for turning a JSON schema into the model's own schema form. Schema text goes
 * through JSONSchemaConverter::convert, and the result, or the refusal, is flattened to one string
 * that is compared exactly with the expected text, so key order, generated names and error paths
 * are all pinned. Most tables look at the root alone; the one on references looks at the root
 * together with its dependencies. Another test hands converted schemas to the built-in model and
 * checks the content it makes up. The last three build very deep, very wide or very long-named
 * schemas in code and inspect the result or the error directly.
 */
#include "json_schema_converter.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "json_reader.hpp"
#include "model/builtin_model.hpp"
#include "model/language_model_session.hpp"

namespace mirelo::testing {
namespace {

// The converted schema's picture, or the error's text after "error: ".
std::string outcome(const char* schema, const std::string& name = "response") {
  // The schema text must be valid JSON, since a refusal is meant to come from the converter and
  // not from the parser.
  auto converted = JSONSchemaConverter::convert(JSON::parse(schema), name);
  if (converted) return converted->toJSON().dump();
  // One generic lambda serves whichever error type comes back, so each alternative of the variant
  // needs a description that joins to a string. The tables show two shapes: a path into the
  // schema, as in "response.a: ...", and a code, as in "duplicateType: ...".
  return std::visit([](const auto& e) { return "error: " + e.description; }, converted.error());
}

// Leaves the dependencies out, so a table can state just the root. On failure it lets outcome()
// parse and convert the same text a second time to get the error string, which relies on the
// conversion giving the same answer for the same input.
std::string root(const char* schema, const std::string& name = "response") {
  auto converted = JSONSchemaConverter::convert(JSON::parse(schema), name);
  if (!converted) return outcome(schema, name);
  return converted->root().toJSON().dump();
}

// The meaning of the expected text depends on the test that reads it: checkRoots compares it with
// root(), the references test with outcome(), where it may hold both "root" and "dependencies",
// and the model test with the generated content. The pointers are not owned; the tables fill them
// with string literals.
struct Case {
  const char* what;
  const char* schema;
  const char* expected;  // the root's picture, or "error: ..."
};


// N is deduced from the table, so a case can be added without a count to keep in step.
template <std::size_t N>
void checkRoots(const Case (&cases)[N]) {
  // The comparison is of text, not of JSON values: a picture with the same members in another
  // order, or with added spaces, fails.
  for (const auto& c : cases) EXPECT_EQ(root(c.schema), c.expected) << c.what << ": " << c.schema;
}

// Also the expected result wherever the converter finds nothing it can use, such as an empty
// schema or one with only allOf.
const char* const kString = R"({"type":"string"})";

// A type array yields its first entry other than "null", and the picture keeps no trace of the
// null: ["null","integer"] gives integer. One entry that is not a string spoils the whole array,
// so ["integer",3] gives the string default and not integer. An array holding only "null" also
// gives string, whereas the bare type "null" is refused, as the objects and arrays test shows.
TEST(JSONSchemaConverter, PlainTypesAndNullableForms) {
  const Case cases[] = {
      {"string", R"({"type":"string"})", kString},
      {"integer", R"({"type":"integer"})", R"({"type":"integer"})"},
      {"number is a double", R"({"type":"number"})", R"({"type":"double"})"},
      {"boolean", R"({"type":"boolean"})", R"({"type":"boolean"})"},
      {"no keywords", R"({})", kString},
      {"only allOf", R"({"allOf":[{"type":"integer"}]})", kString},
      {"items without type", R"({"items":{"type":"integer"}})", kString},
      {"nullable type array", R"({"type":["string","null"]})", kString},
      {"null first in type array", R"({"type":["null","integer"]})", R"({"type":"integer"})"},
      {"first non-null type wins", R"({"type":["integer","string"]})", R"({"type":"integer"})"},
      {"type array with a non-string", R"({"type":["integer",3]})", kString},
      {"type array of nulls only", R"({"type":["null"]})", kString},
      {"nullable anyOf", R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", R"({"type":"integer"})"},
      {"ignored keywords", R"({"type":"string","format":"date","pattern":"x","minLength":1,"title":"t"})", kString},
      {"description not on plain", R"({"type":"string","description":"d"})", kString},
  };
  checkRoots(cases);
}

// Null alternatives are dropped before the rest are counted. With two or more left the result is a
// named choice, and nested named types add their index: response_0, response_1. With one left it
// stands in place of the choice, so its error path is response.a and not response.anyOf[0].a, and
// the outer description is lost. With none left the choice is refused as empty.
TEST(JSONSchemaConverter, EnumsAndAlternatives) {
  // Which keyword decides matters here. An enum array beats type, and anyOf beats oneOf even when
  // anyOf is unusable: with anyOf [1], oneOf boolean and type number the result is double, so
  // oneOf is not tried as a fallback.
  const Case cases[] = {
      {"string enum, type ignored", R"({"type":"integer","enum":["a","b","a"],"description":"d"})",
       R"({"name":"response","description":"d","anyOf":["a","b","a"]})"},
      {"numeric enum", R"({"enum":[1,2]})", "error: response: only string enums are supported"},
      {"mixed enum", R"({"enum":["a",null]})", "error: response: only string enums are supported"},
      {"empty enum", R"({"enum":[]})", "error: response: only string enums are supported"},
      {"enum not an array is ignored", R"({"enum":"a","type":"boolean"})", R"({"type":"boolean"})"},
      {"two alternatives", R"({"anyOf":[{"type":"string"},{"type":"null"},{"type":"integer"}],"description":"d"})",
       R"({"name":"response","description":"d","anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {"oneOf like anyOf", R"({"oneOf":[{"type":"object"},{"enum":["x"]}]})",
       R"({"name":"response","anyOf":[{"name":"response_0","properties":[]},{"name":"response_1","anyOf":["x"]}]})"},
      {"anyOf wins over oneOf", R"({"anyOf":[{"type":"integer"}],"oneOf":[{"type":"boolean"}]})",
       R"({"type":"integer"})"},
      {"anyOf not of objects falls through to type", R"({"anyOf":[1],"oneOf":[{"type":"boolean"}],"type":"number"})",
       R"({"type":"double"})"},
      {"only nulls left", R"({"anyOf":[{"type":"null"}]})",
       "error: emptyTypeChoices: the choice \"response\" has no alternatives"},
      {"alternatives without type stay", R"({"anyOf":[{},{"type":7}]})",
       R"({"name":"response","anyOf":[{"type":"string"},{"type":"string"}]})"},
      {"one alternative keeps name and path, drops description",
       R"({"description":"outer","anyOf":[{"type":"object","description":"inner","properties":{"a":{"type":"array"}}}]})",
       "error: response.a: array has no \"items\" schema"},
      {"alternative paths", R"({"anyOf":[{"type":"string"},{"type":"array"}]})",
       "error: response.anyOf[1]: array has no \"items\" schema"},
  };
  checkRoots(cases);
}

// Names and error paths grow differently. An array's element type takes its parent's name plus
// "Item", as in response_daysItem or responseItemItem, while the path marks the step with
// brackets, as in response[].x. Properties join with an underscore in names and with a dot in
// paths.
TEST(JSONSchemaConverter, ObjectsAndArrays) {
  // Bad input is dropped at different sizes. One non-string in required voids the whole list, so
  // "a" turns optional; one non-object property voids the whole properties map, after which
  // additionalProperties counts again and anything but false is refused. Array bounds are judged
  // singly: 2.0 is kept as 2, while 1.5, "1" and null are left out. Sorting is by code point,
  // hence B, b, é.
  const Case cases[] = {
      {"the worked example",
       R"({"type":"object","properties":{"days":{"type":"array","items":{"type":"object","properties":{"t":{"type":"number"}}}},"city":{"type":"string"}},"required":["city"]})",
       R"({"name":"response","properties":[)"
       R"({"name":"city","schema":{"type":"string"},"isOptional":false},)"
       R"({"name":"days","schema":{"arrayOf":{"name":"response_daysItem","properties":[{"name":"t","schema":{"type":"double"},"isOptional":true}]}},"isOptional":true}]})"},
      {"properties sorted by code point, descriptions kept",
       R"({"properties":{"é":{},"b":{"description":"bee"},"B":{"type":"integer"}},"required":["b","nope"],"description":"o"})",
       R"({"name":"response","description":"o","properties":[)"
       R"({"name":"B","schema":{"type":"integer"},"isOptional":true},)"
       R"({"name":"b","description":"bee","schema":{"type":"string"},"isOptional":false},)"
       R"({"name":"é","schema":{"type":"string"},"isOptional":true}]})"},
      {"required not all strings is ignored", R"({"properties":{"a":{}},"required":["a",1]})",
       R"({"name":"response","properties":[{"name":"a","schema":{"type":"string"},"isOptional":true}]})"},
      {"object without properties", R"({"type":"object"})", R"({"name":"response","properties":[]})"},
      {"additionalProperties false", R"({"type":"object","additionalProperties":false})",
       R"({"name":"response","properties":[]})"},
      {"additionalProperties true", R"({"type":"object","additionalProperties":true})",
       "error: response: free-form objects (additionalProperties) are not supported"},
      {"additionalProperties schema", R"({"type":"object","additionalProperties":{"type":"string"}})",
       "error: response: free-form objects (additionalProperties) are not supported"},
      {"additionalProperties null", R"({"type":"object","additionalProperties":null})",
       "error: response: free-form objects (additionalProperties) are not supported"},
      {"with a property additionalProperties is ignored",
       R"({"type":"object","properties":{"a":{}},"additionalProperties":true})",
       R"({"name":"response","properties":[{"name":"a","schema":{"type":"string"},"isOptional":true}]})"},
      {"one non-object property means none", R"({"type":"object","properties":{"a":{},"b":1}})",
       R"({"name":"response","properties":[]})"},
      {"non-object properties and additionalProperties",
       R"({"properties":{"b":true},"additionalProperties":{}})",
       "error: response: free-form objects (additionalProperties) are not supported"},
      {"bounded array", R"({"type":"array","items":{"type":"boolean"},"minItems":1,"maxItems":3})",
       R"({"arrayOf":{"type":"boolean"},"minimumElements":1,"maximumElements":3})"},
      {"integer-valued float bound", R"({"type":"array","items":{},"minItems":2.0,"maxItems":1.5})",
       R"({"arrayOf":{"type":"string"},"minimumElements":2})"},
      {"non-number bounds", R"({"type":"array","items":{},"minItems":"1","maxItems":null})",
       R"({"arrayOf":{"type":"string"}})"},
      {"array without items", R"({"type":"array"})", "error: response: array has no \"items\" schema"},
      {"array with non-object items", R"({"type":"array","items":[{}]})",
       "error: response: array has no \"items\" schema"},
      {"nested array names and paths", R"({"type":"array","items":{"type":"array","items":{"enum":["a"]}}})",
       R"({"arrayOf":{"arrayOf":{"name":"responseItemItem","anyOf":["a"]}}})"},
      {"property path", R"({"type":"object","properties":{"tags":{"type":"array"}}})",
       "error: response.tags: array has no \"items\" schema"},
      {"item path", R"({"type":"array","items":{"properties":{"x":{"type":"null"}}}})",
       R"(error: response[].x: unsupported schema {"type":"null"})"},
      {"unsupported type renders the node", R"({"type":"null","description":"n"})",
       R"(error: response: unsupported schema {"type":"null","description":"n"})"},
      {"unknown type", R"({"type":"date"})", R"(error: response: unsupported schema {"type":"date"})"},
  };
  checkRoots(cases);
}

// Objects and choices have a name, so a $ref to one stays a reference and recursion can end there.
// Plain types and arrays have none, so they are copied to the place of use, and an array
// definition that contains itself is refused because the copying would have no end. Both kinds are
// still listed under dependencies, used or not.
TEST(JSONSchemaConverter, ReferencesAndDefinitions) {
  // A definition is looked up by its bare name, whichever keyword the $ref mentions:
  // "#/definitions/Addr" finds the entry under $defs, and plain "Pick" works too. Keywords beside
  // a $ref, such as type or items, have no effect. Inside a definition, names and error paths
  // start afresh from its own name, as in Item.q.
  const Case cases[] = {
      {"a definition used twice is converted once",
       R"({"type":"object","properties":{"a":{"$ref":"#/$defs/Addr"},"b":{"$ref":"#/definitions/Addr","type":"integer"}},)"
       R"("$defs":{"Addr":{"type":"object","properties":{"street":{}}}}})",
       R"({"root":{"name":"response","properties":[{"name":"a","schema":{"referenceTo":"Addr"},"isOptional":true},)"
       R"({"name":"b","schema":{"referenceTo":"Addr"},"isOptional":true}]},)"
       R"("dependencies":[{"name":"Addr","properties":[{"name":"street","schema":{"type":"string"},"isOptional":true}]}]})"},
      {"unreferenced definitions are still converted",
       R"({"type":"string","$defs":{"Color":{"enum":["red"]}}})",
       R"({"root":{"type":"string"},"dependencies":[{"name":"Color","anyOf":["red"]}]})"},
      {"unsupported unreferenced definition fails", R"({"$defs":{"Bad":{"type":"array"}}})",
       "error: Bad: array has no \"items\" schema"},
      {"definitions win over $defs",
       R"({"$ref":"Pick","definitions":{"Pick":{"enum":["d"]}},"$defs":{"Pick":{"enum":["$"]}}})",
       R"({"root":{"referenceTo":"Pick"},"dependencies":[{"name":"Pick","anyOf":["d"]}]})"},
      {"a definitions keyword with a non-object value is ignored",
       R"({"$ref":"#/definitions/A","definitions":{"A":{"enum":["x"]},"B":1}})",
       "error: response: $ref \"#/definitions/A\" points to a missing definition"},
      {"missing definition", R"({"properties":{"p":{"items":{},"$ref":"#/$defs/Nope"}}})",
       "error: response.p: $ref \"#/$defs/Nope\" points to a missing definition"},
      {"definition paths start with its name",
       R"({"$ref":"#/$defs/Item","$defs":{"Item":{"properties":{"q":{"type":"array"}}}}})",
       "error: Item.q: array has no \"items\" schema"},
      {"a recursive tree ends with a reference to itself",
       R"({"$ref":"#/$defs/Node","$defs":{"Node":{"type":"object","properties":{"value":{"type":"integer"},)"
       R"("children":{"type":"array","items":{"$ref":"#/$defs/Node"}}},"required":["value"]}}})",
       R"({"root":{"referenceTo":"Node"},"dependencies":[{"name":"Node","properties":[)"
       R"({"name":"children","schema":{"arrayOf":{"referenceTo":"Node"}},"isOptional":true},)"
       R"({"name":"value","schema":{"type":"integer"},"isOptional":false}]}]})"},
      {"mutual recursion through a linked list",
       R"({"type":"object","properties":{"head":{"$ref":"#/$defs/Cell"}},)"
       R"("$defs":{"Cell":{"properties":{"next":{"anyOf":[{"$ref":"#/$defs/Link"},{"type":"null"}]}}},)"
       R"("Link":{"properties":{"cell":{"$ref":"#/$defs/Cell"}}}}})",
       R"({"root":{"name":"response","properties":[{"name":"head","schema":{"referenceTo":"Cell"},"isOptional":true}]},)"
       R"("dependencies":[{"name":"Cell","properties":[{"name":"next","schema":{"referenceTo":"Link"},"isOptional":true}]},)"
       R"({"name":"Link","properties":[{"name":"cell","schema":{"referenceTo":"Cell"},"isOptional":true}]}]})"},
      {"a name clash is the model layer's refusal",
       R"({"properties":{"a":{"enum":["x"]}},"$defs":{"response_a":{"enum":["y"]}}})",
       "error: duplicateType: more than one schema is named \"response_a\""},
      {"a reference to a plain type becomes that type in place",
       R"({"$ref":"#/$defs/Id","$defs":{"Id":{"type":"string"}}})",
       R"({"root":{"type":"string"},"dependencies":[{"type":"string"}]})"},
      {"a plain definition used by two properties, and one in a list",
       R"({"type":"object","properties":{"id":{"$ref":"#/$defs/Id"},"ids":{"type":"array","items":{"$ref":"#/$defs/Id"}}},)"
       R"("required":["id"],"$defs":{"Id":{"type":"integer"}}})",
       R"({"root":{"name":"response","properties":[{"name":"id","schema":{"type":"integer"},"isOptional":false},)"
       R"({"name":"ids","schema":{"arrayOf":{"type":"integer"}},"isOptional":true}]},"dependencies":[{"type":"integer"}]})"},
      {"a reference to an array definition becomes the array in place",
       R"({"properties":{"tags":{"$ref":"#/$defs/Tags"}},"$defs":{"Tags":{"type":"array","items":{"type":"string"},"maxItems":3}}})",
       R"({"root":{"name":"response","properties":[{"name":"tags","schema":{"arrayOf":{"type":"string"},"maximumElements":3},"isOptional":true}]},)"
       R"("dependencies":[{"arrayOf":{"type":"string"},"maximumElements":3}]})"},
      {"a definition that is a reference to an object stays a reference",
       R"({"$ref":"#/$defs/Alias","$defs":{"Alias":{"$ref":"#/$defs/Addr"},"Addr":{"properties":{"s":{}}}}})",
       R"({"root":{"referenceTo":"Addr"},"dependencies":[{"name":"Addr","properties":[{"name":"s","schema":{"type":"string"},"isOptional":true}]},{"referenceTo":"Addr"}]})"},
      {"an unnamed definition that refers to itself is refused",
       R"({"$ref":"#/$defs/List","$defs":{"List":{"type":"array","items":{"$ref":"#/$defs/List"}}}})",
       "error: List: a definition that refers to itself must be an object or a choice"},
  };
  // Uses outcome() and not root(), because root() would hide the dependencies these cases are
  // about.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.schema), c.expected) << c.what;
}

// The caller's name replaces "response" at the head of the whole chain: lookup_args, then
// lookup_args_loc for the property, then lookup_args_loc_0 and lookup_args_loc_1 for its
// alternatives. Error paths start from it as well.
TEST(JSONSchemaConverter, ToolArgumentNamesStartFromTheCallersName) {
  EXPECT_EQ(root(R"({"type":"object","properties":{"loc":{"anyOf":[{"enum":["a"]},{"type":"object"}]}}})", "lookup_args"),
            R"({"name":"lookup_args","properties":[{"name":"loc","schema":{"name":"lookup_args_loc","anyOf":[)"
            R"({"name":"lookup_args_loc_0","anyOf":["a"]},{"name":"lookup_args_loc_1","properties":[]}]},"isOptional":true}]})");
  EXPECT_EQ(outcome(R"({"properties":{"loc":{"type":"array"}}})", "lookup_args"),
            "error: lookup_args.loc: array has no \"items\" schema");
}

// The built-in model's made-up content for a converted schema.
std::string generatedFor(const char* schema) {
  // The name is the same as outcome()'s default, so a refused schema is reported with the error of
  // this very conversion. A failure in the model also comes back as text, and either one shows up
  // in the failed comparison.
  auto converted = JSONSchemaConverter::convert(JSON::parse(schema), "response");
  if (!converted) return outcome(schema);
  model::LanguageModelSession session(model::makeBuiltinModel({}), {}, {});
  auto reply = session.respond("p", *converted, true);
  return reply ? reply->jsonString() : model::localizedDescription(reply.error());
}

// The made-up values show which constraints reached the model. An array without a minimum comes
// out empty, which is what lets the recursive tree end, while minItems 2 gives [0.0,0.0]. The
// choice takes its first entry, "c". The nullable note is an empty string and not null, since the
// null was dropped in conversion, and the keys follow the sorted property order, not the written
// one.
TEST(JSONSchemaConverter, ConvertedSchemasDriveTheModel) {
  const Case cases[] = {
      {"a tree",
       R"({"$ref":"#/$defs/Node","$defs":{"Node":{"type":"object","properties":{"value":{"type":"integer"},)"
       R"("children":{"type":"array","items":{"$ref":"#/$defs/Node"}}},"required":["value","children"]}}})",
       R"({"children":[],"value":0})"},
      {"a strict-mode object with a nullable field",
       R"({"type":"object","properties":{"city":{"type":"string"},"note":{"type":["string","null"]},)"
       R"("unit":{"enum":["c","f"]},"days":{"type":"array","items":{"type":"number"},"minItems":2}},)"
       R"("required":["city","note","unit","days"],"additionalProperties":false})",
       R"({"city":"","days":[0.0,0.0],"note":"","unit":"c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(generatedFor(c.schema), c.expected) << c.what;
}

// No definition here is missing or circular: d0 leads to d1 and so on up to d5000, which is a
// valid enum. Length is therefore the only ground for refusal.
TEST(JSONSchemaConverter, ALongReferenceChainFailsInsteadOfExhaustingTheStack) {
  JSON schema = {{"$ref", "#/$defs/d0"}, {"$defs", JSON::object()}};
  constexpr int kLength = 5000;
  for (int i = 0; i < kLength; ++i) {
    schema["$defs"]["d" + std::to_string(i)] = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
  }
  schema["$defs"]["d" + std::to_string(kLength)] = {{"enum", {"end"}}};
  auto converted = JSONSchemaConverter::convert(schema, "response");
  // Stops the test if the conversion succeeded, because error() is read next.
  ASSERT_FALSE(converted);
  const auto* e = std::get_if<UnsupportedSchemaError>(&converted.error());
  ASSERT_NE(e, nullptr);
  // Searches for the message without fixing the path before it, so the test does not depend on the
  // depth at which the converter gives up.
  EXPECT_NE(e->description.find(": the schema is nested too deeply"), std::string::npos) << e->description;
}

// Properties used to be found again by name after sorting, a search of all
// of them each time: quadratic in their number (minutes for this one).
TEST(JSONSchemaConverter, ManyPropertiesConvertInOnePass) {
  constexpr int kProperties = 30'000;
  // Read as the server reads a body (building the object key by key would be quadratic itself).
  std::string text = R"({"type":"object","properties":{)";
  // Counts down so that the text holds the names in reverse, p029999 first and p000000 last, and
  // the converter really has to sort them. The zero padding makes text order equal to number
  // order.
  for (int i = kProperties - 1; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%06d", i);
    // Odd numbers become integers without a description and even ones strings described by their
    // own name, so a property paired with another's schema or description after sorting can be
    // noticed.
    text += "\"" + std::string(name) + "\":" +
            (i % 2 ? std::string(R"({"type":"integer"})")
                   : R"({"type":"string","description":")" + std::string(name) + "\"}");
    // The last round, i = 0, closes both the properties object and the schema.
    text += i > 0 ? "," : "}}";
  }
  Result<JSON> schema = readJSON(text);
  ASSERT_TRUE(schema.ok());
  auto converted = JSONSchemaConverter::convert(*schema, "response");
  ASSERT_TRUE(converted);
  const auto& object = std::get<model::DynamicGenerationSchema::Object>(converted->root().node());
  // Must stop the test on a mismatch, as the loop below indexes up to kProperties - 1.
  ASSERT_EQ(object.properties.size(), static_cast<std::size_t>(kProperties));
  // Checks both ends and two neighbours of different kinds: 0 is a described string, 1 and 29999
  // are integers without a description.
  for (int i : {0, 1, kProperties - 1}) {
    const auto& p = object.properties[static_cast<std::size_t>(i)];
    char name[16];
    std::snprintf(name, sizeof name, "p%06d", i);
    EXPECT_EQ(p.name, name);
    EXPECT_EQ(p.description.has_value(), i % 2 == 0);
    EXPECT_EQ(std::get<model::DynamicGenerationSchema::Plain>(p.schema.node()).type,
              i % 2 ? model::DynamicGenerationSchema::ValueType::integer
                    : model::DynamicGenerationSchema::ValueType::string);
  }
}

// Names repeat their parent's: one long property name above many objects
// would otherwise be copied into every one of them.
TEST(JSONSchemaConverter, ALongNameOverManyNodesFailsInsteadOfExhaustingMemory) {
  JSON children = JSON::object();
  for (int i = 0; i < 40; ++i) children["p" + std::to_string(i)] = {{"type", "object"}};
  // 1 << 20 is 1,048,576 characters. With 40 objects below it, names built from the parent's would
  // need more than 40 MiB, although the schema itself holds the long name once.
  const std::string longName(1 << 20, 'x');
  const JSON schema = {{"type", "object"},
                       {"properties", {{longName, {{"type", "object"}, {"properties", children}}}}}};
  auto converted = JSONSchemaConverter::convert(schema, "response");
  ASSERT_FALSE(converted);
  const auto* e = std::get_if<UnsupportedSchemaError>(&converted.error());
  ASSERT_NE(e, nullptr);
  // The prefix ends at ".p", so any of the 40 children may be the one at which the limit is met.
  EXPECT_TRUE(e->description.starts_with("response." + longName + ".p"));
  EXPECT_TRUE(e->description.ends_with(": the schema's names are too long"));
}

}  // namespace
}  // namespace mirelo::testing
