#include "batch_scheduler.hpp"

#include <algorithm>

namespace model::gguf {
namespace {

constexpr std::size_t kPromptPieceWhileDecoding = 128;

}  // namespace

struct BatchScheduler::Slot {
  std::shared_ptr<Sequence> sequence;
  engine::transformer::KvCache cache;
  std::size_t prefilled = 0;           // prompt tokens already in the cache
  std::optional<std::int32_t> next;    // the chosen token not yet in the cache
  std::vector<float> logits;
  bool wantsChoice = false;            // this step's forward gives it logits
  std::optional<std::int32_t> chosen;  // result of this step's choice
};

BatchScheduler::BatchScheduler(std::unique_ptr<engine::transformer::Model> model, std::uint32_t contextSize,
                               std::uint32_t maxActive, std::uint32_t batchTokens)
    : model_(std::move(model)),
      contextSize_(contextSize),
      maxActive_(std::max<std::uint32_t>(1, maxActive)),
      batchTokens_(std::max<std::uint32_t>(maxActive_, batchTokens)) {
  thread_ = std::thread([this] { run(); });
}

BatchScheduler::~BatchScheduler() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BatchScheduler::submit(std::shared_ptr<Sequence> sequence) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(sequence));
  }
  wake_.notify_all();
}

void BatchScheduler::admitLocked() {
  while (slots_.size() < maxActive_ && !queue_.empty()) {
    auto slot = std::make_unique<Slot>(Slot{std::move(queue_.front()),
                                            spareCaches_.empty() ? model_->newCache(contextSize_)
                                                                 : std::move(spareCaches_.back()),
                                            0, std::nullopt, {}, false, std::nullopt});
    if (!spareCaches_.empty()) spareCaches_.pop_back();
    queue_.pop_front();
    slot->cache.clear();
    slot->logits.resize(model_->vocabSize());
    slots_.push_back(std::move(slot));
  }
}

void BatchScheduler::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || !slots_.empty(); });
      if (stopping_) {
        for (auto& s : slots_) s->sequence->ended(SequenceEnd::cancelled, {});
        for (auto& s : queue_) s->ended(SequenceEnd::cancelled, {});
        slots_.clear();
        queue_.clear();
        return;
      }
      admitLocked();
    }
    step();
  }
}

// One forward pass and the choices after it; false when nothing could run.
bool BatchScheduler::step() {
  auto finish = [&](std::size_t i, SequenceEnd end, const std::string& message) {
    slots_[i]->sequence->ended(end, message);
    spareCaches_.push_back(std::move(slots_[i]->cache));
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (std::size_t i = slots_.size(); i-- > 0;) {
    Slot& s = *slots_[i];
    if (s.sequence->cancelled()) {
      finish(i, SequenceEnd::cancelled, {});
    } else if (s.next && s.cache.length() >= s.cache.capacity()) {
      finish(i, SequenceEnd::contextFull, {});
    }
  }
  if (slots_.empty()) return false;

  // Decode steps first (one token each), then prompt pieces in the room left.
  const std::uint32_t room = batchTokens_;
  std::vector<engine::transformer::BatchItem> batch;
  std::vector<Slot*> owners;
  std::size_t used = 0;
  for (auto& slot : slots_) {
    Slot& s = *slot;
    s.wantsChoice = false;
    if (!s.next) continue;
    batch.push_back({&s.cache, std::span<const std::int32_t>(&*s.next, 1), s.logits.data(), false});
    owners.push_back(&s);
    s.wantsChoice = true;
    ++used;
  }
  // While others decode, prompts go in smaller pieces, so that a new
  // arrival delays their next token by a fraction of a long prefill.
  const std::size_t promptRoom = used > 0 ? std::min<std::size_t>(room, used + kPromptPieceWhileDecoding) : room;
  for (auto& slot : slots_) {
    Slot& s = *slot;
    if (s.next || used >= promptRoom) continue;
    const auto& prompt = s.sequence->prompt();
    const std::size_t take = std::min<std::size_t>(prompt.size() - s.prefilled, promptRoom - used);
    const bool last = s.prefilled + take == prompt.size();
    batch.push_back({&s.cache, std::span<const std::int32_t>(prompt.data() + s.prefilled, take),
                     last ? s.logits.data() : nullptr, false});
    owners.push_back(&s);
    s.prefilled += take;
    s.wantsChoice = last;
    used += take;
  }
  auto ran = model_->forward(batch);
  if (!ran) {
    for (std::size_t i = slots_.size(); i-- > 0;) finish(i, SequenceEnd::failed, ran.error().message);
    return false;
  }
  // Choosing (masks, sampling) runs on the pool's threads, one sequence each.
  std::vector<Slot*> choosing;
  for (auto& slot : slots_) {
    if (slot->wantsChoice) choosing.push_back(slot.get());
  }
  model_->pool().parallelFor(choosing.size(), [&](std::size_t i, unsigned) {
    Slot& s = *choosing[i];
    s.chosen = s.sequence->choose(s.logits);
  });
  for (std::size_t i = slots_.size(); i-- > 0;) {
    Slot& s = *slots_[i];
    if (!s.wantsChoice) continue;
    if (!s.chosen) {
      finish(i, SequenceEnd::finished, {});
    } else {
      s.next = s.chosen;
    }
  }
  return true;
}

}  // namespace model::gguf
