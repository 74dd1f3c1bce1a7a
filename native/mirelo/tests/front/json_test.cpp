// The JSON text the server writes, and what it accepts as a body.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "limits.hpp"

namespace mirelo::testing {
namespace {

// Checks both directions of the server's JSON: the exact text writeJSON produces, and which bodies
// readJSON accepts and what it keeps of them. Reader tests often write the value back, since the
// written text shows member order and replaced values at once. Refusals come back as a Result
// holding an error, for malformed text as well as for excessive nesting.
TEST(JSONWriter, WritesThePlatformForm) {
  // A sequence cut short, such as \xE2\x82, becomes one U+FFFD and not one per byte. Literals like
  // "\xFF" "b" are split because a hex escape would otherwise take in the b as another digit.
  const struct {
    const char* name;
    JSON value;
    std::string text;
  } cases[] = {
      {"compact, member order kept", JSON{{"z", 1}, {"a", JSON::array({true, false, nullptr})}, {"m", JSON::object()}},
       R"({"z":1,"a":[true,false,null],"m":{}})"},
      {"slash escaped", JSON{{"url", "http://x/y"}}, R"({"url":"http:\/\/x\/y"})"},
      {"quotes and backslashes", JSON::array({"a\"b\\c"}), R"(["a\"b\\c"])"},
      {"line breaks never raw", JSON::array({"a\nb\r\tc"}), R"(["a\nb\r\tc"])"},
      {"other controls as \\u", JSON::array({std::string("\x01\x1f\b\f", 4)}), R"(["\u0001\u001f\b\f"])"},
      {"non-ASCII as UTF-8", JSON::array({"Settings \u2192 caf\u00e9 \U0001F600"}),
       "[\"Settings \u2192 caf\u00e9 \U0001F600\"]"},
      {"invalid UTF-8 replaced", JSON::array({std::string("a\xFF" "b\xE2\x82")}),
       "[\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"]"},
      {"invalid UTF-8 in a key replaced", JSON{{std::string("k\xC3"), 1}}, "{\"k\xEF\xBF\xBD\":1}"},
      {"integers", JSON::array({0, -7, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::uint64_t>::max()}),
       "[0,-7,-9223372036854775808,18446744073709551615]"},
      {"floats shortest, whole ones without a fraction", JSON::array({0.1, -2.5, 1.0, 1e300, 3e-7}),
       "[0.1,-2.5,1,1e+300,3e-07]"},
      {"non-finite numbers as null", JSON::array({std::nan(""), std::numeric_limits<double>::infinity()}),
       "[null,null]"},
      {"top-level scalars", JSON("x"), R"("x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJSON(c.value), c.text) << c.name;
}

// Scalars such as 5 and null are valid JSON but are refused as a whole body.
TEST(JSONReader, AcceptsObjectsAndArraysOnly) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"a": [1, 2.5, "x"]})", true},
      {" [ ] ", true},
      {"", false},
      {"5", false},
      {R"("text")", false},
      {"null", false},
      {"{", false},
      {R"({"a":1} x)", false},
      {"{\"a\":\"\xFF\"}", false},
      {"[NaN]", false},
  };
  for (const auto& c : cases) {
    Result<JSON> value = readJSON(c.text);
    EXPECT_EQ(value.ok(), c.accepted) << '"' << c.text << '"';
    if (!value.ok()) {
      const std::string description = value.error().description();
      EXPECT_FALSE(description.empty());
      // The JSON library starts its exception texts with this prefix, which must not show through
      // in the description.
      EXPECT_EQ(description.find("[json.exception"), std::string::npos) << description;
    }
  }
}

TEST(JSONReader, KeepsOrderAndNumberKinds) {
  // The last number is 2^64 - 1: too large for a signed 64-bit integer, and a double would round
  // it to 18446744073709551616.
  Result<JSON> value = readJSON(R"({"b":1,"a":-1,"c":1.0,"d":18446744073709551615})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(writeJSON(*value), R"({"b":1,"a":-1,"c":1,"d":18446744073709551615})");
  // The written text cannot tell 1.0 from 1, so the kind is checked on the value itself.
  EXPECT_TRUE((*value)["c"].is_number_float());
  EXPECT_TRUE((*value)["a"].is_number_integer());
}

TEST(JSONReader, BoundsNesting) {
  // Depth 2 gives [[]], so the depth is the number of arrays open at once.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still accepted; one level more is refused.
  EXPECT_TRUE(readJSON(nested(kMaxJSONDepth)).ok());
  Result<JSON> tooDeep = readJSON(nested(kMaxJSONDepth + 1));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_NE(tooDeep.error().description().find("nested"), std::string::npos);
  // Has to come back as an error instead of using up the stack.
  EXPECT_FALSE(readJSON(nested(1'000'000)).ok());
}

// A repeated key keeps its first place and takes the last value, in small
// objects and in objects large enough to be indexed while they are read.
TEST(JSONReader, RepeatedKeysKeepTheirPlaceAndTheLastValue) {
  // Each generated member ends in a comma, so the tail must supply at least one more member.
  const auto keys = [](int count, const std::string& tail) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + tail + "}";
  };
  const struct {
    const char* name;
    std::string text;
    std::string written;
  } cases[] = {
      {"small", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"a container replaced", R"({"a":{"x":1},"b":0,"a":[2]})", R"({"a":[2],"b":0})"},
      {"nested objects each their own", R"({"o":{"a":1,"a":2},"a":3,"p":{"a":4}})", R"({"o":{"a":2},"a":3,"p":{"a":4}})"},
      {"indexed", keys(40, R"("k0":"first","k39":"last","new":true)"),
       [] {
         std::string text = R"({"k0":"first",)";
         // Covers k1 to k38. The input held k0 to k39 and then repeated both ends: k0 stays first
         // with its new value, k39 stays behind k38, and just "new" is appended.
         for (int i = 1; i < 39; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
         return text + R"("k39":"last","new":true})";
       }()},
  };
  for (const auto& c : cases) {
    Result<JSON> value = readJSON(c.text);
    ASSERT_TRUE(value.ok()) << c.name;
    EXPECT_EQ(writeJSON(*value), c.written) << c.name;
  }
}

// Finding a key used to search the members read so far, so a body of many
// keys took time quadratic in their number (minutes for this one).
TEST(JSONReader, ManyKeysReadInOnePass) {
  constexpr int kKeys = 100'000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Closes the object after the last generated comma with a key already read, so the size stays
  // 100,000.
  text += R"("k7":"again"})";
  Result<JSON> value = readJSON(text);
  ASSERT_TRUE(value.ok());
  ASSERT_EQ(value->size(), static_cast<std::size_t>(kKeys));
  // The members are kept as a sequence, so their positions can be checked; a lookup by key would
  // find k7 wherever it stood.
  const auto& members = value->get_ref<const JSON::object_t&>();
  EXPECT_EQ((members.begin() + 7)->first, "k7");
  EXPECT_EQ((members.begin() + 7)->second, "again");
  // Shows that the repeated k7 was not appended at the end.
  EXPECT_EQ(members.back().first, "k" + std::to_string(kKeys - 1));
}

}  // namespace
}  // namespace mirelo::testing
