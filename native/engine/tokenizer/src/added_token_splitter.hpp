#pragma once
// Finds whole added-token texts inside input text: the leftmost match first,
// and the longest of those that start at the same place.

#include <array>
#include <string_view>
#include <vector>

#include "engine/tokenizer/vocabulary.hpp"

namespace engine::tokenizer::detail {

struct Fragment {
  std::string_view text;  // plain text to tokenize, when id < 0
  TokenId id = -1;        // a matched token
};

class AddedTokenSplitter {
 public:
  void add(std::string_view text, TokenId id);
  // Sorts what add() collected; call once before split().
  void seal();
  bool empty() const { return count_ == 0; }
  void split(std::string_view text, std::vector<Fragment>& out) const;

 private:
  std::array<std::vector<std::pair<std::string_view, TokenId>>, 256> byFirstByte_;
  std::size_t count_ = 0;
};

}  // namespace engine::tokenizer::detail
