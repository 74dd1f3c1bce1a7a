/*
 * Cuts text into plain stretches and whole added tokens. Texts are filed under their first byte
 * and each bucket is sorted longest first, so split() tries one bucket per position and its first
 * hit is the longest.
 */
#include "added_token_splitter.hpp"

#include <algorithm>

namespace engine::tokenizer::detail {

void AddedTokenSplitter::add(std::string_view text, TokenId id) {
  // An empty text would match without advancing split().
  if (text.empty()) return;
  byFirstByte_[static_cast<unsigned char>(text.front())].emplace_back(text, id);
  ++count_;
}

void AddedTokenSplitter::seal() {
  for (auto& list : byFirstByte_) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
}

void AddedTokenSplitter::split(std::string_view text, std::vector<Fragment>& out) const {
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto& candidates = byFirstByte_[static_cast<unsigned char>(text[i])];
    const auto hit = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const auto& c) { return text.substr(i).starts_with(c.first); });
    if (hit == candidates.end()) {
      ++i;
      continue;
    }
    // With "<a>" added, "x<a>y" gives "x", the token, then "y" after the loop.
    if (i > plainFrom) out.push_back({text.substr(plainFrom, i - plainFrom), -1});
    out.push_back({{}, hit->second});
    i += hit->first.size();
    plainFrom = i;
  }
  if (plainFrom < text.size()) out.push_back({text.substr(plainFrom), -1});
}

}  // namespace engine::tokenizer::detail
