/*
 * Checks the JSON object built for a finished chat reply, comparing it whole so that an extra or
 * missing field fails as well as a wrong one. The table passes a fixed id and creation time to
 * make the result predictable; the other test leaves both out and checks the generated ones.
 */
#include "completion_response.hpp"

#include <gtest/gtest.h>

#include "id_shape.hpp"

namespace mirelo::testing {
namespace {

TEST(CompletionJSON, Shapes) {
  struct Case {
    const char* name;
    ChatOutcome outcome;
    const char* choice;
  };
  // Arguments stay strings: {"x": 1 } keeps its spacing and "not json" goes through unparsed. The
  // finish reason follows the kind of outcome, not the number of calls, so an empty list still
  // ends with "tool_calls".
  const Case cases[] = {
      {"text", ChatOutcome::text("Hi / there\n"),
       R"({"index":0,"message":{"role":"assistant","content":"Hi / there\n"},"finish_reason":"stop"})"},
      {"empty text", ChatOutcome::text(""),
       R"({"index":0,"message":{"role":"assistant","content":""},"finish_reason":"stop"})"},
      {"two calls in order, arguments untouched",
       ChatOutcome::toolCalls({{"call_1", "b", R"({"x": 1 })"}, {"call_2", "a", "not json"}}),
       R"({"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"b","arguments":"{\"x\": 1 }"}},)"
       R"({"id":"call_2","type":"function","function":{"name":"a","arguments":"not json"}}]},)"
       R"("finish_reason":"tool_calls"})"},
      {"no calls", ChatOutcome::toolCalls({}),
       R"({"index":0,"message":{"role":"assistant","content":null,"tool_calls":[]},"finish_reason":"tool_calls"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JSON completion = completionJSON(c.outcome, "chatcmpl-x", 1700000000);
    EXPECT_EQ(completion, (JSON{{"id", "chatcmpl-x"},
                                {"object", "chat.completion"},
                                {"created", 1700000000},
                                {"model", "apple-on-device"},
                                {"choices", JSON::array({JSON::parse(c.choice)})}}));
  }
}

TEST(CompletionJSON, FreshIdsSameSecond) {
  const JSON a = completionJSON(ChatOutcome::text("a"));
  const JSON b = completionJSON(ChatOutcome::text("b"));
  EXPECT_TRUE(hasIdShape(a["id"].get<std::string>(), "chatcmpl-"));
  EXPECT_NE(a["id"], b["id"]);
  // The clock may tick between the two calls, so a difference of one second is accepted.
  EXPECT_LE(b["created"].get<std::int64_t>() - a["created"].get<std::int64_t>(), 1);
}

}  // namespace
}  // namespace mirelo::testing
