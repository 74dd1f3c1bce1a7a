#pragma once
// Text to token ids and back, for the two tokenizer kinds model files carry.
//
// A Tokenizer is immutable once built; copies share their tables, and any
// number of threads may use one at the same time.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tokenizer/error.hpp"
#include "engine/tokenizer/vocabulary.hpp"

namespace engine::tokenizer {

struct EncodeOptions {
  // Read control-token texts in the input ("<|im_start|>") as those tokens.
  // Off by default: text from users stays text, whatever it contains.
  // User-defined tokens (Qwen's <think>, <tool_call>) are not control tokens:
  // they are matched whole either way, as the model's own tokenizer does.
  bool parseSpecial = false;
};

// One part of a rendered prompt: chat markers are `special` (read as control
// tokens where the vocabulary has them), message text is not. Neighbouring
// text is tokenized as one text, as if the prompt were one string.
struct PromptPiece {
  std::string_view text;
  bool special = false;
};

struct DecodeOptions {
  // Write control tokens as their text instead of leaving them out.
  bool renderSpecial = false;
};

class Tokenizer {
 public:
  // Errors: BadVocabulary (sizes that differ, ids out of range, missing byte
  // tokens), UnknownPreTokenizer.
  static Result<Tokenizer> create(Vocabulary vocabulary);

  // Never adds BOS; callers that build prompts decide (see addBos()).
  std::vector<TokenId> encode(std::string_view text, EncodeOptions options = {}) const;
  // A prompt of markers and text; user text in it stays text whatever it holds.
  std::vector<TokenId> encode(std::span<const PromptPiece> pieces) const;

  // The bytes of the whole sequence, exactly: no UTF-8 repair. The dummy
  // space a SentencePiece-style tokenizer puts before the text is dropped.
  std::string decode(std::span<const TokenId> ids, DecodeOptions options = {}) const;

  // The bytes one token contributes (before dropping the dummy space); empty
  // for ids out of range and, unless rendered, for control tokens.
  std::string_view tokenBytes(TokenId id, DecodeOptions options = {}) const;

  std::size_t size() const;
  ModelKind kind() const;
  TokenType type(TokenId id) const;
  // The id of a token by its exact text, whatever its type.
  std::optional<TokenId> find(std::string_view text) const;
  const std::string& text(TokenId id) const;

  std::optional<TokenId> bos() const;
  std::optional<TokenId> eos() const;
  std::optional<TokenId> eot() const;
  bool addBos() const;
  // Whether decoding drops one leading space (the dummy prefix).
  bool stripsLeadingSpace() const;
  bool isEndOfGeneration(TokenId id) const;

  struct Tables;

 private:
  explicit Tokenizer(std::shared_ptr<const Tables> tables) : t_(std::move(tables)) {}
  std::shared_ptr<const Tables> t_;
};

}  // namespace engine::tokenizer
