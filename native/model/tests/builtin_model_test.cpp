/*
 * Runs the built-in model through real sessions. Most tests parse a JSON script into a model, open
 * a session on it, send a prompt, and compare the snapshots, the reply, the recorded tool calls,
 * the error or the transcript with exact values. Sessions keep their exchanges, so tests open a
 * new one wherever earlier prompts must not count. The last tests leave the model out and check
 * schema construction and JSON parsing directly.
 */
#include "model/builtin_model.hpp"

#include <gtest/gtest.h>

#include "model/language_model_session.hpp"

namespace model::testing {
namespace {

using Json = nlohmann::ordered_json;
using DGS = DynamicGenerationSchema;

// Builds a schema that is expected to be valid. ASSERT_TRUE cannot be used in a function that
// returns a value, so a failed build is reported but not stopped here; pass only valid
// definitions.
GenerationSchema schemaOf(DGS root, std::vector<DGS> dependencies = {}) {
  auto made = GenerationSchema::make(std::move(root), std::move(dependencies));
  EXPECT_TRUE(made) << (made ? "" : made.error().description);
  return std::move(*made);
}

// The parameters of every RecordingTool: a required string and an optional choice. The transcript
// test spells out their JSON and the tool-naming test relies on the content made from them, so a
// change here changes both expectations.
GenerationSchema cityArgs() {
  return schemaOf(DGS::object("get_weather_args", std::nullopt,
                              {{"city", std::nullopt, DGS::type(DGS::ValueType::string), false},
                               {"unit", std::nullopt, DGS::anyOf("u", std::nullopt, std::vector<std::string>{"c", "f"}),
                                true}}));
}

// A failure type of its own, so that a test can check that the tool's failure object comes back
// with its concrete type, not just its text.
class Failure final : public ToolFailure {
 public:
  explicit Failure(std::string what) : what_(std::move(what)) {}
  std::string description() const override { return what_; }

 private:
  std::string what_;
};

// Records its calls; fails with its own error when given one.
class RecordingTool final : public Tool {
 public:
  RecordingTool(std::string name, std::optional<std::string> failWith = std::nullopt)
      : name_(std::move(name)), failWith_(std::move(failWith)), parameters_(cityArgs()) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "d"; }
  const GenerationSchema& parameters() const override { return parameters_; }
  ToolOutcome call(const GeneratedContent& arguments) override {
    // Recorded before the failure is decided, so failing calls are listed too.
    calls.push_back(arguments.jsonString());
    if (failWith_) return common::unexpected(std::shared_ptr<const ToolFailure>(std::make_shared<Failure>(*failWith_)));
    return std::string("done");
  }
  // The arguments of each call as compact JSON text, in call order.
  std::vector<std::string> calls;

 private:
  std::string name_;
  std::optional<std::string> failWith_;
  GenerationSchema parameters_;
};

// Builds a model from a JSON script. The script "{}" has no rules and no context size, which
// leaves the model to its unscripted behaviour.
std::shared_ptr<SystemLanguageModel> modelFrom(const char* script) {
  auto parsed = parseModelScript(script, "test");
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return makeBuiltinModel(std::move(*parsed));
}

// Keeps the snapshots beside the outcome, because a stream that fails may already have delivered
// some.
struct Streamed {
  std::vector<std::string> snapshots;
  common::Result<void, ModelError> result;
};

// Runs one streamed exchange to its end without ever asking it to stop, copying each snapshot in
// the order of arrival. The list is moved out only after streamResponse has returned, since the
// handler writes to it by reference.
Streamed stream(LanguageModelSession& session, const std::string& prompt, GenerationOptions options = {}) {
  std::vector<std::string> seen;
  auto result = session.streamResponse(prompt, options, [&seen](const std::string& s) {
    seen.push_back(s);
    return SnapshotAction::proceed;
  });
  return {std::move(seen), std::move(result)};
}

std::string describe(const ModelError& e) { return localizedDescription(e); }

// The first rule whose match occurs in the prompt wins, so the second "hello" rule is not reached,
// and the rule without a match takes whatever is left. A text is streamed a word at a time with
// its spacing kept: "Hi  there,\nfriend " gives three snapshots, the last with the trailing space.
// Listed snapshots are delivered as written, even when a later one does not extend the one before,
// as with "The cat" and "The dog".
TEST(BuiltinModel, RulesDecideTheSnapshotsInOrder) {
  auto model = modelFrom(R"({"replies": [
      {"match": "rewrite", "snapshots": ["The cat", "The dog"]},
      {"match": "hello", "text": "Hi  there,\nfriend "},
      {"match": "hello", "text": "never"},
      {"text": "fallback"}]})");
  struct Case {
    const char* prompt;
    std::vector<std::string> snapshots;
  };
  const Case cases[] = {
      {"please say hello", {"Hi", "Hi  there,", "Hi  there,\nfriend "}},
      {"rewrite it", {"The cat", "The dog"}},
      {"anything", {"fallback"}},
  };
  for (const auto& c : cases) {
    LanguageModelSession session(model, {}, {});
    auto streamed = stream(session, c.prompt);
    ASSERT_TRUE(streamed.result) << describe(streamed.result.error());
    EXPECT_EQ(streamed.snapshots, c.snapshots) << c.prompt;
    // A fresh session, so the streamed exchange is not part of its history. The whole reply must
    // equal the last snapshot of the stream.
    LanguageModelSession again(model, {}, {});
    auto reply = again.respond(c.prompt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.snapshots.back()) << c.prompt;
  }
}

