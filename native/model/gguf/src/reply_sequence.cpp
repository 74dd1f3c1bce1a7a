/*
 * Turns the logits of each step into the next token of a reply, keeping it inside its grammar and
 * token budget, and passes the text on to a waiting thread. choose() has sample() pick an
 * acceptable token and apply() append its bytes to raw_, advance the grammar state and switch
 * modes when a tool call begins or completes. publish() moves finished text from raw_ into a queue
 * that nextPiece() drains. The mutex covers only that queue and the end; result() reads the other
 * fields after ended() has set end_ under it.
 */
#include "reply_sequence.hpp"

#include <cmath>
#include <limits>

#include "common/utf8.hpp"
#include "engine/tokenizer/stream_decoder.hpp"

namespace model::gguf {
namespace {

constexpr std::string_view kCallMarker = "<tool_call>";
constexpr std::size_t kTriesBeforeMask = 4;

// Invalid bytes become U+FFFD: replies are text.
std::string sanitized(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto rune = common::decodeRune(bytes);
    out += rune.valid ? bytes.substr(0, rune.size) : std::string_view("\xEF\xBF\xBD");
    bytes.remove_prefix(rune.size);
  }
  return out;
}

}  // namespace

// The grammar state keeps a pointer into the plan's grammar, which plan_ holds alive; the
// vocabulary is held by reference and must outlive the sequence.
ReplySequence::ReplySequence(std::vector<std::int32_t> prompt, const Vocabulary& vocabulary, ReplyPlan plan)
    : Sequence(std::move(prompt)), vocabulary_(vocabulary), plan_(std::move(plan)) {
  if (plan_.sampling) sampler_.emplace(*plan_.sampling);
  if (plan_.schema) {
    mode_ = Mode::structured;
    state_ = std::make_unique<JsonState>(*plan_.schema);
  }
}

// Returning none makes the scheduler end the sequence as finished, so constraintFailure_ is the
// only sign that the grammar stopped it.
std::optional<std::int32_t> ReplySequence::fail(std::string why) {
  constraintFailure_ = std::move(why);
  return std::nullopt;
}

bool ReplySequence::over() {
  if ((mode_ == Mode::structured || mode_ == Mode::call) && state_->done()) return true;
  if (mode_ == Mode::afterCall && plan_.callStyle == CallStyle::leading) return true;
  if (generated_ >= plan_.budget) {
    budgetSpent_ = true;
    return true;
  }
  return false;
}

// A reply that has taken its last token ends with it: the forward pass over
// that token would cost a whole step and give logits nothing reads.
std::optional<std::int32_t> ReplySequence::choose(std::span<float> logits) {
  // This first check also catches a budget of zero, and it keeps plan_.budget - generated_ - 1
  // from wrapping below zero in the code that follows.
  if (over()) return std::nullopt;
  const std::int32_t id = sample(logits);
  if (id < 0) return fail("no token of the vocabulary can continue the reply within its budget");
  if (vocabulary_.ends[static_cast<std::size_t>(id)] != 0) return std::nullopt;
  apply(id);
  ++generated_;
  if (over()) return std::nullopt;
  return id;
}

// Compares bytes with tokens, counting one token for each missing byte: with 5 tokens left, a
// prefix needing 6 more bytes is refused. Works on a copy, so state stays as it was.
bool ReplySequence::fits(const JsonState& state, std::string_view bytes, std::uint64_t budgetAfter) const {
  JsonState next(state);
  return next.feed(bytes) && next.minRemaining() <= budgetAfter;
}

// Where a tool-call marker begins in the bytes generated since the last
// search point followed by `bytes`, as a position in raw_ + bytes.
std::optional<std::size_t> ReplySequence::markerIn(std::string_view bytes, std::size_t from) const {
  std::string window = raw_.substr(std::min(from, raw_.size()));
  window += bytes;
  const auto at = window.find(kCallMarker);
  if (at == std::string::npos) return std::nullopt;
  return std::min(from, raw_.size()) + at;
}

