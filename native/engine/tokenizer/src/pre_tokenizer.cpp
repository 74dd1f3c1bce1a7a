#include "pre_tokenizer.hpp"

#include <unicode/uchar.h>

#include "common/utf8.hpp"

namespace engine::tokenizer::detail {
namespace {

enum class Class : unsigned char { Letter, Number, Space, Other };

struct Symbol {
  char32_t rune;  // U+FFFD for a byte that is not UTF-8
  Class cls;
  std::size_t offset;  // byte offset in the text
};

Class classify(char32_t c, bool valid) {
  if (!valid) return Class::Other;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  if (mask & U_GC_L_MASK) return Class::Letter;
  if (mask & U_GC_N_MASK) return Class::Number;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) return Class::Space;
  return Class::Other;
}

bool isLineBreak(char32_t c) { return c == '\r' || c == '\n'; }

// Case-insensitive ASCII letter test; 's' also matches U+017F (long s),
// which Unicode case folding makes equal to it.
bool letterIs(char32_t c, char lower, bool ignoreCase) {
  if (c == static_cast<char32_t>(lower)) return true;
  if (!ignoreCase) return false;
  if (c == static_cast<char32_t>(lower - 'a' + 'A')) return true;
  return lower == 's' && c == 0x17F;
}

class Matcher {
 public:
  // Matches inside symbols [.., end).
  Matcher(const std::vector<Symbol>& s, std::size_t end, PreTokenizerRule rule) : s_(s), n_(end), rule_(rule) {}

  // The end of the piece that starts at `i` (always > i).
  std::size_t match(std::size_t i) const {
    if (auto e = contraction(i)) return e;
    return rule_ == PreTokenizerRule::Gpt2 || rule_ == PreTokenizerRule::SmolLM ? gpt2(i) : llama3(i);
  }

 private:
  Class cls(std::size_t i) const { return s_[i].cls; }
  char32_t rune(std::size_t i) const { return s_[i].rune; }

  std::size_t run(std::size_t i, Class c) const {
    while (i < n_ && cls(i) == c) ++i;
    return i;
  }

  // 's 't 're 've 'm 'll 'd; 0 when none matches.
  std::size_t contraction(std::size_t i) const {
    if (rune(i) != '\'' || i + 1 >= n_) return 0;
    const bool ic = rule_ == PreTokenizerRule::Llama3 || rule_ == PreTokenizerRule::Qwen2;
    const char32_t a = rune(i + 1);
    if (letterIs(a, 's', ic) || letterIs(a, 't', ic) || letterIs(a, 'm', ic) || letterIs(a, 'd', ic)) return i + 2;
    if (i + 2 >= n_) return 0;
    const char32_t b = rune(i + 2);
    if ((letterIs(a, 'r', ic) && letterIs(b, 'e', ic)) || (letterIs(a, 'v', ic) && letterIs(b, 'e', ic)) ||
        (letterIs(a, 'l', ic) && letterIs(b, 'l', ic)))
      return i + 3;
    return 0;
  }

  // \s+(?!\S) then \s+, for a whitespace run starting at i.
  std::size_t spaces(std::size_t i) const {
    const std::size_t j = run(i, Class::Space);
    // Leave the last space to the word after it, unless the run ends the text.
    if (j == n_ || j - i < 2) return j;
    return j - 1;
  }

  std::size_t gpt2(std::size_t i) const {
    const std::size_t k = (rune(i) == ' ' && i + 1 < n_) ? i + 1 : i;
    if (cls(k) == Class::Letter || cls(k) == Class::Number || cls(k) == Class::Other) {
      if (k == i + 1 || cls(i) != Class::Space) return run(k, cls(k));
    }
    return spaces(i);
  }

  std::size_t llama3(std::size_t i) const {
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (cls(i) == Class::Letter) return run(i, Class::Letter);
    if (cls(i) != Class::Number && !isLineBreak(rune(i)) && i + 1 < n_ && cls(i + 1) == Class::Letter)
      return run(i + 1, Class::Letter);
    // \p{N}{1,3} or \p{N}
    if (cls(i) == Class::Number) {
      const std::size_t most = rule_ == PreTokenizerRule::Llama3 ? 3 : 1;
      std::size_t j = i;
      while (j < n_ && j - i < most && cls(j) == Class::Number) ++j;
      return j;
    }
    // ' ?[^\s\p{L}\p{N}]+[\r\n]*'
    const std::size_t k = (rune(i) == ' ' && i + 1 < n_ && cls(i + 1) == Class::Other) ? i + 1 : i;
    if (cls(k) == Class::Other) {
      std::size_t j = run(k, Class::Other);
      while (j < n_ && isLineBreak(rune(j))) ++j;
      return j;
    }
    // \s*[\r\n]+: up to the last line break of the whitespace run.
    const std::size_t j = run(i, Class::Space);
    for (std::size_t p = j; p > i; --p) {
      if (isLineBreak(rune(p - 1))) return p;
    }
    return spaces(i);
  }

  const std::vector<Symbol>& s_;
  std::size_t n_;
  PreTokenizerRule rule_;
};

}  // namespace

std::optional<PreTokenizerRule> preTokenizerRule(std::string_view name) {
  if (name.empty() || name == "default" || name == "gpt2" || name == "gpt-2") return PreTokenizerRule::Gpt2;
  if (name == "llama-bpe") return PreTokenizerRule::Llama3;
  if (name == "qwen2") return PreTokenizerRule::Qwen2;
  if (name == "smollm") return PreTokenizerRule::SmolLM;
  return std::nullopt;
}

void preTokenize(std::string_view text, PreTokenizerRule rule, std::vector<std::string_view>& out) {
  std::vector<Symbol> symbols;
  symbols.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto d = common::decodeRune(text.substr(at));
    symbols.push_back({d.rune, classify(d.rune, d.valid), at});
    at += d.size;
  }
  const auto emit = [&](std::size_t i, std::size_t j) {
    const std::size_t from = symbols[i].offset;
    const std::size_t to = j < symbols.size() ? symbols[j].offset : text.size();
    out.push_back(text.substr(from, to - from));
  };
  const auto matchAll = [&](std::size_t i, std::size_t end) {
    const Matcher matcher(symbols, end, rule);
    while (i < end) {
      const std::size_t j = matcher.match(i);
      emit(i, j);
      i = j;
    }
  };
  if (rule != PreTokenizerRule::SmolLM) {
    matchAll(0, symbols.size());
    return;
  }
  // Digits first, one a piece; the rule runs on the text between them.
  for (std::size_t i = 0; i < symbols.size();) {
    if (symbols[i].cls == Class::Number) {
      emit(i, i + 1);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < symbols.size() && symbols[j].cls != Class::Number) ++j;
    matchAll(i, j);
    i = j;
  }
}

}  // namespace engine::tokenizer::detail
