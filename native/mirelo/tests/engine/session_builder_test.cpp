/*
 * Checks how makeSession splits a chat request into a transcript of earlier turns, the prompt
 * still to be answered and the session's tools. picture reduces a transcript to compact JSON so
 * that a whole history fits in one table row, while texts and idText deal with ids that can't be
 * known in advance. The second table holds requests that must be refused, and compares the status,
 * the type and the start of the message.
 */
#include "session_builder.hpp"

#include <gtest/gtest.h>

#include "id_shape.hpp"
#include "model/testing/scripted_model.hpp"

namespace mirelo::testing {
namespace {

using model::Transcript;

// A call that came without an id gets a fresh one that no table can predict, so a UUID becomes a
// placeholder. Ids taken from the request, such as c1, pass through and are compared exactly.
std::string idText(const std::string& id) { return isUUIDText(id, true) ? "<id>" : id; }

// Segment ids don't show up in the picture, so their shape is checked here before they are
// dropped. The contents keep their order, and no segments give [].
JSON texts(const std::vector<Transcript::TextSegment>& segments) {
  JSON out = JSON::array();
  for (const auto& segment : segments) {
    EXPECT_TRUE(isUUIDText(segment.id, true)) << segment.id;
    out.push_back(segment.content);
  }
  return out;
}

// A picture of the transcript that a table can spell out; fresh ids read "<id>".
JSON picture(const Transcript& transcript) {
  JSON out = JSON::array();
  for (const auto& entry : transcript.entries) {
    // Each kind of entry needs its own branch: one without a branch would leave no trace in the
    // picture.
    if (const auto* i = std::get_if<Transcript::Instructions>(&entry)) {
      JSON tools = JSON::array();
      // Of the parameters only the root's name is shown, which derives from the tool's name:
      // lookup gives lookup_args.
      for (const auto& tool : i->toolDefinitions)
        tools.push_back({tool.name, tool.description, tool.parameters.root().name()});
      out.push_back({{"instructions", texts(i->segments)}, {"tools", tools}});
    } else if (const auto* p = std::get_if<Transcript::Prompt>(&entry)) {
      // The picture has no place for options or a response format, so a history prompt that
      // carries either is caught here.
      EXPECT_FALSE(p->options.temperature || p->options.maximumResponseTokens || p->responseFormat);
      out.push_back({{"prompt", texts(p->segments)}});
    } else if (const auto* r = std::get_if<Transcript::Response>(&entry)) {
      EXPECT_TRUE(r->assetIDs.empty());
      out.push_back({{"response", texts(r->segments)}});
    } else if (const auto* c = std::get_if<Transcript::ToolCalls>(&entry)) {
      JSON calls = JSON::array();
      // Arguments are printed from their parsed form, so {"a": [1, 2]} in a request reads
      // {"a":[1,2]} here, and missing or empty arguments read {}.
      for (const auto& call : c->calls) calls.push_back({idText(call.id), call.toolName, call.arguments.jsonString()});
      out.push_back({{"calls", calls}});
    } else if (const auto* o = std::get_if<Transcript::ToolOutput>(&entry)) {
      out.push_back({{"output", {idText(o->id), o->toolName, texts(o->segments)}}});
    }
  }
  return out;
}

ChatRequest requestFrom(const char* body) {
  auto request = ChatRequest::fromJSON(JSON::parse(body));
  EXPECT_TRUE(request.ok()) << body;
  return std::move(request).value();
}

std::shared_ptr<const model::SystemLanguageModel> anyModel() {
  // The tests here only look at the prepared session, so an empty script is enough.
  return std::make_shared<model::testing::ScriptedModel>(model::testing::Generation());
}

TEST(MakeSession, Transcripts) {
  struct Case {
    const char* name;
    const char* body;
    // The content of the closing user message. If the list ends with another role this is empty,
    // and an earlier user message stays in the transcript.
    const char* prompt;
    // The instructions entry leads the list in each row, even when there is no system or developer
    // message to fill it.
    const char* transcript;
  };
  // Instruction parts are joined with a blank line, empty ones included: "A", "B" and "" give
  // "A\n\nB\n\n". In the round trip, c1 names first f and then h, so its output is labelled h: the
  // latest call before the output wins. An id that no earlier call used, such as c9, leaves the
  // tool name empty. Text parts of one tool message are joined by a line feed, so x and y become a
  // single segment.
  const Case cases[] = {
      {"single user message", R"({"messages":[{"role":"user","content":"Q"}]})", "Q",
       R"([{"instructions":[],"tools":[]}])"},
      {"instructions joined wherever they stand",
       R"({"messages":[{"role":"system","content":"A"},{"role":"user","content":"Q1"},
           {"role":"assistant","content":"R1"},{"role":"developer","content":"B"},
           {"role":"system","content":""},{"role":"user","content":"Q2"}]})",
       "Q2",
       R"([{"instructions":["A\n\nB\n\n"],"tools":[]},{"prompt":["Q1"]},{"response":["R1"]}])"},
      {"ends with the assistant", R"({"messages":[{"role":"user","content":"Q"},{"role":"assistant","content":"R"}]})",
       "", R"([{"instructions":[],"tools":[]},{"prompt":["Q"]},{"response":["R"]}])"},
      {"tool call without id or arguments",
       R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f"}}]}]})", "",
       R"([{"instructions":[],"tools":[]},{"calls":[["<id>","f","{}"]]}])"},
      {"tool round trip",
       R"({"messages":[{"role":"user","content":"Q"},
           {"role":"assistant","content":null,"tool_calls":[
             {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\": [1, 2]}"}},
             {"id":"c2","function":{"name":"g","arguments":""}},
             {"id":"c1","function":{"name":"h"}}]},
           {"role":"tool","tool_call_id":"c1","content":"out1"},
           {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]},
           {"role":"tool","tool_call_id":"c9","content":"lost"},
           {"role":"tool","content":"no id"}]})",
       "",
       R"([{"instructions":[],"tools":[]},{"prompt":["Q"]},
           {"calls":[["c1","f","{\"a\":[1,2]}"],["c2","g","{}"],["c1","h","{}"]]},
           {"output":["c1","h",["out1"]]},{"output":["c2","g",["x\ny"]]},
           {"output":["c9","",["lost"]]},{"output":["","",["no id"]]}])"},
      {"a later call does not name an earlier output",
       R"({"messages":[{"role":"tool","tool_call_id":"c1","content":"early"},
           {"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f"}}]}]})",
       "", R"([{"instructions":[],"tools":[]},{"output":["c1","",["early"]]},{"calls":[["c1","f","{}"]]}])"},
      {"tool_calls that are not objects add nothing",
       R"({"messages":[{"role":"assistant","content":"R","tool_calls":[1]},{"role":"assistant","tool_calls":[]}]})",
       "", R"([{"instructions":[],"tools":[]},{"response":["R"]}])"},
      {"tools become definitions",
       R"({"messages":[{"role":"user","content":"Q"}],"tools":[
           {"type":"function","function":{"name":"lookup"}},
           {"function":{"name":"find","description":"Finds","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}}]})",
       "Q", R"([{"instructions":[],"tools":[["lookup","","lookup_args"],["find","Finds","find_args"]]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto collector = std::make_shared<ToolCallCollector>();
    auto prepared = makeSession(requestFrom(c.body), collector, anyModel());
    ASSERT_TRUE(prepared.ok()) << prepared.error().description();
    EXPECT_EQ(prepared->prompt, c.prompt);
    EXPECT_EQ(picture(prepared->session.transcript()), JSON::parse(c.transcript));
    // The request is parsed again for the count because the first copy was a temporary handed over
    // to makeSession.
    EXPECT_EQ(prepared->session.tools().size(), requestFrom(c.body).tools.size());
    // Calls from the history belong to the transcript alone: the collector has to be empty after
    // setup, even in rows with earlier calls.
    EXPECT_TRUE(collector->calls().empty());
  }
}

TEST(MakeSession, Failures) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* message;  // a prefix
  };
  // Roles are matched with their case, so "System" is refused. The row with both an unknown role
  // and a nameless tool fixes the order of checks: the tool's message has to win. In the last row
  // the parser stops at the o of {oops, hence column 2, and that position has to reach the caller.
  const Case cases[] = {
      {"capital role", R"({"messages":[{"role":"System","content":"x"},{"role":"user","content":"q"}]})", 400,
       "Unsupported message role \"System\"."},
      {"function role", R"({"messages":[{"role":"function","content":"x"}]})", 400,
       "Unsupported message role \"function\"."},
      {"no role", R"({"messages":[{"content":"x"}]})", 400, "Unsupported message role \"\"."},
      {"tools come first",
       R"({"messages":[{"role":"nobody"}],"tools":[{"type":"function"}]})", 400, "Every tool needs function.name."},
      {"tool name not a string", R"({"messages":[{"role":"user"}],"tools":[{"function":{"name":3}}]})", 400,
       "Every tool needs function.name."},
      {"unusable parameters",
       R"({"messages":[{"role":"user"}],"tools":[{"function":{"name":"f","parameters":{"type":"object","properties":{"a":{"type":"null"}}}}}]})",
       400, "Tool \"f\" can't be used with Apple's on-device model: "},
      {"attachment in the prompt",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]}]})", 400,
       "Apple's on-device model helper only accepts text."},
      {"content of a bad kind in history", R"({"messages":[{"role":"assistant","content":5},{"role":"user"}]})",
       400, "Unsupported message content."},
      {"arguments that are not JSON",
       R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{oops"}}]}]})", 400,
       "The arguments of the earlier call of tool \"f\" are not valid JSON: parse error at line 1, column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto collector = std::make_shared<ToolCallCollector>();
    auto prepared = makeSession(requestFrom(c.body), collector, anyModel());
    ASSERT_FALSE(prepared.ok());
    const Failure& failure = prepared.error();
    if (const APIError* error = failure.as<APIError>()) {
      EXPECT_EQ(error->status, c.status);
      EXPECT_EQ(error->type, "invalid_request_error");
      // Only the start is compared, so the detail that follows, such as why a tool's parameters
      // are unusable, may change freely.
      EXPECT_EQ(error->message.rfind(c.message, 0), 0u) << error->message;
    } else {
      // Passed on unchanged; the error mapping makes it a 500.
      EXPECT_EQ(c.status, 500);
      EXPECT_FALSE(failure.description().empty());
    }
  }
}

}  // namespace
}  // namespace mirelo::testing