// The result depends on raw_ being empty, so it has to be taken before the token's bytes are
// appended.
std::string_view ReplySequence::bytesOf(std::int32_t id) const {
  std::string_view bytes = vocabulary_.bytes[static_cast<std::size_t>(id)];
  // SentencePiece writes a space before the first word, which text drops.
  if (raw_.empty() && vocabulary_.dropsLeadingSpace && !bytes.empty() && bytes.front() == ' ') bytes.remove_prefix(1);
  return bytes;
}

bool ReplySequence::acceptable(std::int32_t id) const {
  const std::string_view bytes = bytesOf(id);
  const bool end = vocabulary_.ends[static_cast<std::size_t>(id)] != 0;
  const std::uint64_t left = plan_.budget - generated_ - 1;
  switch (mode_) {
    case Mode::structured:
      if (end) return state_->canEnd();
      // A token without bytes would spend budget without bringing the value closer to its end.
      return !bytes.empty() && fits(*state_, bytes, left);
    case Mode::call: return !end && !bytes.empty() && fits(*state_, bytes, left);
    case Mode::free:
    case Mode::afterCall:
      if (end || bytes.empty()) return true;
      if (plan_.callStyle == CallStyle::marker) {
        // A marker may be spread over several tokens, so the search steps back by its 11 bytes:
        // with 30 bytes in raw_ it starts at 19. callStart_ keeps it from finding the marker of an
        // earlier call again.
        const std::size_t from = raw_.size() > kCallMarker.size() ? raw_.size() - kCallMarker.size() : 0;
        if (auto at = markerIn(bytes, std::max(from, callStart_))) {
          const std::string all = raw_ + std::string(bytes);
          return fits(JsonState(*plan_.calls), std::string_view(all).substr(*at + kCallMarker.size()), left);
        }
      }
      if (plan_.callStyle == CallStyle::leading && raw_.empty() && bytes.front() == '{') {
        return fits(JsonState(*plan_.calls), bytes, left);
      }
      return true;
  }
  return false;
}

std::int32_t ReplySequence::sample(std::span<float> logits) {
  auto pick = [&] { return sampler_ ? sampler_->sample(logits) : engine::sampling::greedy(logits); };
  constexpr float kNever = -std::numeric_limits<float>::infinity();
  // The model's own choice is usually allowed; the mask is made only when not.
  for (std::size_t attempt = 0; attempt < kTriesBeforeMask; ++attempt) {
    const std::int32_t id = pick();
    if (std::isinf(logits[static_cast<std::size_t>(id)])) return -1;
    if (acceptable(id)) return id;
    // Ruling the token out makes the next pick a different one; an infinite logit on a pick means
    // that no candidate is left.
    logits[static_cast<std::size_t>(id)] = kNever;
  }
  std::size_t allowed = 0;
  if (mode_ == Mode::structured || mode_ == Mode::call) {
    // The trie covers only tokens that carry text, so end tokens are set separately: allowed once
    // a structured value is whole, never inside a call.
    allowed = vocabulary_.trie->allowed(*state_, plan_.budget - generated_ - 1, scratch_, mask_);
    const bool endOk = mode_ == Mode::structured && state_->canEnd();
    for (auto id : vocabulary_.endIds) {
      mask_[static_cast<std::size_t>(id)] = endOk ? 1 : 0;
      allowed += endOk ? 1 : 0;
    }
  } else {
    mask_.assign(logits.size(), 0);
    for (std::size_t i = 0; i < logits.size(); ++i) {
      mask_[i] = acceptable(static_cast<std::int32_t>(i)) ? 1 : 0;
      allowed += mask_[i];
    }
  }
  if (allowed == 0) return -1;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (i >= mask_.size() || mask_[i] == 0) logits[i] = kNever;
  }
  return pick();
}

