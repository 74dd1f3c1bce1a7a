/*
 * Runs the batch scheduler on a small real model and checks admission order, the ways a sequence
 * can end, and that sharing work between prompts does not change their output. Each test submits
 * Recorded sequences, whose choose picks tokens greedily and whose ended fulfils a promise; the
 * test thread blocks in wait until then. What the sequences do is also noted in a Log that they
 * share. Greedy choice makes the output depend on the logits alone, so runs can be compared token
 * by token.
 */
#include "batch_scheduler.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "engine/sampling/sampler.hpp"

namespace model::gguf::testing {
namespace {

// Sequences that record what the engine thread does with them.
struct Log {
  // Guards the fields below while sequences are running.
  std::mutex mutex;
  int active = 0;
  int mostActive = 0;
  std::vector<int> started;
};

class Recorded final : public Sequence {
 public:
  // The default of -1 for cancelAfter means no cancelling, since chosen_ starts at 0 and only
  // grows.
  Recorded(int id, std::vector<std::int32_t> prompt, int tokens, Log& log, int cancelAfter = -1)
      : Sequence(std::move(prompt)), id_(id), count_(tokens), cancelAfter_(cancelAfter), log_(log) {}

  std::optional<std::int32_t> choose(std::span<float> logits) override {
    // True until the first token is chosen, so a sequence counts as active from its first
    // prediction, not from its submission.
    if (chosen_ == 0) {
      std::lock_guard lock(log_.mutex);
      log_.mostActive = std::max(log_.mostActive, ++log_.active);
      log_.started.push_back(id_);
    }
    // Cancelling does not return early: with cancelAfter 3, the fourth call cancels, still picks a
    // token and leaves chosen_ at 4.
    if (chosen_ == cancelAfter_) cancel();
    // With a count of 8, the ninth call ends the sequence and chosen_ stays 8.
    if (chosen_ == count_) return std::nullopt;
    ++chosen_;
    tokens_.push_back(engine::sampling::greedy(logits));
    return tokens_.back();
  }
  void ended(SequenceEnd end, const std::string&) override {
    {
      std::lock_guard lock(log_.mutex);
      // A sequence that ended before choosing anything was never added to active, so it must not
      // be subtracted.
      if (chosen_ > 0) --log_.active;
    }
    // Comes last, so that a thread woken by wait finds the log, chosen_ and tokens_ up to date. A
    // promise takes one value, so a second call to ended would throw.
    done_.set_value(end);
  }
  // May be called once per sequence, because get uses up the future.
  SequenceEnd wait() { return future_.get(); }
  int chosen() const { return chosen_; }
  const std::vector<std::int32_t>& tokens() const { return tokens_; }

