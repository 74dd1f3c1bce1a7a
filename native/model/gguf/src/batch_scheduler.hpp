#pragma once
// Continuous batching on one engine thread: every active sequence owns a KV
// cache; each step runs one forward pass over the next token of every
// decoding sequence plus a piece of one waiting prompt, then lets each
// sequence choose its next token from its logits. Sequences beyond the bound
// that the caches' memory sets wait in a queue, in order of arrival.
//
// Prompts that begin alike (a shared system prompt, the earlier turns of a
// conversation) compute their common beginning once: a sequence takes those
// positions from a cache that holds them, an active sequence's or one a
// finished sequence left, and waits a step where an earlier sequence is
// about to compute them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/transformer/model.hpp"

namespace model::gguf {

enum class SequenceEnd { finished, contextFull, cancelled, failed };

// One sequence as the engine thread drives it. choose() and ended() run on
// the engine thread (choose() on one of its pool's workers, several
// sequences at once); cancel() on any thread.
class Sequence {
 public:
  explicit Sequence(std::vector<std::int32_t> prompt) : prompt_(std::move(prompt)) {}
  virtual ~Sequence() = default;

  const std::vector<std::int32_t>& prompt() const { return prompt_; }

  // The next token after the logits of the last one, or none to end. A
  // sequence that knows it takes no more tokens after this one ends now
  // (none) instead of asking for a pass over it. `logits` may be changed
  // (masked).
  virtual std::optional<std::int32_t> choose(std::span<float> logits) = 0;
  // Called once, last; `message` explains a failure.
  virtual void ended(SequenceEnd end, const std::string& message) = 0;

  // Stops the sequence before its next forward pass.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::int32_t> prompt_;
  std::atomic<bool> cancelled_{false};
};

class BatchScheduler {
 public:
  // maxActive sequences at once, each with a cache of `contextSize`
  // positions; a forward pass takes at most batchTokens tokens (the model's
  // ModelOptions::maxBatch), at least one per active sequence.
  BatchScheduler(std::unique_ptr<engine::transformer::Model> model, std::uint32_t contextSize, std::uint32_t maxActive,
                 std::uint32_t batchTokens);
  ~BatchScheduler();  // cancels everything and joins the engine thread
  BatchScheduler(const BatchScheduler&) = delete;
  BatchScheduler& operator=(const BatchScheduler&) = delete;

  // The prompt must leave room for one token in the context.
  void submit(std::shared_ptr<Sequence> sequence);

  const engine::transformer::Model& model() const { return *model_; }
  std::uint32_t contextSize() const { return contextSize_; }
  std::uint32_t maxActive() const { return maxActive_; }

 private:
  struct Slot;
  void run();
  void admitLocked();
  bool sharePrefix(std::size_t i);
  bool step();

  std::unique_ptr<engine::transformer::Model> model_;
  const std::uint32_t contextSize_;
  const std::uint32_t maxActive_;
  const std::uint32_t batchTokens_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Sequence>> queue_;
  bool stopping_ = false;

  // Engine thread only.
  std::vector<std::unique_ptr<Slot>> slots_;
  struct Spare {
    engine::transformer::KvCache cache;
    std::vector<std::int32_t> held;  // the tokens it holds keys and values for
  };
  std::vector<Spare> spare_;
  std::thread thread_;
};

}  // namespace model::gguf