TEST(BuiltinModel, WithoutARuleTheReplyIsThePromptCutToTheTokenLimit) {
  auto model = modelFrom("{}");
  struct Case {
    std::optional<std::int64_t> limit;
    const char* reply;
  };
  // At limit 2 the cut falls right after "two", so the double space goes with the rest. At limit 3
  // every word is allowed and nothing is cut, which keeps the final space. Zero is a real limit
  // that gives an empty reply, unlike an unset one.
  const Case cases[] = {{std::nullopt, "one two  three "}, {1, "one"}, {2, "one two"}, {3, "one two  three "},
                        {0, ""}};
  for (const auto& c : cases) {
    LanguageModelSession session(model, {}, {});
    auto reply = session.respond("one two  three ", GenerationOptions{std::nullopt, c.limit});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
  }
  LanguageModelSession session(model, {}, {});
  // An empty prompt is echoed as empty text, which has no words and so delivers no snapshot.
  EXPECT_TRUE(stream(session, "").snapshots.empty());
}

// The words of the instructions, the earlier prompt and the new prompt are added up: 2 + 2 + 2 = 6
// fits a window of 6, while "three four five" makes 7. The three words of the scripted reply do
// not count, or the first case would fail as well. Being over the limit must show before the text
// starts, hence the check for no snapshots.
TEST(BuiltinModel, TheContextWindowIsCheckedBeforeAnySnapshot) {
  auto model = modelFrom(R"({"contextSize": 6, "replies": [{"text": "a b c"}]})");
  Transcript transcript;
  transcript.entries.push_back(Transcript::Instructions{"i", {{"s", "be brief"}}, {}});
  transcript.entries.push_back(Transcript::Prompt{"p", {{"s", "one two"}}, {}, std::nullopt});
  {
    LanguageModelSession fits(model, {}, transcript);
    EXPECT_TRUE(stream(fits, "three four").result);  // 6 words: fits exactly
  }
  LanguageModelSession over(model, {}, transcript);
  auto streamed = stream(over, "three four five");
  ASSERT_FALSE(streamed.result);
  EXPECT_TRUE(streamed.snapshots.empty());
  const auto* e = std::get_if<GenerationError>(&streamed.result.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, GenerationError::Kind::exceededContextWindowSize);

  // Without a reported size the window is 4096 words.
  auto unsized = modelFrom("{}");
  std::string big;
  // 4097 words, one more than the default window holds.
  for (int i = 0; i < 4097; ++i) big += "w ";
  LanguageModelSession tooLong(unsized, {}, {});
  EXPECT_FALSE(tooLong.respond(big));
}

