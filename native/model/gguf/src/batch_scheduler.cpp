#include "batch_scheduler.hpp"

#include <algorithm>

namespace model::gguf {
namespace {

constexpr std::size_t kPromptPieceWhileDecoding = 128;

std::size_t commonPrefix(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
  const auto n = std::min(a.size(), b.size());
  return static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin()).first - a.begin());
}

// Of a prompt's beginning, what may come from another cache: all but its
// last token, whose logits the sequence needs from a pass of its own.
std::size_t shareable(std::span<const std::int32_t> other, const std::vector<std::int32_t>& prompt) {
  return prompt.empty() ? 0 : std::min(commonPrefix(other, prompt), prompt.size() - 1);
}

}  // namespace

struct BatchScheduler::Slot {
  std::shared_ptr<Sequence> sequence;
  engine::transformer::KvCache cache;
  std::size_t prefilled = 0;           // prompt tokens already in the cache
  std::optional<std::int32_t> next;    // the chosen token not yet in the cache
  std::vector<float> logits;
  std::vector<std::int32_t> held;      // the tokens the cache holds keys and values for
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
    std::shared_ptr<Sequence> sequence = std::move(queue_.front());
    queue_.pop_front();
    const auto& prompt = sequence->prompt();
    // The spare cache that holds most of this prompt's beginning, else a new one.
    std::size_t best = spare_.size(), most = 0;
    for (std::size_t i = 0; i < spare_.size(); ++i) {
      const std::size_t n = shareable(spare_[i].held, prompt);
      if (best == spare_.size() || n > most) {
        best = i;
        most = n;
      }
    }
    auto slot = std::make_unique<Slot>(Slot{std::move(sequence),
                                            best < spare_.size() ? std::move(spare_[best].cache)
                                                                 : model_->newCache(contextSize_),
                                            most, std::nullopt, {}, {}, false, std::nullopt});
    if (best < spare_.size()) spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(best));
    slot->cache.truncate(static_cast<std::uint32_t>(most));
    slot->held.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(most));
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

// Before slot i computes its next prompt piece: takes what another active
// cache holds of its beginning, and says whether it should compute now
// (false: an earlier sequence is about to compute more of that beginning).
bool BatchScheduler::sharePrefix(std::size_t i) {
  Slot& s = *slots_[i];
  const auto& prompt = s.sequence->prompt();
  Slot* donor = nullptr;
  std::size_t most = s.prefilled;
  for (auto& other : slots_) {
    if (other.get() == &s) continue;
    const std::size_t n = shareable(other->held, prompt);
    if (n > most) {
      donor = other.get();
      most = n;
    }
  }
  if (donor != nullptr && s.cache.extendFrom(donor->cache, static_cast<std::uint32_t>(most))) {
    s.prefilled = most;
    s.held.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(most));
  }
  for (std::size_t j = 0; j < i; ++j) {
    const Slot& d = *slots_[j];
    const auto& theirs = d.sequence->prompt();
    if (d.held.size() < theirs.size() && shareable(theirs, prompt) > s.prefilled) return false;
  }
  return true;
}

// One forward pass and the choices after it; false when nothing could run.
bool BatchScheduler::step() {
  auto finish = [&](std::size_t i, SequenceEnd end, const std::string& message) {
    slots_[i]->sequence->ended(end, message);
    if (end == SequenceEnd::failed) {
      slots_[i]->cache.clear();
      slots_[i]->held.clear();
    }
    spare_.push_back({std::move(slots_[i]->cache), std::move(slots_[i]->held)});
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
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = *slots_[i];
    if (s.next || used >= promptRoom) continue;
    const auto& prompt = s.sequence->prompt();
    if (!sharePrefix(i)) continue;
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
  for (std::size_t i = 0; i < batch.size(); ++i) {
    owners[i]->held.insert(owners[i]->held.end(), batch[i].tokens.begin(), batch[i].tokens.end());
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
