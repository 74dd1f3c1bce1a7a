#pragma once
// The vocabulary as a prefix trie over the tokens' byte strings, so that the
// tokens a JSON automaton allows are found by one walk that shares the work
// of common prefixes and leaves every subtree the automaton rejects at its
// first byte. Inside a string nearly every token is allowed, so there the
// tokens of plain string text (whole UTF-8 characters, no quote, backslash
// or control character) are allowed at once, and only the others are walked.

#include <cstdint>
#include <string>
#include <vector>

#include "json_grammar.hpp"

namespace model::gguf {

class TokenTrie {
 public:
  // bytes[id] is what token id writes; empty ones are never allowed.
  explicit TokenTrie(const std::vector<std::string>& bytes);

  // Per-walk memory, reused between steps of one generation.
  struct Scratch {
    std::vector<JsonState> levels;
  };

  // allowed[id] = 1 for every token the state accepts whole and after which
  // the value can still be completed within `budgetAfter` bytes; 0 otherwise.
  // Returns how many are allowed.
  std::size_t allowed(const JsonState& state, std::uint64_t budgetAfter, Scratch& scratch,
                      std::vector<std::uint8_t>& allowed) const;

  std::size_t tokens() const { return tokenCount_; }

 private:
  struct Trie;
  std::size_t walk(const Trie& trie, const JsonState& state, std::uint64_t budgetAfter, Scratch& scratch,
                   std::vector<std::uint8_t>& allowed) const;

  struct Node {
    std::uint32_t firstEdge = 0;
    std::uint32_t edgeCount = 0;
    std::uint32_t firstToken = 0;
    std::uint32_t tokenCount = 0;
  };
  struct Edge {
    std::uint8_t byte;
    std::uint32_t child;
  };
  struct Trie {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::vector<std::int32_t> tokenIds;
    std::size_t maxLength = 0;
  };
  static Trie build(const std::vector<std::string>& bytes, const std::vector<std::int32_t>& ids);

  Trie all_;
  Trie special_;                       // the tokens that are not plain string text
  std::vector<std::uint8_t> plainText_;  // per token
  std::size_t tokenCount_ = 0;
};

}  // namespace model::gguf