// A script word that names a known error kind gives that kind with some description. Any other
// word gives the kind "other" and becomes the description itself. In each case both snapshots of
// "partial text" arrive before the failure.
TEST(BuiltinModel, ScriptedErrorsComeAfterTheText) {
  struct Case {
    const char* word;
    GenerationError::Kind kind;
  };
  const Case cases[] = {
      {"exceededContextWindowSize", GenerationError::Kind::exceededContextWindowSize},
      {"guardrailViolation", GenerationError::Kind::guardrailViolation},
      {"unsupportedLanguageOrLocale", GenerationError::Kind::unsupportedLanguageOrLocale},
      {"The model wandered off.", GenerationError::Kind::other},
  };
  for (const auto& c : cases) {
    // Built as a struct instead of parsed from JSON. The initialisers are positional, so a change
    // to the order of the fields in the rule has to be followed here.
    auto model = makeBuiltinModel(ModelScript{{}, std::nullopt, {ReplyRule{{}, "partial text", {}, {}, {}, c.word, 0}}});
    LanguageModelSession session(model, {}, {});
    auto streamed = stream(session, "x");
    EXPECT_EQ(streamed.snapshots, (std::vector<std::string>{"partial", "partial text"}));
    ASSERT_FALSE(streamed.result);
    const auto* e = std::get_if<GenerationError>(&streamed.result.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind) << c.word;
    EXPECT_FALSE(e->description.empty());
    if (c.kind == GenerationError::Kind::other) {
      EXPECT_EQ(e->description, c.word);
    }
  }
}

// The calls run in script order and go on after a failure: "a" gets Oslo, "b" fails on Rome, and
// "a" still gets Bern. Only then does the stream end, with the error that names "b". The text is
// streamed in full before that.
TEST(BuiltinModel, ScriptedToolCallsRunAllThenEndWithTheFirstToolError) {
  auto model = modelFrom(R"({"replies": [{"text": "Let me check.", "toolCalls": [
      {"name": "a", "arguments": {"city": "Oslo"}}, {"name": "b", "arguments": {"city": "Rome", "unit": "c"}},
      {"name": "a", "arguments": {"city": "Bern"}}]}]})");
  auto a = std::make_shared<RecordingTool>("a");
  auto b = std::make_shared<RecordingTool>("b", "b broke");
  LanguageModelSession session(model, {a, b}, {});
  auto streamed = stream(session, "weather?");
  EXPECT_EQ(streamed.snapshots, (std::vector<std::string>{"Let", "Let me", "Let me check."}));
  EXPECT_EQ(a->calls, (std::vector<std::string>{R"({"city":"Oslo"})", R"({"city":"Bern"})"}));
  EXPECT_EQ(b->calls, (std::vector<std::string>{R"({"city":"Rome","unit":"c"})"}));
  ASSERT_FALSE(streamed.result);
  const auto* e = std::get_if<ToolCallError>(&streamed.result.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->toolName, "b");
  EXPECT_EQ(e->underlyingError->description(), "b broke");
  // The tool's own failure object can be recovered from the model error by its type.
  EXPECT_NE(underlyingErrorAs<Failure>(streamed.result.error()), nullptr);

  // Tools that succeed let the reply finish.
  auto ok = std::make_shared<RecordingTool>("b");
  // The tool "a" is used again, so its list of calls goes on growing; it is not checked after this
  // point.
  LanguageModelSession fine(model, {a, ok}, {});
  auto reply = fine.respond("weather?");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "Let me check.");
}

// The names are checked for the whole reply first. "a" exists and is listed before "ghost", yet it
// must not run, so a bad script has no partial effects from its tools.
TEST(BuiltinModel, AToolTheSessionLacksFailsTheGenerationBeforeAnyCall) {
  auto model = modelFrom(R"({"replies": [{"toolCalls": [{"name": "a"}, {"name": "ghost"}]}]})");
  auto a = std::make_shared<RecordingTool>("a");
  LanguageModelSession session(model, {a}, {});
  auto reply = session.respond("x");
  ASSERT_FALSE(reply);
  ASSERT_TRUE(std::holds_alternative<GenerationError>(reply.error()));
  EXPECT_NE(describe(reply.error()).find("\"ghost\""), std::string::npos);
  EXPECT_TRUE(a->calls.empty());
}

