/*
 * Pins down how a JSON model script is parsed and how one is loaded through an environment
 * variable. The parser tests pass text and a file name to parseModelScript() and check either the
 * filled-in fields or the error text, which has to name the file. The ScriptFile tests go through
 * loadBuiltinModelFromEnvironment() instead, with a temporary directory for each test. They share
 * the process environment, so the variable is set or cleared before the model is loaded and
 * cleared again afterwards.
 */
#include "model/model_script.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "model/builtin_model.hpp"

namespace model::testing {
namespace {

// The texts are all valid JSON, so a row fails on the kind or range of a value and not on syntax.
struct BadScript {
  const char* text;
  const char* problem;  // what the error text must end with
};

TEST(ModelScript, RejectsWrongKindsNamingFileAndProblem) {
  // Positions in the error text count from zero: where {} comes before {"match": 1}, the empty
  // rule at 0 passes and the complaint is about [1]. 18446744073709551615 is 2^64 - 1, which fits
  // an unsigned 64-bit integer but not a signed one, so it must be refused and not wrap to -1.
  const BadScript cases[] = {
      {"[1]", "the script must be a JSON object"},
      {R"({"availability": 3})", "\"availability\" must be a string"},
      {R"({"contextSize": 0})", "\"contextSize\" must be a positive integer"},
      {R"({"contextSize": -5})", "\"contextSize\" must be a positive integer"},
      {R"({"contextSize": 4096.5})", "\"contextSize\" must be a positive integer"},
      {R"({"contextSize": 18446744073709551615})", "\"contextSize\" must be a positive integer"},
      {R"({"replies": {}})", "\"replies\" must be a list of rules"},
      {R"({"replies": [1]})", "\"replies\"[0] must be an object"},
      {R"({"replies": [{}, {"match": 1}]})", "\"replies\"[1].\"match\" must be a string"},
      {R"({"replies": [{"text": null}]})", "\"replies\"[0].\"text\" must be a string"},
      {R"({"replies": [{"error": true}]})", "\"replies\"[0].\"error\" must be a string"},
      {R"({"replies": [{"snapshots": ["a", 2]}]})", "\"replies\"[0].\"snapshots\" must be a list of strings"},
      {R"({"replies": [{"toolCalls": [{"arguments": {}}]}]})",
       "\"replies\"[0].\"toolCalls\"[0] must be an object with a string \"name\""},
      {R"({"replies": [{"toolCalls": {}}]})", "\"replies\"[0].\"toolCalls\" must be a list"},
      {R"({"replies": [{"delayMs": -1}]})", "\"replies\"[0].\"delayMs\" must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    auto r = parseModelScript(c.text, "/tmp/s.json");
    // ASSERT and not EXPECT: without a failure there is no error text to compare.
    ASSERT_FALSE(r) << c.text;
    const std::string prefix = "model script \"/tmp/s.json\": ";
    EXPECT_EQ(r.error(), prefix + c.problem) << c.text;
  }
}

TEST(ModelScript, BadJsonIsOneLineNamingTheFile) {
  auto r = parseModelScript("{\n\"a\": nope\n}", "/x/y.json");
  ASSERT_FALSE(r);
  // rfind() with position 0 can match only at the very start, so this is a prefix test; the
  // wording after the prefix is left open.
  EXPECT_EQ(r.error().rfind("model script \"/x/y.json\": not valid JSON: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find('\n'), std::string::npos);
}

TEST(ModelScript, AvailabilityWords) {
  struct Case {
    const char* word;
    bool available;
    UnavailableReason reason;
  };
  // The last row is a word without a reason of its own: the script still loads, the reason becomes
  // other and reasonText keeps the word. The reason in the first row is a filler, as reasons are
  // compared only for unavailable models.
  const Case cases[] = {
      {"available", true, UnavailableReason::other},
      {"deviceNotEligible", false, UnavailableReason::deviceNotEligible},
      {"appleIntelligenceNotEnabled", false, UnavailableReason::appleIntelligenceNotEnabled},
      {"modelNotReady", false, UnavailableReason::modelNotReady},
      {"solarFlare", false, UnavailableReason::other},
  };
  for (const auto& c : cases) {
    auto r = parseModelScript(std::string(R"({"availability": ")") + c.word + "\"}", "s");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->availability.available, c.available) << c.word;
    if (!c.available) {
      EXPECT_EQ(r->availability.reason, c.reason) << c.word;
      EXPECT_EQ(r->availability.reasonText, c.word);
    }
  }
}

TEST(ModelScript, ReadsRulesAndContextSize) {
  // The second rule leaves out match and the arguments of g, to show what missing keys turn into.
  auto r = parseModelScript(R"({"contextSize": 8192, "replies": [
      {"match": "hi", "text": "hello there", "delayMs": 5},
      {"snapshots": ["a", "ab"], "toolCalls": [{"name": "f", "arguments": {"x": 1}}, {"name": "g"}],
       "error": "guardrailViolation", "content": {"k": [1, 2.5]}}]})",
                            "s");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->contextSize, 8192);
  ASSERT_EQ(r->replies.size(), 2u);
  EXPECT_EQ(r->replies[0].match, "hi");
  EXPECT_EQ(r->replies[0].text, "hello there");
  EXPECT_EQ(r->replies[0].delayMs, 5);
  const auto& second = r->replies[1];
  EXPECT_FALSE(second.match);
  EXPECT_EQ(second.snapshots, (std::vector<std::string>{"a", "ab"}));
  ASSERT_EQ(second.toolCalls.size(), 2u);
  EXPECT_EQ(second.toolCalls[0].arguments.dump(), R"({"x":1})");
  // Left-out arguments become an empty object, not null.
  EXPECT_EQ(second.toolCalls[1].arguments.dump(), "{}");
  EXPECT_EQ(second.error, "guardrailViolation");
  EXPECT_EQ(second.content->dump(), R"({"k":[1,2.5]})");
}

class ScriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the test program apart, and the test name keeps the
    // tests within one run apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("model-script-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("MIRELO_MODEL_SCRIPT");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(ScriptFile, EnvironmentLoadsTheFileOnce) {
  const auto path = dir_ / "script.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader opens it.
  std::ofstream(path) << R"({"availability": "modelNotReady", "contextSize": 100})";
  ::setenv("MIRELO_MODEL_SCRIPT", path.c_str(), 1);
  auto m = loadBuiltinModelFromEnvironment();
  ASSERT_TRUE(m) << m.error();
  std::filesystem::remove(path);  // read once: the model keeps what it read
  EXPECT_FALSE((*m)->availability().available);
  EXPECT_EQ((*m)->contextSize(), 100);
}

TEST_F(ScriptFile, WithoutTheVariableTheModelIsAvailableWithoutContextSize) {
  ::unsetenv("MIRELO_MODEL_SCRIPT");
  auto m = loadBuiltinModelFromEnvironment();
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->availability().available);
  // reportedContextSize() stays empty when no size was given, while contextSize() falls back to
  // 4096.
  EXPECT_FALSE((*m)->reportedContextSize());
  EXPECT_EQ((*m)->contextSize(), 4096);
}

TEST_F(ScriptFile, UnreadableFilesAreErrorsNamingThem) {
  // One path does not exist; the other is a directory, which on Linux can be opened for reading
  // and fails only at the read itself. Both must give the same kind of error.
  for (const auto& path : {dir_ / "missing.json", dir_}) {
    ::setenv("MIRELO_MODEL_SCRIPT", path.c_str(), 1);
    auto m = loadBuiltinModelFromEnvironment();
    ASSERT_FALSE(m) << path;
    EXPECT_EQ(m.error().rfind("model script \"" + path.string() + "\": cannot be read: ", 0), 0u) << m.error();
  }
}

}  // namespace
}  // namespace model::testing
