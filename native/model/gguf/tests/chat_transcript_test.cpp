/*
 * Checks two conversions by comparing exact text: a session transcript rendered as ChatML turns,
 * and a generation schema written as JSON Schema. The first test passes each request through
 * chatTranscript and then through the chat format's render, so a failure may come from either
 * step. The second calls toJSONSchema directly. Spacing and member order count in both, since the
 * results are compared as strings.
 */
#include "chat_transcript.hpp"

#include <gtest/gtest.h>

#include "engine/chat/format.hpp"

namespace model::gguf::testing {
namespace {

using D = DynamicGenerationSchema;
using Layout = engine::chat::Format::Layout;

// The final false makes city a required property, which is why the expected tool text lists it
// under "required".
GenerationSchema citySchema() {
  return *GenerationSchema::make(
      D::object("get_weather_args", std::nullopt, {{"city", std::nullopt, D::type(D::ValueType::string), false}}), {});
}

// The fixed "S" turns up in none of the expected renderings; only the text does.
Transcript::TextSegment text(std::string s) { return {"S", std::move(s)}; }

struct Case {
  const char* what;
  Transcript transcript;
  std::string prompt;
  // Null when the request has no schema. Otherwise it points at a local of the test, which must
  // outlive the cases.
  const GenerationSchema* schema;
  std::string rendered;  // in ChatML
};

// The session's entries as the chat format's turns: instructions joined into
// the system turn with the schema's description, a response and its tool
// calls in one assistant turn, tool outputs answering their calls, and no
// empty user turn when the live prompt is empty.
TEST(ChatTranscript, MapsTheSessionOntoTheChatFormatsTurns) {
  const auto args = citySchema();
  const auto reply = *GenerationSchema::make(D::type(D::ValueType::integer), {});
  // The tool JSON has a space after each colon and comma, while the reply schema in the second
  // case is compact. The expected strings keep that difference.
  const std::string tools =
      "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function "
      "signatures within <tools></tools> XML tags:\n<tools>\n{\"type\": \"function\", \"function\": {\"name\": "
      "\"get_weather\", \"description\": \"Weather\", \"parameters\": {\"type\": \"object\", \"properties\": {\"city\": "
      "{\"type\": \"string\"}}, \"required\": [\"city\"]}}}\n</tools>\n\nFor each function call, return a json object "
      "with function name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": "
      "<function-name>, \"arguments\": <args-json-object>}\n</tool_call>";
  // Instructions without text or tools give no system turn, as the first case shows. Each expected
  // text ends with an opened assistant turn, ready for the model to continue, even after a tool
  // output with an empty live prompt.
  const Case cases[] = {
      {"a lone prompt", {{Transcript::Instructions{"I", {}, {}}}}, "Hi", nullptr,
       "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
      {"instructions and a schema to describe",
       {{Transcript::Instructions{"I", {text("Be terse.")}, {}}}}, "Count", &reply,
       "<|im_start|>system\nBe terse.\n\nReply with only a JSON value, without spaces or line breaks between its parts, "
       "that fits this JSON Schema:\n{\"type\":\"integer\"}<|im_end|>\n<|im_start|>user\nCount<|im_end|>\n"
       "<|im_start|>assistant\n"},
      {"a tool round, the live prompt empty",
       {{Transcript::Instructions{"I", {}, {Transcript::ToolDefinition("get_weather", "Weather", args)}},
         Transcript::Prompt{"P", {text("Weather?")}, {}, std::nullopt},
         Transcript::Response{"R", {}, {text("Checking.")}},
         Transcript::ToolCalls{"C", {{"call_1", "get_weather", GeneratedContent(nlohmann::ordered_json{{"city", "Oslo"}})}}},
         Transcript::ToolOutput{"call_1", "get_weather", {text("sunny")}}}},
       "", nullptr,
       "<|im_start|>system\n" + tools +
           "<|im_end|>\n<|im_start|>user\nWeather?<|im_end|>\n<|im_start|>assistant\nChecking.\n<tool_call>\n"
           "{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call><|im_end|>\n"
           "<|im_start|>user\n<tool_response>\nsunny\n</tool_response><|im_end|>\n<|im_start|>assistant\n"},
  };
  const engine::chat::Format chatml(Layout::ChatML);
  for (const auto& c : cases) {
    // Empty in every case, so the tool described in the third one comes from the transcript's
    // instructions, not from the request's own list.
    const std::vector<std::shared_ptr<Tool>> noTools;
    const GenerationOptions options;
    const GenerationRequest request{noTools, c.transcript, c.prompt, options, c.schema, true};
    auto rendered = chatml.render(chatTranscript(request));
    // A failed render stops the test, as there is no text to compare; a mere mismatch lets the
    // remaining cases run.
    ASSERT_TRUE(rendered) << c.what << ": " << rendered.error().message;
    EXPECT_EQ(rendered->text(), c.rendered) << c.what;
  }
}

TEST(ChatTranscript, SchemasBecomeJSONSchemaWithDefinitions) {
  // Node refers to itself through kids, so it cannot be written out in place and has to stay a
  // reference into $defs. The named choice mood is not referred to by name and appears inline as
  // an enum.
  auto node = D::object("Node", std::string("a tree"),
                        {{"kids", std::nullopt, D::arrayOf(D::referenceTo("Node"), 0, 2), true},
                         {"mood", std::string("how"), D::anyOf("mood", std::nullopt, std::vector<std::string>{"up", "down"}),
                          false}});
  auto schema = *GenerationSchema::make(D::referenceTo("Node"), {node});
  // The optional kids is missing from "required", and its lower bound of 0 is still written out as
  // minItems.
  EXPECT_EQ(toJSONSchema(schema).dump(),
            R"({"$ref":"#/$defs/Node","$defs":{"Node":{"description":"a tree","type":"object","properties":{"kids":)"
            R"({"type":"array","items":{"$ref":"#/$defs/Node"},"minItems":0,"maxItems":2},"mood":{"type":"string",)"
            R"("enum":["up","down"],"description":"how"}},"required":["mood"]}}})");
}

}  // namespace
}  // namespace model::gguf::testing
