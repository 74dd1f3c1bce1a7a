#pragma once
// One reply as the engine thread generates it: picks each token (sampling,
// the JSON automaton of a schema or of a tool call, end-of-turn tokens, the
// token budget), turns tokens into text, and hands whole text pieces and the
// end to the thread that waits for the reply.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch_scheduler.hpp"
#include "engine/sampling/sampler.hpp"
#include "json_grammar.hpp"
#include "token_trie.hpp"

namespace model::gguf {

// What every reply of one model shares.
struct Vocabulary {
  std::vector<std::string> bytes;  // per token; empty for control tokens
  std::vector<std::uint8_t> ends;  // per token: ends the reply
  std::vector<std::int32_t> endIds;  // the tokens that do
  bool dropsLeadingSpace = false;  // the reply's first space is the tokenizer's, not text
  std::unique_ptr<TokenTrie> trie;
};

// How the chat format writes a tool call.
enum class CallStyle {
  none,     // no tools offered
  marker,   // <tool_call>\n{"name": ..., "arguments": ...}\n</tool_call>, several per turn
  leading,  // the whole reply is one {"name": ..., "arguments"/"parameters": ...}
};

struct ReplyPlan {
  std::uint32_t budget = 0;  // tokens the reply may take
  std::optional<engine::sampling::SamplerOptions> sampling;  // absent: greedy
  std::shared_ptr<const Grammar> schema;  // a structured reply
  CallStyle callStyle = CallStyle::none;
  std::shared_ptr<const Grammar> calls;  // one call's text after the marker (or the whole reply)
};

struct ReplyResult {
  SequenceEnd end = SequenceEnd::finished;
  std::string message;             // a failure's account
  bool budgetSpent = false;        // stopped by the budget, not by an end token
  std::string text;                // the published text, whole
  std::optional<std::string> json; // the structured reply
  std::vector<std::string> calls;  // each call's JSON object text
  std::optional<std::string> constraintFailure;  // the automaton could not go on
};

class ReplySequence final : public Sequence {
 public:
  ReplySequence(std::vector<std::int32_t> prompt, const Vocabulary& vocabulary, ReplyPlan plan);

  std::optional<std::int32_t> choose(std::span<float> logits) override;
  void ended(SequenceEnd end, const std::string& message) override;

  // Waiting side: the next text piece, or none once the reply has ended.
  std::optional<std::string> nextPiece();
  ReplyResult result();

 private:
  enum class Mode { free, structured, call, afterCall };
  // The reply takes no more tokens (sets budgetSpent_ when the budget ends it).
  bool over();
  std::int32_t sample(std::span<float> logits);
  std::string_view bytesOf(std::int32_t id) const;
  bool acceptable(std::int32_t id) const;
  bool fits(const JsonState& state, std::string_view bytes, std::uint64_t budgetAfter) const;
  std::optional<std::size_t> markerIn(std::string_view bytes, std::size_t from) const;
  void apply(std::int32_t id);
  void publish(bool all);
  std::optional<std::int32_t> fail(std::string why);

  const Vocabulary& vocabulary_;
  const ReplyPlan plan_;
  std::optional<engine::sampling::Sampler> sampler_;
  Mode mode_ = Mode::free;
  std::unique_ptr<JsonState> state_;
  TokenTrie::Scratch scratch_;
  std::vector<std::uint8_t> mask_;
  std::uint32_t generated_ = 0;
  std::string raw_;                // every byte generated
  std::size_t textEnd_ = std::string::npos;  // where published text stops for good (a tool call began)
  std::size_t callStart_ = 0;
  std::size_t checked_ = 0;        // raw_ bytes turned into published text
  std::string published_;
  std::optional<std::string> constraintFailure_;
  std::vector<std::string> calls_;
  bool budgetSpent_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pieces_;
  std::size_t taken_ = 0;
  std::optional<SequenceEnd> end_;
  std::string endMessage_;
};

}  // namespace model::gguf