// Letters and underscores continue a word while brackets and full stops end it. So "time" is found
// in "(time)" but not in "time_zone", and "get_weather" is not found in "get_weathers".
TEST(BuiltinModel, WithoutARuleTheFirstToolNamedAsAWholeWordIsCalled) {
  auto model = modelFrom("{}");
  struct Case {
    const char* prompt;
    const char* calledTool;  // empty: none
  };
  const Case cases[] = {
      {"call get_weather please", "get_weather"},
      {"(time) then get_weather.", "get_weather"},  // session order wins over prompt order
      {"get_weathers and time_zone", ""},
      {"nothing here", ""},
  };
  for (const auto& c : cases) {
    auto weather = std::make_shared<RecordingTool>("get_weather");
    auto time = std::make_shared<RecordingTool>("time");
    LanguageModelSession session(model, {weather, time}, {});
    auto reply = session.respond(c.prompt);
    ASSERT_TRUE(reply);
    const std::string called = !weather->calls.empty() ? "get_weather" : !time->calls.empty() ? "time" : "";
    EXPECT_EQ(called, c.calledTool) << c.prompt;
    // At most one call in total, even when the prompt names both tools as in the second case.
    EXPECT_EQ(weather->calls.size() + time->calls.size(), called.empty() ? 0u : 1u);
    if (!weather->calls.empty()) {
      // No arguments are scripted here, so they are made from the tool's parameters: the required
      // city becomes an empty string and the optional unit is left out.
      EXPECT_EQ(weather->calls[0], R"({"city":""})");
    }
  }
}

// Covers both sources of a structured reply: content made from the schema, and scripted content
// that is checked against it. The schema mixes a string choice, an array with a minimum, an
// optional property, a choice between types, and a definition that refers to itself.
TEST(BuiltinModel, StructuredRepliesFollowTheSchema) {
  const auto schema = schemaOf(
      DGS::object("response", std::nullopt,
                  {{"kind", std::nullopt, DGS::anyOf("response_kind", std::nullopt, std::vector<std::string>{"x", "y"}),
                    false},
                   {"list", std::nullopt, DGS::arrayOf(DGS::type(DGS::ValueType::integer), 2, std::nullopt), false},
                   {"note", std::nullopt, DGS::type(DGS::ValueType::string), true},
                   {"pick", std::nullopt,
                    DGS::anyOf("response_pick", std::nullopt,
                               std::vector<DGS>{DGS::type(DGS::ValueType::boolean), DGS::type(DGS::ValueType::double_)}),
                    false},
                   {"tree", std::nullopt, DGS::referenceTo("Node"), false}}),
      {DGS::object("Node", std::nullopt,
                   {{"child", std::nullopt, DGS::referenceTo("Node"), true},
                    {"kids", std::nullopt, DGS::arrayOf(DGS::referenceTo("Node"), std::nullopt, std::nullopt), false}})});
  struct Case {
    const char* script;
    const char* reply;  // jsonString, or the start of the error description
  };
  // Made content takes the first choice "x", two zeros for the minimum of 2, and false for the
  // first alternative of "pick"; it leaves out the optional "note" and "child". A rule with only
  // text changes nothing. In the third case three elements fit because no maximum is set, 2.5 fits
  // the second alternative, and a null "child" is accepted as an absent optional. Each remaining
  // case breaks one rule, and its message names the place.
  const Case cases[] = {
      {"{}", R"({"kind":"x","list":[0,0],"pick":false,"tree":{"kids":[]}})"},
      {R"({"replies": [{"text": "ignored"}]})", R"({"kind":"x","list":[0,0],"pick":false,"tree":{"kids":[]}})"},
      {R"({"replies": [{"content": {"kind":"y","list":[1,2,3],"pick":2.5,"tree":{"child":{"child":null,"kids":[]},"kids":[]}}}]})",
       R"({"kind":"y","list":[1,2,3],"pick":2.5,"tree":{"child":{"child":null,"kids":[]},"kids":[]}})"},
      {R"({"replies": [{"content": {"kind":"z","list":[1,2],"pick":true,"tree":{"child":null,"kids":[]}}}]})",
       "The generated content does not fit the schema: the content.kind is not one of the choices"},
      {R"({"replies": [{"content": {"kind":"x","list":[1],"pick":true,"tree":{"child":null,"kids":[]}}}]})",
       "The generated content does not fit the schema: the content.list has 1 elements"},
      {R"({"replies": [{"content": {"kind":"x","list":[1,2],"pick":true}}]})",
       "The generated content does not fit the schema: the content lacks the property \"tree\""},
      {R"({"replies": [{"content": {"kind":"x","list":[1,2],"pick":"no","tree":{"child":null,"kids":[]}}}]})",
       "The generated content does not fit the schema: the content.pick fits no alternative"},
      {R"({"replies": [{"content": {"kind":"x","list":[1,2],"pick":true,"tree":{"child":null,"kids":[]},"extra":1}}]})",
       "The generated content does not fit the schema: the content has the unknown property \"extra\""},
  };
  for (const auto& c : cases) {
    LanguageModelSession session(modelFrom(c.script), {}, {});
    auto reply = session.respond("p", schema, true);
    const std::string got = reply ? reply->jsonString() : describe(reply.error());
    // Compares only as many characters as the expected text has, so an error case may give just
    // the start of its message.
    EXPECT_EQ(got.substr(0, std::string(c.reply).size()), c.reply) << c.script;
  }
}

