/*
 * Sends chat requests through runChat against a scripted model and checks what comes back: text or
 * tool calls on success, a typed error otherwise. ScriptedModel plays a Generation and records
 * what it was asked, so a test can check the outcome as well as the request that reached the
 * model, or that none did.
 */
#include "chat_runner.hpp"

#include <gtest/gtest.h>

#include "request_fragments.hpp"
#include "model/testing/scripted_model.hpp"

namespace mirelo::testing {
namespace {

using model::testing::Generation;
using model::testing::ScriptedModel;

// rest is spliced in after the messages array, so it must be empty or bring its own leading comma:
// ,"max_tokens":1 gives {"messages":[...],"max_tokens":1}.
ChatRequest requestFrom(const std::string& rest) {
  auto request = ChatRequest::fromJSON(JSON::parse(R"({"messages":[{"role":"user","content":"Q"}])" + rest + "}"));
  EXPECT_TRUE(request.ok());
  return std::move(request).value();
}


TEST(RunChat, Outcomes) {
  struct Case {
    const char* name;
    std::string rest;
    Generation generation;
    std::string text;                                             // expected text, unless calls are expected
    std::vector<std::pair<std::string, std::string>> calls = {};  // name, arguments
  };
  // The structured row scripts {"n": 5} with a space and expects {"n":5}, so the reply is JSON
  // printed again, not the scripted string.
  const Case cases[] = {
      {"plain reply is the last snapshot", "", Generation({"Hel", "Hello"}), "Hello"},
      {"structured reply as JSON text", kIntegerSchema, Generation({}, {}, nullptr, R"({"n": 5})"), R"({"n":5})"},
      {"tool calls only, no text", kTwoTools, Generation({"Let me"}, {{"b", R"({"q":"x"})"}, {"a", "{}"}}), "",
       {{"b", R"({"q":"x"})"}, {"a", "{}"}}},
      {"tools with a schema still give calls", kTwoTools + kIntegerSchema, Generation({}, {{"a", "[1]"}}), "", {{"a", "[1]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedModel>(c.generation);
    auto outcome = runChat(requestFrom(c.rest), model);
    ASSERT_TRUE(outcome.ok()) << outcome.error().description();
    // An empty calls list selects the text check, so this table can't express a row that expects
    // an empty list of calls.
    if (c.calls.empty()) {
      ASSERT_NE(outcome->textValue(), nullptr);
      EXPECT_EQ(*outcome->textValue(), c.text);
    } else {
      ASSERT_NE(outcome->toolCallsValue(), nullptr);
      std::vector<std::pair<std::string, std::string>> calls;
      for (const auto& call : *outcome->toolCallsValue()) calls.emplace_back(call.name, call.arguments);
      // Comparing vectors also fixes the order: b is scripted before a and has to stay first.
      EXPECT_EQ(calls, c.calls);
    }
  }
}

TEST(RunChat, OptionsReachTheModel) {
  auto model = std::make_shared<ScriptedModel>(Generation({"x"}));
  ASSERT_TRUE(runChat(requestFrom(R"(,"max_tokens":1,"temperature":2)"), model).ok());
  ASSERT_TRUE(model->asked().has_value());
  EXPECT_EQ(model->asked()->prompt, "Q");
  EXPECT_EQ(model->asked()->options.maximumResponseTokens, 1);
  // The JSON integer 2 has to arrive as a floating-point temperature; a temperature that was
  // dropped on the way would fail here too.
  EXPECT_EQ(model->asked()->options.temperature, 2.0);
}

TEST(RunChat, Failures) {
  auto unsupported = std::make_shared<ScriptedModel>(Generation({"x"}));
  auto rejected = runChat(
      requestFrom(kUnusableSchema),
      unsupported);
  ASSERT_FALSE(rejected.ok());
  const APIError* error = rejected.error().as<APIError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status, 400);
  EXPECT_EQ(error->type, "invalid_request_error");
  // rfind with position 0 can only match at the start, so a result of 0 means "begins with"; the
  // reason after the prefix is left open.
  EXPECT_EQ(error->message.rfind("Unsupported response schema: ", 0), 0u) << error->message;
  EXPECT_FALSE(unsupported->asked().has_value()) << "the model must not be asked";

  const model::GenerationError window{model::GenerationError::Kind::exceededContextWindowSize, "too long"};
  auto tooLong = runChat(requestFrom(""), std::make_shared<ScriptedModel>(Generation({}, {}, model::testing::failing(window))));
  ASSERT_FALSE(tooLong.ok());
  ASSERT_NE(tooLong.error().as<model::GenerationError>(), nullptr);
  // The model's own error type and kind have to survive runChat, so a caller can still tell a full
  // context window from other failures.
  EXPECT_EQ(tooLong.error().as<model::GenerationError>()->kind, window.kind);

  // A tool's own error is not an interception.
  class Broken final : public model::ToolFailure {
    // This text is the marker searched for below: it shows that the tool's own description is
    // carried into the ToolCallFailure.
    std::string description() const override { return "disk on fire"; }
  };
  auto toolError = runChat(requestFrom(kTwoTools), std::make_shared<ScriptedModel>(Generation(
                                                    {}, {}, model::testing::failing(model::ToolCallError{"a", std::make_shared<Broken>()}))));
  ASSERT_FALSE(toolError.ok());
  ASSERT_NE(toolError.error().as<ToolCallFailure>(), nullptr);
  EXPECT_NE(toolError.error().description().find("disk on fire"), std::string::npos);
}

}  // namespace
}  // namespace mirelo::testing
