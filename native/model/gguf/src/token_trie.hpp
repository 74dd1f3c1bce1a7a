#pragma once
// The vocabulary as a prefix trie over the tokens' byte strings, so that the
// tokens a JSON automaton allows are found by one walk that shares the work
// of common prefixes and leaves every subtree the automaton rejects at its
// first byte.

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
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<std::int32_t> tokenIds_;
  std::size_t tokenCount_ = 0;
  std::size_t maxLength_ = 0;
};

}  // namespace model::gguf