 private:
  int id_, count_, cancelAfter_;
  int chosen_ = 0;
  std::vector<std::int32_t> tokens_;
  Log& log_;
  std::promise<SequenceEnd> done_;
  // Initialised from done_, which must therefore be declared before it.
  std::future<SequenceEnd> future_ = done_.get_future();
};

// The text model of the fixture that make_chat_model.py writes; null after a failure.
std::unique_ptr<engine::transformer::Model> loadModel() {
  // MODEL_GGUF_MODELS has to be a string literal, as it is joined to the file name at compile
  // time.
  auto file = engine::gguf::File::open(MODEL_GGUF_MODELS "/text.gguf");
  if (!file) {
    ADD_FAILURE() << file.error().message;
    return nullptr;
  }
  auto model = engine::transformer::Model::load(*file, {});
  if (!model) {
    ADD_FAILURE() << model.error().message;
    return nullptr;
  }
  return std::move(*model);
}

// Makes n equal tokens, each with the character code of a (97 in ASCII) as its id.
std::vector<std::int32_t> prompt(std::size_t n) { return std::vector<std::int32_t>(n, 'a'); }

TEST(BatchScheduler, RunsAtMostTheBoundAtOnceAndTheRestInOrder) {
  Log log;
  std::vector<std::shared_ptr<Recorded>> sequences;
  auto model = loadModel();
  ASSERT_NE(model, nullptr);
  {
    // The log and the sequences are declared outside this scope so that they outlive the
    // scheduler; the log is then read without its mutex.
    BatchScheduler scheduler(std::move(model), 64, 2, 512);
    for (int i = 0; i < 5; ++i) {
      sequences.push_back(std::make_shared<Recorded>(i, prompt(5 + i), 8, log));
      scheduler.submit(sequences.back());
    }
    for (auto& s : sequences) EXPECT_EQ(s->wait(), SequenceEnd::finished);
  }
  EXPECT_EQ(log.mostActive, 2);
  EXPECT_EQ(log.started, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto& s : sequences) EXPECT_EQ(s->chosen(), 8);
}

TEST(BatchScheduler, EndsSequencesThatAreCancelledOrFull) {
  Log log;
  auto model = loadModel();
  ASSERT_NE(model, nullptr);
  BatchScheduler scheduler(std::move(model), 40, 4, 16);
  // A prompt longer than one forward pass goes in pieces.
  auto chunked = std::make_shared<Recorded>(0, prompt(30), 3, log);
  auto cancelled = std::make_shared<Recorded>(1, prompt(4), 1000, log, 3);
  // The count of 1000 is out of reach in a context of 40, so only the lack of room can end this
  // one.
  auto full = std::make_shared<Recorded>(2, prompt(10), 1000, log);
  for (const auto& s : {chunked, cancelled, full}) scheduler.submit(s);
  EXPECT_EQ(chunked->wait(), SequenceEnd::finished);
  EXPECT_EQ(cancelled->wait(), SequenceEnd::cancelled);
  EXPECT_EQ(cancelled->chosen(), 4);  // cancelled while choosing the 4th: no forward pass after it
  EXPECT_EQ(full->wait(), SequenceEnd::contextFull);
  EXPECT_EQ(full->chosen(), 40 - 10 + 1);  // the last prediction needs no room of its own
}

// Prompts that begin alike share the keys and values of their beginning;
// each must still continue exactly as it does alone.
TEST(BatchScheduler, PromptsThatBeginAlikeContinueAsEachAlone) {
  std::vector<std::int32_t> base;
  // Gives 3, 40, 77, 114, 151, 188, 25 and so on. As 37 and 200 have no common factor, the 24 ids
  // are all different, so a mix-up of positions has a chance to show.
  for (int i = 0; i < 24; ++i) base.push_back(3 + (i * 37) % 200);
  auto extended = [&](std::vector<std::int32_t> tail) {
    auto p = base;
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<std::int32_t>> together;  // submitted at once
    std::vector<std::int32_t> after;                  // submitted once they have ended
  };
  const std::vector<Case> cases{
      {"the same prompt three times at once", {base, base, base}, {}},
      {"different endings of one beginning", {extended({7}), extended({8, 9, 10})}, {}},
      {"a prompt that continues a finished one", {base}, extended({11, 12})},
      {"a finished prompt again", {base}, base},
      {"a prompt shorter than a finished one",
       {extended({5, 6, 7})},
       std::vector<std::int32_t>(base.begin(), base.begin() + 10)},
  };
  // The reference run: a fresh model and scheduler with nothing to share, and a pass limit of 512,
  // well above the longest prompt of 27 tokens, so that the prompt needs no splitting. The tokens
  // are returned as a copy, which outlives the sequence.
  auto alone = [](const std::vector<std::int32_t>& p) {
    Log log;
    auto model = loadModel();
    BatchScheduler scheduler(std::move(model), 64, 4, 512);
    auto s = std::make_shared<Recorded>(0, p, 6, log);
    scheduler.submit(s);
    EXPECT_EQ(s->wait(), SequenceEnd::finished);
    return s->tokens();
  };
  for (const auto& c : cases) {
    Log log;
    auto model = loadModel();
    ASSERT_NE(model, nullptr);
    // Pieces of 16 tokens: a shared beginning spans several passes.
    BatchScheduler scheduler(std::move(model), 64, 4, 16);
    std::vector<std::shared_ptr<Recorded>> together;
    for (const auto& p : c.together) together.push_back(std::make_shared<Recorded>(0, p, 6, log));
    for (const auto& s : together) scheduler.submit(s);
    for (std::size_t i = 0; i < together.size(); ++i) {
      EXPECT_EQ(together[i]->wait(), SequenceEnd::finished) << c.what;
      EXPECT_EQ(together[i]->tokens(), alone(c.together[i])) << c.what << ", sequence " << i;
    }
    if (c.after.empty()) continue;
    // The earlier sequences have all been waited for, so this prompt meets a scheduler that has
    // finished related ones. In the last case it is the first 10 tokens of a 27-token prompt.
    auto after = std::make_shared<Recorded>(1, c.after, 6, log);
    scheduler.submit(after);
    EXPECT_EQ(after->wait(), SequenceEnd::finished) << c.what;
    EXPECT_EQ(after->tokens(), alone(c.after)) << c.what << ", the later sequence";
  }
}

}  // namespace
}  // namespace model::gguf::testing