TEST(BuiltinModel, AChoiceThatLeadsBackToItselfEnds) {
  // A = anyOf [A, integer]: checking and making content must both terminate.
  const auto schema = schemaOf(
      DGS::referenceTo("A"),
      {DGS::anyOf("A", std::nullopt, std::vector<DGS>{DGS::referenceTo("A"), DGS::type(DGS::ValueType::integer)})});
  struct Case {
    const char* script;
    const char* reply;
  };
  // 7 fits through the integer alternative although the first alternative leads back to A, and "x"
  // fits neither. Made content follows the first alternative, meets A again inside A and becomes
  // null.
  const Case cases[] = {
      {R"({"replies": [{"content": 7}]})", "7"},
      {R"({"replies": [{"content": "x"}]})", "The generated content does not fit the schema"},
      {"{}", "null"},
  };
  for (const auto& c : cases) {
    LanguageModelSession session(modelFrom(c.script), {}, {});
    auto reply = session.respond("p", schema, true);
    const std::string got = reply ? reply->jsonString() : describe(reply.error());
    EXPECT_EQ(got.substr(0, std::string(c.reply).size()), c.reply) << c.script;
  }
}

// The refusal has to come from the requested minimum itself, since an array of 10^12 strings could
// not be built first and measured afterwards. The number is also beyond the 32-bit range.
TEST(BuiltinModel, ArraysLargerThanTheContextAreRefused) {
  const auto schema = schemaOf(DGS::arrayOf(DGS::type(DGS::ValueType::string), 1000000000000, std::nullopt));
  LanguageModelSession session(modelFrom("{}"), {}, {});
  auto reply = session.respond("p", schema, true);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(std::holds_alternative<GenerationError>(reply.error()));
}

// Content that fans out (arrays of arrays, definitions that each use the
// next twice) is refused once it needs more values than the context holds,
// instead of being built without bound.
TEST(BuiltinModel, ContentThatFansOutPastTheContextIsRefused) {
  const auto string = DGS::type(DGS::ValueType::string);
  DGS nested = DGS::arrayOf(string, 4096, std::nullopt);
  // Four levels in all, each asking for 4096 elements, which makes 4096^4 = 2^48 strings. No
  // single array asks for more than the default window of 4096, so a limit applied to each array
  // separately would not catch this.
  for (int i = 0; i < 3; ++i) nested = DGS::arrayOf(nested, 4096, std::nullopt);

  std::vector<DGS> doubling;
  // D0 to D62 each require the next definition twice, so D0 expands to 2^63 copies of D63, which
  // has no properties and ends the chain. No definition occurs inside itself, so the rule that
  // turns recursive references into null does not cut this short.
  for (int i = 0; i < 64; ++i) {
    const std::string next = i == 63 ? "" : "D" + std::to_string(i + 1);
    doubling.push_back(i == 63 ? DGS::object("D63", std::nullopt, {})
                               : DGS::object("D" + std::to_string(i), std::nullopt,
                                             {{"a", std::nullopt, DGS::referenceTo(next), false},
                                              {"b", std::nullopt, DGS::referenceTo(next), false}}));
  }
  const GenerationSchema cases[] = {schemaOf(nested), schemaOf(DGS::referenceTo("D0"), std::move(doubling))};
  for (const auto& schema : cases) {
    LanguageModelSession session(modelFrom("{}"), {}, {});
    auto reply = session.respond("p", schema, true);
    ASSERT_FALSE(reply);
    ASSERT_TRUE(std::holds_alternative<GenerationError>(reply.error()));
    // The wording tells this refusal apart from other generation errors.
    EXPECT_NE(describe(reply.error()).find("more than the model can generate"), std::string::npos);
  }
  // Up to the context's size is fine.
  LanguageModelSession session(modelFrom("{}"), {}, {});
  // 4000 strings and the array that holds them make 4001 values, which is below the default 4096.
  auto reply = session.respond("p", schemaOf(DGS::arrayOf(string, 4000, std::nullopt)), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value().size(), 4000u);
}

