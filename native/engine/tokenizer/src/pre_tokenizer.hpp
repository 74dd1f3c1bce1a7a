#pragma once
// The pre-tokenizers of byte-level BPE: rules that cut text into pieces
// (words with their leading space, digit groups, punctuation runs, whitespace
// runs) before merges run inside each piece. Each rule is the published
// split pattern of its tokenizer, matched by hand over code points with ICU's
// Unicode properties (\p{L}, \p{N}, White_Space).

#include <optional>
#include <string_view>
#include <vector>

namespace engine::tokenizer::detail {

enum class PreTokenizerRule {
  // 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
  Gpt2,
  // (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
  Llama3,
  // As Llama3 with \p{N} one at a time.
  Qwen2,
  // SmolLM's: each \p{N} a piece of its own, then GPT-2's rule between them.
  SmolLM,
};

// "default", "gpt2" and "" name GPT-2's rule; "llama-bpe" Llama 3's; "qwen2"
// Qwen 2's; "smollm" SmolLM's.
std::optional<PreTokenizerRule> preTokenizerRule(std::string_view name);

// Appends the pieces of `text` (views into it) to `out`. Bytes that are not
// UTF-8 count as symbols that are neither letters, digits nor spaces.
void preTokenize(std::string_view text, PreTokenizerRule rule, std::vector<std::string_view>& out);

}  // namespace engine::tokenizer::detail
