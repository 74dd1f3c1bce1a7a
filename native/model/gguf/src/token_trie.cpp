#include "token_trie.hpp"

#include <algorithm>
#include <numeric>

namespace model::gguf {

TokenTrie::TokenTrie(const std::vector<std::string>& bytes) : tokenCount_(bytes.size()) {
  // Sorted byte strings give each node's children in order and its subtree
  // as one run, so the trie is built in one pass without maps.
  std::vector<std::int32_t> order;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!bytes[i].empty()) order.push_back(static_cast<std::int32_t>(i));
  }
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return bytes[a] < bytes[b]; });
  for (auto id : order) maxLength_ = std::max(maxLength_, bytes[id].size());

  // Build with per-node child lists first, then flatten.
  struct Building {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;
    std::vector<std::int32_t> tokens;
  };
  std::vector<Building> build(1);
  std::vector<std::uint32_t> path{0};  // nodes along the previous string
  std::string previous;
  for (auto id : order) {
    const std::string& s = bytes[id];
    std::size_t common = 0;
    while (common < s.size() && common < previous.size() && s[common] == previous[common]) ++common;
    path.resize(common + 1);
    for (std::size_t d = common; d < s.size(); ++d) {
      build.push_back({});
      const auto child = static_cast<std::uint32_t>(build.size() - 1);
      build[path.back()].children.emplace_back(static_cast<std::uint8_t>(s[d]), child);
      path.push_back(child);
    }
    build[path.back()].tokens.push_back(id);
    previous = s;
  }
  nodes_.resize(build.size());
  for (std::size_t i = 0; i < build.size(); ++i) {
    Node& n = nodes_[i];
    n.firstEdge = static_cast<std::uint32_t>(edges_.size());
    n.edgeCount = static_cast<std::uint32_t>(build[i].children.size());
    for (auto [b, c] : build[i].children) edges_.push_back({b, c});
    n.firstToken = static_cast<std::uint32_t>(tokenIds_.size());
    n.tokenCount = static_cast<std::uint32_t>(build[i].tokens.size());
    tokenIds_.insert(tokenIds_.end(), build[i].tokens.begin(), build[i].tokens.end());
  }
}

std::size_t TokenTrie::allowed(const JsonState& state, std::uint64_t budgetAfter, Scratch& scratch,
                               std::vector<std::uint8_t>& allowed) const {
  allowed.assign(tokenCount_, 0);
  while (scratch.levels.size() < maxLength_ + 1) scratch.levels.push_back(state);
  scratch.levels[0].copyFrom(state);
  struct Visit {
    std::uint32_t node;
    std::uint32_t nextEdge;
  };
  std::vector<Visit> stack;
  stack.reserve(maxLength_ + 1);
  stack.push_back({0, 0});
  std::size_t count = 0;
  while (!stack.empty()) {
    Visit& v = stack.back();
    const Node& n = nodes_[v.node];
    if (v.nextEdge == n.edgeCount) {
      stack.pop_back();
      continue;
    }
    const Edge& e = edges_[n.firstEdge + v.nextEdge++];
    const std::size_t depth = stack.size();
    const JsonState& from = scratch.levels[depth - 1];
    JsonState& to = scratch.levels[depth];
    if (!from.feedInto(e.byte, to)) continue;
    const Node& child = nodes_[e.child];
    if (child.tokenCount > 0 && to.minRemaining() <= budgetAfter) {
      for (std::uint32_t k = 0; k < child.tokenCount; ++k) allowed[tokenIds_[child.firstToken + k]] = 1;
      count += child.tokenCount;
    }
    if (child.edgeCount > 0) stack.push_back({e.child, 0});
  }
  return count;
}

}  // namespace model::gguf
