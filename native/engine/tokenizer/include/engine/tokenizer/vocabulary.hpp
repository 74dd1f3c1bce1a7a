#pragma once
// A tokenizer's vocabulary as a plain value, in the shape a model file's
// tokenizer metadata has, so that it can be filled from a file or by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine::tokenizer {

using TokenId = int32_t;

enum class ModelKind {
  Gpt2,   // byte-level BPE: merges by rank over GPT-2's byte-to-unicode code points
  Llama,  // SentencePiece-style BPE: merges by piece score, "▁" for spaces, <0xNN> byte fallback
};

// Numbered as the model files number them.
enum class TokenType : int32_t {
  Normal = 1,
  Unknown = 2,
  Control = 3,      // chat markers, BOS/EOS: never produced from user text by default
  UserDefined = 4,  // added texts that the model's own tokenizer always matches whole
  Unused = 5,
  Byte = 6,         // <0xNN> byte-fallback pieces
};

struct Vocabulary {
  ModelKind kind = ModelKind::Gpt2;
  std::vector<std::string> tokens;
  std::vector<float> scores;        // Llama kind: higher merges first; may be empty for Gpt2
  std::vector<TokenType> types;     // empty: every token Normal
  std::vector<std::string> merges;  // Gpt2 kind: "left right", best first
  // Gpt2 kind: the pre-tokenizer rule ("llama-bpe", "qwen2", "smollm", "default" or empty).
  std::string preTokenizer;
  std::optional<TokenId> bos;
  std::optional<TokenId> eos;
  std::optional<TokenId> eot;      // end of turn, where the model has one apart from EOS
  std::optional<TokenId> unknown;  // Llama kind: when neither a piece nor a byte token fits
  bool addBos = false;             // callers building a prompt put BOS first
  bool addSpacePrefix = true;      // Llama kind: the dummy "▁" before each text
};

}  // namespace engine::tokenizer
