/*
 * Checks that the choice which completes a reply already returns none, while that reply's last
 * token still counts in the result. Helpers build a six-token vocabulary, two grammars and a plan,
 * and a table combines them into cases. Each case gets its own sequence, is fed logits until a
 * choice returns none, is told it has ended, and only then has its result compared.
 */
#include "reply_sequence.hpp"

#include <gtest/gtest.h>

namespace model::gguf::testing {
namespace {

// A small vocabulary: id 5 ends the reply.
enum : std::int32_t { kA, kB, kTrue, kCall, kOk, kEnd, kTokens };

Vocabulary vocabulary() {
  Vocabulary v;
  // A token's id is its position here, so the order must match the enum: "true" sits at 2 because
  // kTrue is 2.
  v.bytes = {"a", " b", "true", "{}", "ok", ""};
  v.ends.assign(kTokens, 0);
  v.ends[kEnd] = 1;
  v.endIds = {kEnd};
  v.trie = std::make_unique<TokenTrie>(v.bytes);
  return v;
}

std::shared_ptr<const Grammar> booleanGrammar() {
  auto schema = GenerationSchema::make(DynamicGenerationSchema::type(DynamicGenerationSchema::ValueType::boolean), {});
  EXPECT_TRUE(schema);
  auto g = Grammar::fromSchema(*schema);
  EXPECT_TRUE(g);
  return std::make_shared<const Grammar>(std::move(*g));
}

// A call whose whole text is "{}".
std::shared_ptr<const Grammar> emptyCallGrammar() {
  Grammar g;
  Grammar::Node call;
  call.kind = Grammar::Kind::Literals;
  call.literals = {"{}"};
  const auto done = g.finish(g.add(std::move(call)));
  EXPECT_TRUE(done);
  return std::make_shared<const Grammar>(std::move(g));
}

ReplyPlan plan(std::uint32_t budget, std::shared_ptr<const Grammar> schema = nullptr,
               std::shared_ptr<const Grammar> leadingCall = nullptr) {
  ReplyPlan p;
  p.budget = budget;
  p.schema = std::move(schema);
  // Without a call grammar, callStyle and calls keep their defaults.
  if (leadingCall) {
    p.callStyle = CallStyle::leading;
    p.calls = std::move(leadingCall);
  }
  return p;
}

// The engine thread's side: each step's logits favour the next pick, until
// the sequence ends (none), which is when the scheduler stops passing it.
TEST(ReplySequence, EndsWithItsLastTokenNotAPassLater) {
  struct Case {
    const char* what;
    ReplyPlan plan;
    std::vector<std::int32_t> picks;
    std::vector<std::optional<std::int32_t>> chosen;  // what each choice returns
    std::string text;
    std::optional<std::string> json;
    std::vector<std::string> calls;
    bool budgetSpent;
  };
  const Vocabulary v = vocabulary();
  // With a budget of 3, kA and kB come back as chosen, but kOk spends the budget and yields none;
  // its text still joins "a" and " b" to give "a bok". With a budget of 0 the picked "a" is left
  // out of the text.
  const std::vector<Case> cases{
      {"the budget's last token", plan(3), {kA, kB, kOk}, {kA, kB, std::nullopt}, "a bok", {}, {}, true},
      {"a budget of one", plan(1), {kOk}, {std::nullopt}, "ok", {}, {}, true},
      {"a budget of none", plan(0), {kA}, {std::nullopt}, "", {}, {}, true},
      {"an end token within the budget", plan(5), {kA, kEnd}, {kA, std::nullopt}, "a", {}, {}, false},
      {"the token that completes a structured reply", plan(5, booleanGrammar()), {kTrue}, {std::nullopt},
       "", "true", {}, false},
      {"the token that completes the reply's one call", plan(5, nullptr, emptyCallGrammar()), {kCall}, {std::nullopt},
       "", {}, {"{}"}, false},
  };
  for (const auto& c : cases) {
    ReplySequence sequence({1, 2, 3}, v, c.plan);
    std::vector<std::optional<std::int32_t>> chosen;
    for (const std::int32_t pick : c.picks) {
      // The pick scores 1 against 0 for the rest, so it is the single highest.
      std::vector<float> logits(kTokens, 0.0f);
      logits[static_cast<std::size_t>(pick)] = 1.0f;
      chosen.push_back(sequence.choose(logits));
      // The none is stored before leaving, so ending too early or too late shows up as a different
      // list.
      if (!chosen.back()) break;
    }
    sequence.ended(SequenceEnd::finished, {});
    EXPECT_EQ(chosen, c.chosen) << c.what;
    const ReplyResult r = sequence.result();
    EXPECT_EQ(r.text, c.text) << c.what;
    EXPECT_EQ(r.json, c.json) << c.what;
    EXPECT_EQ(r.calls, c.calls) << c.what;
    EXPECT_EQ(r.budgetSpent, c.budgetSpent) << c.what;
    EXPECT_FALSE(r.constraintFailure) << c.what;
  }
}

}  // namespace
}  // namespace model::gguf::testing
