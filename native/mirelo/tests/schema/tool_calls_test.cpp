/*
 * Checks that calls made through an intercepting tool reach a shared collector in order and with
 * well-formed, unique ids, and that the failure they return can be told from other model errors.
 * One test records from several threads while reading at the same time. The others build tools and
 * errors directly, then inspect the outcome, its classification and what the collector holds.
 */
#include "tool_calls.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace mirelo::testing {
namespace {

model::GenerationSchema noArguments() {
  return *model::GenerationSchema::make(model::DynamicGenerationSchema::object("f_args", std::nullopt, {}), {});
}

// "call_" then 8-4-4-4-12 lower-case hexadecimal digits.
bool isCallId(const std::string& id) {
  // 41 is the 5 characters of the prefix plus 32 digits and 4 hyphens.
  if (id.size() != 41 || id.rfind("call_", 0) != 0) return false;
  for (std::size_t i = 5; i < id.size(); ++i) {
    const std::size_t at = i - 5;
    // Positions count from the end of the prefix, so the first hyphen, at 8, is id[13].
    const bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class Failing final : public model::ToolFailure {
 public:
  std::string description() const override { return "boom"; }
};

TEST(ToolCallCollector, ConcurrentRecordsKeepEveryCallWithUniqueIds) {
  ToolCallCollector collector;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&collector, t] {
      for (int i = 0; i < kPerThread; ++i) {
        collector.record("tool" + std::to_string(t), std::to_string(i));
        if (i % 50 == 0) (void)collector.calls();  // reads interleave with records
      }
    });
  }
  // The threads hold the collector by reference and must end before the total of 8 * 200 = 1600 is
  // checked.
  for (auto& th : threads) th.join();

  const auto calls = collector.calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> ids;
  // Threads may interleave freely, but next[t] counts up for each one: after "tool3" with "0", its
  // next call must carry "1". A lost, repeated or swapped call breaks the sequence.
  std::vector<int> next(kThreads, 0);
  for (const auto& c : calls) {
    EXPECT_TRUE(isCallId(c.id)) << c.id;
    ids.insert(c.id);
    // Each thread's calls appear in the order that thread made them.
    const int t = std::stoi(c.name.substr(4));
    EXPECT_EQ(c.arguments, std::to_string(next[t]++));
  }
  EXPECT_EQ(ids.size(), calls.size());
}

TEST(InterceptingTool, RecordsTheRenderedArgumentsAndFailsWithAnInterception) {
  auto collector = std::make_shared<ToolCallCollector>();
  InterceptingTool tool("get_weather", "Weather now", noArguments(), collector);
  EXPECT_EQ(tool.name(), "get_weather");
  EXPECT_EQ(tool.description(), "Weather now");
  EXPECT_TRUE(tool.includesSchemaInInstructions());

  auto arguments = model::GeneratedContent::fromJSON(R"({"z": 1, "a": [1.5, "x/y"]})");
  ASSERT_TRUE(arguments);
  auto outcome = tool.call(*arguments);
  ASSERT_FALSE(outcome);
  // The tool returns just the inner failure, so the test wraps it in the error type that
  // isInterception() examines.
  const model::ModelError asPlatformReports = model::ToolCallError{"get_weather", outcome.error()};
  EXPECT_TRUE(isInterception(asPlatformReports));

  const auto calls = collector->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "get_weather");
  EXPECT_EQ(calls[0].arguments, arguments->jsonString());
  // Pins the exact rendering: no spaces, and keys in source order, "z" before "a".
  EXPECT_EQ(calls[0].arguments, R"({"z":1,"a":[1.5,"x/y"]})");
  EXPECT_TRUE(isCallId(calls[0].id)) << calls[0].id;
}

TEST(InterceptingTool, OnlyAnInterceptedToolCallErrorIsAnInterception) {
  const model::ModelError otherToolFailure = model::ToolCallError{"f", std::make_shared<Failing>()};
  const model::ModelError generation = model::GenerationError{model::GenerationError::Kind::other, "x"};
  EXPECT_FALSE(isInterception(otherToolFailure));
  EXPECT_FALSE(isInterception(generation));
}

}  // namespace
}  // namespace mirelo::testing
