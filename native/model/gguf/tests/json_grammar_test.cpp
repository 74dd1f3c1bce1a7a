/*
 * Tests the JSON grammar built from a schema, alone and together with the token trie. Fixed texts
 * are fed to a JsonState to check what each schema accepts and how many bytes it still needs at
 * least. Random walks then use the trie's masks to generate text, compare every mask with feeding
 * the tokens one by one, and read the result back as JSON. The table from cases serves both the
 * fixed texts and the walks, so a schema added there is covered by both.
 */
#include "json_grammar.hpp"

#include <gtest/gtest.h>

#include <random>

#include "model/generated_content.hpp"
#include "token_trie.hpp"

namespace model::gguf::testing {
namespace {

using D = DynamicGenerationSchema;
using VT = D::ValueType;

D str() { return D::type(VT::string); }
D integer() { return D::type(VT::integer); }
D dbl() { return D::type(VT::double_); }
D boolean() { return D::type(VT::boolean); }
D::Property prop(std::string name, D schema, bool optional = false) {
  return {std::move(name), std::nullopt, std::move(schema), optional};
}
// deps holds the named schemas that referenceTo can point to from the root or from one another.
GenerationSchema schemaOf(D root, std::vector<D> deps = {}) {
  auto s = GenerationSchema::make(std::move(root), std::move(deps));
  EXPECT_TRUE(s);
  return *s;
}

// Both checks are needed: feed also succeeds on an unfinished prefix such as {"a":[12, and canEnd
// is what turns that down.
bool accepts(const Grammar& g, std::string_view text) {
  JsonState s(g);
  return s.feed(text) && s.canEnd();
}

struct Case {
  const char* what;
  GenerationSchema schema;
  std::vector<std::string> accepted;
  std::vector<std::string> rejected;
};

// The recursion can stop because kids is optional and may also be an empty array, so a finite tree
// fits.
GenerationSchema recursive() {
  // A tree: {"v": integer, "kids": [tree, ...] (optional)}
  auto node = D::object("Node", std::nullopt,
                        {prop("v", integer()), prop("kids", D::arrayOf(D::referenceTo("Node"), std::nullopt, 2), true)});
  return schemaOf(D::referenceTo("Node"), {node});
}

std::vector<Case> cases() {
  // The raw byte strings rejected in the first entry are an overlong form (C0 AF), an encoded
  // surrogate (ED A0 80) and a byte that UTF-8 never uses (FF). Spaces outside strings are
  // rejected too, since the grammar takes compact JSON only.
  return {
      {"string escapes and UTF-8",
       schemaOf(str()),
       {R"("")", R"("a b")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\uD7FF")", "\"é€😀\""},
       {"", R"("a)", "\"\x01\"", R"("\x")", R"("\ud800")", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xFF\"", R"("a" )",
        R"( "a")"}},
      {"integers", schemaOf(integer()), {"0", "-7", "123456789012345678"}, {"01", "-", "1.5", "+1", "1234567890123456789", "1e3"}},
      {"doubles", schemaOf(dbl()), {"0", "-0.5", "3.25e-10", "1E+99", "12"}, {".5", "1.", "1e", "1e100", "--1", "0x1"}},
      {"booleans", schemaOf(boolean()), {"true", "false"}, {"True", "tru", "null", "1"}},
      {"string choices", schemaOf(D::anyOf("c", std::nullopt, std::vector<std::string>{"red", "green", "re\"d"})),
       {R"("red")", R"("green")", R"("re\"d")"}, {R"("blue")", R"("re")", R"(red)"}},
      {"properties in order, required and optional",
       schemaOf(D::object("o", std::nullopt, {prop("a", integer()), prop("b", str(), true), prop("c", boolean())})),
       {R"({"a":1,"c":true})", R"({"a":1,"b":"x","c":false})"},
       {R"({"c":true,"a":1})", R"({"a":1})", R"({"a":1,"b":"x"})", R"({ "a":1,"c":true})", R"({"a":1,"c":true,})",
        R"({"a":1,"d":2,"c":true})", R"({})"}},
      {"all optional", schemaOf(D::object("o", std::nullopt, {prop("x", integer(), true), prop("y", integer(), true)})),
       {"{}", R"({"x":1})", R"({"y":2})", R"({"x":1,"y":2})"}, {R"({"y":2,"x":1})", R"({,})", R"({"x":1,})"}},
      {"array bounds", schemaOf(D::arrayOf(integer(), 1, 3)), {"[1]", "[1,2,3]"}, {"[]", "[1,2,3,4]", "[1,]", "[,1]"}},
      {"unbounded array", schemaOf(D::arrayOf(str(), std::nullopt, std::nullopt)), {"[]", R"(["a","b"])"}, {"[", R"(["a" ])"}},
      {"any-of over schemas",
       schemaOf(D::anyOf("u", std::nullopt,
                         std::vector<D>{D::object("u_0", std::nullopt, {prop("n", integer())}),
                                        D::object("u_1", std::nullopt, {prop("s", str())}), integer()})),
       {R"({"n":1})", R"({"s":"x"})", "42"}, {R"({"n":"x"})", R"({"s":1})", R"("x")"}},
      {"recursion through a reference", recursive(),
       {R"({"v":1})", R"({"v":1,"kids":[{"v":2},{"v":3,"kids":[]}]})"},
       {R"({"v":1,"kids":[{"v":2},{"v":3},{"v":4}]})", R"({"kids":[]})"}},
  };
}

TEST(JsonGrammar, AcceptsAndRejectsByTheSchema) {
  for (const auto& c : cases()) {
    auto g = Grammar::fromSchema(c.schema);
    ASSERT_TRUE(g) << c.what << ": " << g.error();
    for (const auto& text : c.accepted) EXPECT_TRUE(accepts(*g, text)) << c.what << ": " << text;
    for (const auto& text : c.rejected) EXPECT_FALSE(accepts(*g, text)) << c.what << ": " << text;
  }
}

TEST(JsonGrammar, KnowsTheFewestBytesToFinish) {
  auto g = Grammar::fromSchema(
      schemaOf(D::object("o", std::nullopt, {prop("a", D::arrayOf(integer(), 2, std::nullopt)), prop("b", str(), true)})));
  ASSERT_TRUE(g);
  JsonState s(*g);
  // The shortest value leaves out the optional b and fills the array to its minimum of two with
  // one-digit numbers, which makes 11 bytes.
  EXPECT_EQ(s.minRemaining(), std::string(R"({"a":[0,0]})").size());
  ASSERT_TRUE(s.feed(R"({"a":[12)"));
  // The 12 already counts as one complete item, so a comma, one more digit and the two closing
  // brackets remain: 4 bytes.
  EXPECT_EQ(s.minRemaining(), std::string(",0]}").size());
  ASSERT_TRUE(s.feed(",3]"));
  EXPECT_EQ(s.minRemaining(), 1u);
}

TEST(JsonGrammar, ASchemaThatNoFiniteValueFitsIsRefused) {
  // next is required and leads back to L, so every value would need another one inside it without
  // end.
  auto loop = D::object("L", std::nullopt, {prop("next", D::referenceTo("L"))});
  EXPECT_FALSE(Grammar::fromSchema(schemaOf(D::referenceTo("L"), {loop})));
}

// Random walks through the masks of a small vocabulary always end, within
// their budget, in text that parses and fits.
TEST(JsonGrammar, RandomWalksThroughTheMasksEndInTextThatFits) {
  std::vector<std::string> vocabulary;
  // With each byte from 1 to 255 as a token of its own, a walk can spell out the shortest ending
  // byte by byte and does not depend on the longer tokens.
  for (int b = 1; b < 256; ++b) vocabulary.emplace_back(1, static_cast<char>(b));
  // The longer tokens cross JSON boundaries or split characters: E2 82 and AC together make the
  // euro sign. AC also repeats a single-byte token, so two ids share one trie node.
  for (const char* t : {"{\"", "\":", "\",\"", "true", "false", "[]", "{}", "\\u00", "12", "-0.", "e+", "\"}", "]}",
                        ",\"", "né", "\xE2\x82", "\xAC", "\"a\":", "kids", "\"v\":", "red", "green"}) {
    vocabulary.emplace_back(t);
  }
  const TokenTrie trie(vocabulary);
  // One scratch and one mask serve all the schemas, so anything left over from an earlier grammar
  // would show up in the comparison below.
  TokenTrie::Scratch scratch;
  std::vector<std::uint8_t> mask;
  // The fixed seed makes every run take the same walks.
  std::mt19937 rng(7);
  for (const auto& c : cases()) {
    auto g = Grammar::fromSchema(c.schema);
    ASSERT_TRUE(g);
    for (int walk = 0; walk < 40; ++walk) {
      JsonState s(*g);
      // A budget below the shortest value is the caller's generation error.
      const std::uint64_t budget = s.minRemaining() + rng() % 40;
      std::string text;
      std::uint64_t used = 0;
      // used < budget also keeps the unsigned budget - used - 1 from wrapping around.
      while (!s.done() && used < budget) {
        // Stops one time in four where the text may end, so values such as numbers are also tried
        // at different lengths.
        if (s.canEnd() && rng() % 4 == 0) break;
        const std::size_t n = trie.allowed(s, budget - used - 1, scratch, mask);
        // The trie's walk (and its shortcut inside strings) allows exactly
        // the tokens that fit one by one.
        for (std::size_t id = 0; id < vocabulary.size(); ++id) {
          // Works on a copy, so that trying a token leaves the walk's own state as it was.
          JsonState one(s);
          const bool fits = one.feed(vocabulary[id]) && one.minRemaining() <= budget - used - 1;
          ASSERT_EQ(mask[id] != 0, fits) << c.what << ": after " << text << " token " << vocabulary[id];
        }
        // Running out of tokens is acceptable only where the text is already a complete value.
        if (n == 0) {
          ASSERT_TRUE(s.canEnd()) << c.what << ": stuck after " << text;
          break;
        }
        std::vector<std::size_t> ids;
        for (std::size_t i = 0; i < mask.size(); ++i) {
          if (mask[i] != 0) ids.push_back(i);
        }
        const auto& token = vocabulary[ids[rng() % ids.size()]];
        ASSERT_TRUE(s.feed(token));
        text += token;
        ++used;
      }
      ASSERT_TRUE(s.canEnd()) << c.what << ": " << text;
      auto content = GeneratedContent::fromJSON(text);
      ASSERT_TRUE(content) << c.what << ": " << text;
      auto again = Grammar::fromSchema(c.schema);
      // Feeds the grammar the text rendered from the parsed value, not the walk's own, so the
      // value must still fit the schema after a round trip.
      EXPECT_TRUE(accepts(*again, content->jsonString())) << c.what << ": " << text;
    }
  }
}

}  // namespace
}  // namespace model::gguf::testing