// Every reference is followed to its dependency; finding it used to search
// all of them, so many elements over many dependencies took minutes.
TEST(BuiltinModel, ReferencesFindTheirDependencyAtOnce) {
  constexpr int kDependencies = 50'000;
  std::vector<DGS> dependencies;
  for (int i = 0; i < kDependencies; ++i) {
    dependencies.push_back(DGS::object("D" + std::to_string(i), std::nullopt,
                                       {{"n", std::nullopt, DGS::type(DGS::ValueType::integer), false}}));
  }
  // Every element refers to the last dependency, the worst case for a search from the front: 4,000
  // elements over 50,000 names would take about 200 million comparisons. Minimum and maximum are
  // equal, so exactly 4,000 elements are made.
  const auto schema = schemaOf(DGS::arrayOf(DGS::referenceTo("D" + std::to_string(kDependencies - 1)), 4000, 4000),
                               std::move(dependencies));
  ASSERT_NE(schema.dependency("D0"), nullptr);
  EXPECT_EQ(schema.dependency("D0")->name(), "D0");
  // The names end at one less than this number, so it is unknown, and an unknown name gives null.
  EXPECT_EQ(schema.dependency("D" + std::to_string(kDependencies)), nullptr);

  // 8,001 values: room for them in the context.
  LanguageModelSession session(modelFrom(R"({"contextSize": 10000})"), {}, {});
  auto reply = session.respond("p", schema, false);
  ASSERT_TRUE(reply) << describe(reply.error());
  ASSERT_EQ(reply->value().size(), 4000u);
  EXPECT_EQ(reply->value().back(), Json({{"n", 0}}));
}

// A rule whose text is "$transcript" replies with a rendering of the request instead of that text.
// The transcript holds one entry of each kind, so each branch of the rendering is compared.
TEST(BuiltinModel, TranscriptReplyShowsWhatTheSessionReceived) {
  auto model = modelFrom(R"({"replies": [{"match": "show", "text": "$transcript"}]})");
  auto tool = std::make_shared<RecordingTool>("get_weather");
  Transcript transcript;
  transcript.entries.push_back(Transcript::Instructions{"I", {{"S", "Be terse.\n\nUse tools."}}, {Transcript::ToolDefinition(*tool)}});
  transcript.entries.push_back(Transcript::Prompt{"P", {{"S", "Q1"}}, {}, std::nullopt});
  transcript.entries.push_back(Transcript::Response{"R", {}, {{"S", "R1"}}});
  transcript.entries.push_back(
      Transcript::ToolCalls{"C", {{"call_1", "get_weather", *GeneratedContent::fromJSON(R"({"city":"Oslo"})")}}});
  transcript.entries.push_back(Transcript::ToolOutput{"call_1", "get_weather", {{"S", "sunny"}}});

  // Compared as text, so the order of the keys counts. The instructions and their tool definition
  // stand in lists of their own, the other four entries form the history in their original order,
  // and the new prompt is kept apart from the earlier ones.
  const std::string expected =
      R"({"instructions":["Be terse.\n\nUse tools."],)"
      R"("tools":[{"name":"get_weather","description":"d","parameters":{"root":{"name":"get_weather_args","properties":[)"
      R"({"name":"city","schema":{"type":"string"},"isOptional":false},)"
      R"({"name":"unit","schema":{"name":"u","anyOf":["c","f"]},"isOptional":true}]},"dependencies":[]}}],)"
      R"("history":[{"kind":"prompt","texts":["Q1"]},{"kind":"response","texts":["R1"]},)"
      R"({"kind":"toolCalls","calls":[{"id":"call_1","name":"get_weather","arguments":{"city":"Oslo"}}]},)"
      R"({"kind":"toolOutput","id":"call_1","name":"get_weather","texts":["sunny"]}],)"
      R"("prompt":"show it","options":{"temperature":0.5,"maximumResponseTokens":1}})";
  {
    LanguageModelSession session(model, {tool}, transcript);
    auto reply = session.respond("show it", GenerationOptions{0.5, 1});  // never cut by the limit
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expected);
  }
  {
    // Under a schema the rendering is the content, fitting or not.
    const auto schema = schemaOf(DGS::type(DGS::ValueType::boolean));
    LanguageModelSession session(model, {tool}, transcript);
    auto reply = session.respond("show it", schema, true, GenerationOptions{0.5, 1});
    ASSERT_TRUE(reply) << describe(reply.error());
    // A copy, so that the schema can be taken out. What is left must be the same text as in the
    // reply without a schema.
    auto shown = reply->value();
    EXPECT_EQ(shown.at("schema").dump(), R"({"root":{"type":"boolean"},"dependencies":[]})");
    shown.erase("schema");
    EXPECT_EQ(shown.dump(), expected);
  }
  {
    // Streamed word by word like any text; the pieces add up to the rendering.
    LanguageModelSession session(model, {}, {});
    auto streamed = stream(session, "show me");
    ASSERT_TRUE(streamed.result);
    EXPECT_EQ(streamed.snapshots.back(),
              R"({"instructions":[],"tools":[],"history":[],"prompt":"show me","options":{"temperature":null,"maximumResponseTokens":null}})");
    EXPECT_EQ(streamed.snapshots.size(), 2u);  // one space: two words
  }
}

