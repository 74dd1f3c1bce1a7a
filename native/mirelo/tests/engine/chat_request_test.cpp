/*
 * Checks, without a server or a model, how a parsed JSON body turns into a ChatRequest and how a
 * message's content turns into plain text. Most tests loop over a table whose rows add one
 * fragment to a minimal valid body, so a failure points at that fragment. Two kinds of bad input
 * are told apart: some values are refused with an exact APIError, while others of the wrong type
 * are treated as if they were absent. Rows with two faults also fix the order in which the checks
 * run.
 */
#include "chat_request.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace mirelo::testing {
namespace {

// The smallest list of messages that is accepted, without the outer braces, so that body() can
// append more keys.
constexpr const char* kMessages = R"("messages":[{"role":"user","content":"hi"}])";

// rest must be empty or begin with a comma, since it is pasted directly after the messages array.
JSON body(const std::string& rest) { return JSON::parse("{" + std::string(kMessages) + rest + "}"); }

struct RejectCase {
  const char* name;
  // Kept as text because some rows can't use body(), which always supplies valid messages; the
  // loop parses it again.
  std::string body;
  APIError error;
};

// One error covers a missing key, an empty array, a value that is no array, and an array with an
// element that is not an object.
const APIError kMessagesError{400, "\"messages\" must be a non-empty array.", "invalid_request_error"};
const APIError kSchemaMissing{400, "response_format.json_schema.schema is missing.", "invalid_request_error"};
const APIError kJSONObject{400, "response_format json_object is not supported; use json_schema.",
                           "invalid_request_error"};

TEST(ChatRequest, Rejections) {
  // Messages are checked first, then the model, then the response format. An empty messages array
  // with model "gpt" therefore reports the messages, and model "x" with json_object reports 404
  // instead of 400.
  const RejectCase cases[] = {
      {"empty object", "{}", kMessagesError},
      {"empty messages", R"({"messages":[]})", kMessagesError},
      {"messages string", R"({"messages":"hi"})", kMessagesError},
      {"messages with a number", R"({"messages":[{"role":"user"},3]})", kMessagesError},
      {"messages checked before model", R"({"messages":[],"model":"gpt"})", kMessagesError},
      {"unknown model", body(R"(,"model":"gpt-4o")").dump(),
       APIError{404, "Unknown model \"gpt-4o\". This server only serves \"apple-on-device\".", "not_found_error"}},
      {"model checked before format", body(R"(,"model":"x","response_format":{"type":"json_object"})").dump(),
       APIError{404, "Unknown model \"x\". This server only serves \"apple-on-device\".", "not_found_error"}},
      {"schema missing", body(R"(,"response_format":{"type":"json_schema","json_schema":{"name":"n"}})").dump(),
       kSchemaMissing},
      {"json_schema not an object", body(R"(,"response_format":{"type":"json_schema","json_schema":1})").dump(),
       kSchemaMissing},
      {"schema not an object",
       body(R"(,"response_format":{"type":"json_schema","json_schema":{"schema":[1]}})").dump(), kSchemaMissing},
      {"json_object", body(R"(,"response_format":{"type":"json_object"})").dump(), kJSONObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ChatRequest::fromJSON(JSON::parse(c.body));
    ASSERT_FALSE(result.ok());
    // The error can hold more than one kind of failure, so the pointer must be tested before it is
    // read.
    const APIError* error = result.error().as<APIError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error, c.error);
  }
}

TEST(ChatRequest, AcceptedModels) {
  // Only a string naming another model is refused; a number, null or no key at all passes.
  for (const char* model : {R"(,"model":"apple-on-device")", R"(,"model":7)", R"(,"model":null)", ""}) {
    SCOPED_TRACE(model);
    EXPECT_TRUE(ChatRequest::fromJSON(body(model)).ok());
  }
}

struct FieldCase {
  const char* rest;
  // Entries only have to be objects, so {"a":1} and {} count. One element that is not an object
  // empties the whole list: [{},2] gives 0, not 1. Only a tool_choice of "none" drops valid tools.
  std::size_t tools;
  // Set by the boolean true alone; "true" and 1 leave it false.
  bool stream;
  std::optional<double> temperature;
  // max_completion_tokens wins whenever its key is present, so a null there hides "max_tokens":50
  // and leaves no limit. A float counts if it is whole: 50.0 gives 50, 50.5 gives nothing. 1e300
  // and 18446744073709551615 don't fit a signed 64-bit integer and are ignored, not clamped. Zero
  // and negative values are kept as they are.
  std::optional<std::int64_t> maxTokens;
  // Stays false for a format of type "text", a format that is a bare string and a type that is not
  // a string; none of these is an error.
  bool schema;
};

TEST(ChatRequest, Fields) {
  constexpr const char* threeTools = R"(,"tools":[{"type":"function"},{"a":1},{}])";
  const FieldCase cases[] = {
      {"", 0, false, std::nullopt, std::nullopt, false},
      {threeTools, 3, false, std::nullopt, std::nullopt, false},
      {R"(,"tools":[{"type":"function"},{"a":1},{}],"tool_choice":"none")", 0, false, {}, {}, false},
      {R"(,"tools":[{"type":"function"},{"a":1},{}],"tool_choice":"auto")", 3, false, {}, {}, false},
      {R"(,"tools":[{}],"tool_choice":{"type":"function","function":{"name":"f"}})", 1, false, {}, {}, false},
      {R"(,"tools":{"type":"function"})", 0, false, {}, {}, false},
      {R"(,"tools":[{},2])", 0, false, {}, {}, false},
      {R"(,"stream":true)", 0, true, {}, {}, false},
      {R"(,"stream":false)", 0, false, {}, {}, false},
      {R"(,"stream":"true")", 0, false, {}, {}, false},
      {R"(,"stream":1)", 0, false, {}, {}, false},
      {R"(,"temperature":1)", 0, false, 1.0, {}, false},
      {R"(,"temperature":0.25)", 0, false, 0.25, {}, false},
      {R"(,"temperature":"1")", 0, false, {}, {}, false},
      {R"(,"temperature":true)", 0, false, {}, {}, false},
      {R"(,"max_completion_tokens":null,"max_tokens":50)", 0, false, {}, {}, false},
      {R"(,"max_tokens":50)", 0, false, {}, 50, false},
      {R"(,"max_completion_tokens":20,"max_tokens":50)", 0, false, {}, 20, false},
      {R"(,"max_tokens":50.0)", 0, false, {}, 50, false},
      {R"(,"max_tokens":50.5)", 0, false, {}, {}, false},
      {R"(,"max_tokens":"50")", 0, false, {}, {}, false},
      {R"(,"max_tokens":0)", 0, false, {}, 0, false},
      {R"(,"max_tokens":-3)", 0, false, {}, -3, false},
      {R"(,"max_tokens":1e300)", 0, false, {}, {}, false},
      {R"(,"max_tokens":18446744073709551615)", 0, false, {}, {}, false},
      {R"(,"response_format":{"type":"text"})", 0, false, {}, {}, false},
      {R"(,"response_format":"json_object")", 0, false, {}, {}, false},
      {R"(,"response_format":{"type":7})", 0, false, {}, {}, false},
      {R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object"}}})", 0, false, {},
       {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto result = ChatRequest::fromJSON(body(c.rest));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->messages.size(), 1u);
    EXPECT_EQ(result->tools.size(), c.tools);
    EXPECT_EQ(result->stream, c.stream);
    EXPECT_EQ(result->temperature, c.temperature);
    EXPECT_EQ(result->maxTokens, c.maxTokens);
    EXPECT_EQ(result->responseSchema.has_value(), c.schema);
  }
}

TEST(ChatRequest, SchemaStoredUnchanged) {
  // Chosen to show any rewriting: "b" stands before "a", "a" is an empty schema, "x" is an unknown
  // key and 1.0 could turn into 1.
  const JSON schema = JSON::parse(R"({"type":"object","properties":{"b":{"type":"string"},"a":{}},"x":1.0})");
  JSON json = body("");
  json["response_format"] = {{"type", "json_schema"}, {"json_schema", {{"name", "n"}, {"schema", schema}}}};
  auto result = ChatRequest::fromJSON(json);
  ASSERT_TRUE(result.ok());
  // Comparing the written text also catches a changed key order or number form.
  EXPECT_EQ(result->responseSchema->dump(), schema.dump());
}

const APIError kTextOnly{400,
                         "Apple's on-device model helper only accepts text. Remove attachments or pick another "
                         "model.",
                         "invalid_request_error"};
// For content that is neither null, a string nor an array, and for an array holding something
// other than objects. An object part that isn't usable text gets kTextOnly instead.
const APIError kUnsupported{400, "Unsupported message content.", "invalid_request_error"};

TEST(TextContent, Values) {
  struct Case {
    const char* content;  // nullptr: no "content" key
    std::optional<std::string> text;
    std::optional<APIError> error;
  };
  // Parts are joined with a line feed and empty ones still count, so "a" and "b" give "a\nb" and
  // two empty texts give "\n". An absent key, null and an empty array all give an empty string. A
  // string is passed on with its white space untouched.
  const Case cases[] = {
      {nullptr, "", {}},
      {"null", "", {}},
      {R"("  as is \n")", "  as is \n", {}},
      {"[]", "", {}},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a\nb", {}},
      {R"([{"type":"text","text":""},{"type":"text","text":""}])", "\n", {}},
      {R"([{"type":"image_url","image_url":{"url":"x"}}])", {}, kTextOnly},
      {R"([{"type":"text","text":"a"},{"type":"input_audio"}])", {}, kTextOnly},
      {R"([{"type":"text"}])", {}, kTextOnly},
      {R"([{"type":"text","text":5}])", {}, kTextOnly},
      {R"([{"text":"a"}])", {}, kTextOnly},
      {"3", {}, kUnsupported},
      {"true", {}, kUnsupported},
      {R"({"type":"text","text":"a"})", {}, kUnsupported},
      {R"([{"type":"text","text":"a"},"b"])", {}, kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "absent");
    // Keeps an absent key (no value, passed as nullptr) apart from a JSON null, which is a value
    // of its own; both forms are tested.
    const std::optional<JSON> value = c.content ? std::optional<JSON>(JSON::parse(c.content)) : std::nullopt;
    auto result = textContent(value ? &*value : nullptr);
    if (c.text) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_FALSE(result.ok());
      ASSERT_NE(result.error().as<APIError>(), nullptr);
      EXPECT_EQ(*result.error().as<APIError>(), *c.error);
    }
  }
}

}  // namespace
}  // namespace mirelo::testing