void ReplySequence::apply(std::int32_t id) {
  const std::string_view bytes = bytesOf(id);
  if (mode_ == Mode::structured) {
    state_->feed(bytes);
    raw_ += bytes;
    return;
  }
  auto callDone = [&] {
    calls_.push_back(raw_.substr(callStart_));
    mode_ = Mode::afterCall;
    callStart_ = raw_.size();
  };
  if (mode_ == Mode::call) {
    state_->feed(bytes);
    raw_ += bytes;
    if (state_->done()) callDone();
    return;
  }
  const std::size_t before = raw_.size();
  // With "Hi<tool_" in raw_ and "call>" arriving, the search starts at 0 and finds the marker at
  // 2, so the call starts at 13 and textEnd_ becomes 2. Later calls leave textEnd_ alone, so no
  // text after the first call is published.
  const std::size_t from = std::max(before > kCallMarker.size() ? before - kCallMarker.size() : 0, callStart_);
  raw_ += bytes;
  std::optional<std::size_t> callAt;
  if (plan_.callStyle == CallStyle::marker) {
    if (auto at = raw_.find(kCallMarker, from); at != std::string::npos) callAt = at + kCallMarker.size();
    if (callAt && textEnd_ == std::string::npos) textEnd_ = *callAt - kCallMarker.size();
  } else if (plan_.callStyle == CallStyle::leading && before == 0 && !bytes.empty() && bytes.front() == '{') {
    callAt = 0;
    textEnd_ = 0;
  }
  if (callAt) {
    mode_ = Mode::call;
    callStart_ = *callAt;
    state_ = std::make_unique<JsonState>(*plan_.calls);
    // The token that completes the marker may already carry the first bytes of the call;
    // acceptable() has checked that they fit.
    state_->feed(std::string_view(raw_).substr(callStart_));
    if (state_->done()) callDone();
  }
  // The mode may have just become call; publishing still has to run then, to release text held
  // back before the marker.
  if (mode_ == Mode::free || textEnd_ != std::string::npos) publish(false);
}

void ReplySequence::publish(bool all) {
  std::size_t limit = textEnd_ != std::string::npos ? textEnd_ : raw_.size();
  if (limit <= checked_) return;
  if (!all && textEnd_ == std::string::npos) {
    // Bytes that may begin a tool-call marker or complete a character wait.
    if (plan_.callStyle == CallStyle::marker) {
      const std::string_view tail = std::string_view(raw_).substr(checked_, limit - checked_);
      // Tries the longest possible marker beginning first: for "Hi<tool_" it holds back 6 bytes
      // and lets "Hi" go. If the following bytes turn out not to form the marker, a later call
      // publishes them.
      for (std::size_t k = std::min(kCallMarker.size() - 1, tail.size()); k > 0; --k) {
        if (tail.substr(tail.size() - k) == kCallMarker.substr(0, k)) {
          limit -= k;
          break;
        }
      }
    }
    limit -= engine::tokenizer::incompleteUTF8Tail(std::string_view(raw_).substr(checked_, limit - checked_));
  }
  if (limit <= checked_) return;
  std::string piece = sanitized(std::string_view(raw_).substr(checked_, limit - checked_));
  checked_ = limit;
  published_ += piece;
  {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(piece));
  }
  changed_.notify_all();
}

void ReplySequence::ended(SequenceEnd end, const std::string& message) {
  // Flushes what was held back before end_ is set, so that the reader gets the last piece ahead of
  // the end. Structured replies publish no text and are handed over whole by result().
  if (mode_ != Mode::structured) publish(true);
  {
    std::lock_guard lock(mutex_);
    end_ = end;
    endMessage_ = message;
  }
  changed_.notify_all();
}

std::optional<std::string> ReplySequence::nextPiece() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return taken_ < pieces_.size() || end_; });
  // Queued pieces come before the end, even if the reply has already ended. Each is moved out
  // once; published_ keeps its own copy for result().
  if (taken_ < pieces_.size()) return std::move(pieces_[taken_++]);
  return std::nullopt;
}

ReplyResult ReplySequence::result() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return end_.has_value(); });
  ReplyResult r;
  r.end = *end_;
  r.message = endMessage_;
  r.budgetSpent = budgetSpent_;
  r.text = published_;
  // Set however the reply ended, so after a cancellation or a spent budget it may hold only the
  // beginning of a value.
  if (mode_ == Mode::structured) r.json = raw_;
  r.calls = calls_;
  r.constraintFailure = constraintFailure_;
  return r;
}

}  // namespace model::gguf