// Stopping at the second of four snapshots counts as a success. Neither the scripted tool call nor
// the scripted error follows, and the handler is not called again once it has asked to stop.
TEST(BuiltinModel, AStoppedStreamEndsWithoutToolCallsOrErrors) {
  auto model = modelFrom(R"({"replies": [{"text": "a b c d", "toolCalls": [{"name": "t"}], "error": "guardrailViolation"}]})");
  auto tool = std::make_shared<RecordingTool>("t");
  LanguageModelSession session(model, {tool}, {});
  int seen = 0;
  auto result = session.streamResponse("x", {}, [&seen](const std::string&) {
    return ++seen == 2 ? SnapshotAction::stop : SnapshotAction::proceed;
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(tool->calls.empty());
}

// Unlike a stopped stream, a whole reply that is told to stop is an error, because there is no
// complete reply to return. Its prompt must not stay behind either: the first exchange leaves 2
// entries, the stopped one adds none, and the third brings the count to 4.
TEST(BuiltinModel, AWholeReplyAskedToStopFailsAndLeavesTheHistoryAsItWas) {
  LanguageModelSession session(modelFrom(R"({"replies": [{"text": "a b c d"}]})"), {}, {});
  ASSERT_TRUE(session.respond("first"));
  int asked = 0;
  auto stopped = session.respond("second", {}, [&asked] { return ++asked == 2; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(asked, 2);  // asked as the reply grows, not after its end
  EXPECT_EQ(session.transcript().entries.size(), 2u);
  auto kept = session.respond("third", {}, [] { return false; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "a b c d");
  EXPECT_EQ(session.transcript().entries.size(), 4u);
}

// One exchange adds two entries, the prompt at index 0 and the response at index 1. With no rules
// the response repeats the prompt, which gives the expected text.
TEST(BuiltinModel, ASessionKeepsItsExchangesInTheTranscript) {
  LanguageModelSession session(modelFrom("{}"), {}, {});
  ASSERT_TRUE(session.respond("first words"));
  ASSERT_EQ(session.transcript().entries.size(), 2u);
  const auto& said = std::get<Transcript::Response>(session.transcript().entries[1]);
  EXPECT_EQ(said.segments.at(0).content, "first words");
}

TEST(GenerationSchema, RefusesWhatThePlatformRefuses) {
  using K = GenerationSchemaError::Kind;
  const auto str = DGS::type(DGS::ValueType::string);
  struct Case {
    const char* what;
    DGS root;
    std::vector<DGS> dependencies;
    // Not set when the schema is valid.
    std::optional<K> kind;
    const char* description;
  };
  // Names must be unique across the root, the schemas nested in it and the dependencies, and an
  // empty choice is found even inside an array. Undefined references are gathered from everywhere
  // into one error: "A" comes from the root and "Z" from inside B, while B itself is defined and
  // not listed. A dependency may refer to itself.
  const Case cases[] = {
      {"duplicate property", DGS::object("o", std::nullopt, {{"a", std::nullopt, str, false}, {"a", std::nullopt, str, true}}),
       {}, K::duplicateProperty, "duplicateProperty: object \"o\" has more than one property named \"a\""},
      {"duplicate names", DGS::object("o", std::nullopt, {{"a", std::nullopt, DGS::anyOf("o", std::nullopt, std::vector<std::string>{"x"}), false}}),
       {}, K::duplicateType, "duplicateType: more than one schema is named \"o\""},
      {"a dependency named like the root", DGS::object("o", std::nullopt, {}), {DGS::object("o", std::nullopt, {})},
       K::duplicateType, "duplicateType: more than one schema is named \"o\""},
      {"empty choice", DGS::arrayOf(DGS::anyOf("c", std::nullopt, std::vector<DGS>{}), std::nullopt, std::nullopt), {},
       K::emptyTypeChoices, "emptyTypeChoices: the choice \"c\" has no alternatives"},
      {"empty string choice", DGS::anyOf("c", std::nullopt, std::vector<std::string>{}), {}, K::emptyTypeChoices,
       "emptyTypeChoices: the choice \"c\" has no alternatives"},
      {"undefined references", DGS::anyOf("c", std::nullopt, std::vector<DGS>{DGS::referenceTo("A"), DGS::referenceTo("B")}),
       {DGS::object("B", std::nullopt, {{"x", std::nullopt, DGS::referenceTo("Z"), false}})}, K::undefinedReferences,
       "undefinedReferences: no dependency is named \"A\", \"Z\""},
      {"valid with references", DGS::referenceTo("B"), {DGS::object("B", std::nullopt, {{"me", std::nullopt, DGS::referenceTo("B"), true}})},
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto made = GenerationSchema::make(c.root, c.dependencies);
    if (!c.kind) {
      EXPECT_TRUE(made) << c.what;
      continue;
    }
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().kind, *c.kind) << c.what;
    EXPECT_EQ(made.error().description, c.description) << c.what;
    // Wrapping the error in a ModelError must leave its text as it was.
    EXPECT_EQ(localizedDescription(ModelError(made.error())), c.description);
  }
}

TEST(GeneratedContent, ParsesJsonAndRendersItCompactly) {
  struct Case {
    const char* text;
    const char* rendered;  // null: parsing fails
  };
  // Rendering drops the spacing, keeps the order of the keys, writes 2.50 as 2.5 and leaves "é"
  // unescaped. A second value after the first is refused, and so is empty text. A repeated key
  // keeps its first position but takes its last value, so "a" stays ahead of "b" and holds the
  // object.
  const Case cases[] = {
      {R"( { "b" : 1, "a" : [ 2.50, true, null, "x/é" ] } )", R"({"b":1,"a":[2.5,true,null,"x/é"]})"},
      {"{}", "{}"},
      {"\"text\"", "\"text\""},
      {"{", nullptr},
      {"{} {}", nullptr},
      {"", nullptr},
      {R"({"a":1,"b":2,"a":{"c":3}})", R"({"a":{"c":3},"b":2})"},
  };
  for (const auto& c : cases) {
    auto parsed = GeneratedContent::fromJSON(c.text);
    if (c.rendered == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->jsonString(), c.rendered);
  }
  // The brackets balance, so this is well-formed JSON and is refused only for its depth of 100,000
  // arrays.
  EXPECT_FALSE(GeneratedContent::fromJSON(std::string(100000, '[') + std::string(100000, ']')));
}

// Tool-call arguments come from clients. Finding a key used to search the
// members read so far, so many keys took time quadratic in their number.
TEST(GeneratedContent, ManyKeysReadInOnePass) {
  constexpr int kKeys = 100'000;
  std::string text = "{";
  // Each member ends with a comma, so the text is valid JSON only with the member added after the
  // loop.
  for (int i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats a key from near the start. It must replace the value at index 3 without adding a
  // member, so the count stays at 100,000 and the last key is still the last one from the loop.
  text += R"("k3":"again"})";
  auto parsed = GeneratedContent::fromJSON(text);
  ASSERT_TRUE(parsed);
  // The ordered object stores its members as a sequence of pairs, so positions can be checked
  // directly.
  const auto& members = parsed->value().get_ref<const Json::object_t&>();
  ASSERT_EQ(members.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ((members.begin() + 3)->first, "k3");
  EXPECT_EQ((members.begin() + 3)->second, "again");
  EXPECT_EQ(members.back().first, "k" + std::to_string(kKeys - 1));
}

}  // namespace
}  // namespace model::testing
