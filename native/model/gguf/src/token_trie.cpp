/*
 * Works out which vocabulary tokens may come next from a given JSON state. The constructor sorts
 * the non-empty tokens into two tries, one holding all of them and one holding those that are not
 * plain string text, and keeps a flag per token for the plain ones. A query outside a string walks
 * the full trie; a query inside one starts from the flags and walks the smaller trie. Queries
 * leave these tables unchanged and write to the caller's scratch and mask, so concurrent queries
 * each need their own pair.
 */
#include "token_trie.hpp"

#include <algorithm>
#include <numeric>

#include "common/utf8.hpp"

namespace model::gguf {

namespace {

bool plainStringText(std::string_view bytes) {
  for (char ch : bytes) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return common::isValidUTF8(bytes);
}

}  // namespace

TokenTrie::TokenTrie(const std::vector<std::string>& bytes) : tokenCount_(bytes.size()) {
  std::vector<std::int32_t> all, special;
  plainText_.assign(bytes.size(), 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // An empty token would make no progress, so it enters neither trie and its flag stays 0.
    if (bytes[i].empty()) continue;
    all.push_back(static_cast<std::int32_t>(i));
    if (plainStringText(bytes[i])) {
      plainText_[i] = 1;
    } else {
      special.push_back(static_cast<std::int32_t>(i));
    }
  }
  all_ = build(bytes, all);
  special_ = build(bytes, special);
}

TokenTrie::Trie TokenTrie::build(const std::vector<std::string>& bytes, const std::vector<std::int32_t>& ids) {
  Trie t;
  // Sorted byte strings give each node's children in order, so the trie is
  // built in one pass without maps.
  std::vector<std::int32_t> order = ids;
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return bytes[a] < bytes[b]; });
  for (auto id : order) t.maxLength = std::max(t.maxLength, bytes[id].size());

  struct Building {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;
    std::vector<std::int32_t> tokens;
  };
  std::vector<Building> nodes(1);
  std::vector<std::uint32_t> path{0};  // nodes along the previous string
  std::string previous;
  for (auto id : order) {
    const std::string& s = bytes[id];
    std::size_t common = 0;
    while (common < s.size() && common < previous.size() && s[common] == previous[common]) ++common;
    // Keeps the root and the nodes of the shared prefix. With "ab" before "ac", common is 1, path
    // shrinks to the root and the node for a, and one node is added for c. A duplicate string adds
    // no node: its id joins the tokens of the node already there.
    path.resize(common + 1);
    for (std::size_t d = common; d < s.size(); ++d) {
      nodes.push_back({});
      const auto child = static_cast<std::uint32_t>(nodes.size() - 1);
      // The parent is reached by index, since the push_back above may have moved the nodes.
      nodes[path.back()].children.emplace_back(static_cast<std::uint8_t>(s[d]), child);
      path.push_back(child);
    }
    nodes[path.back()].tokens.push_back(id);
    previous = s;
  }
  t.nodes.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& n = t.nodes[i];
    // Each node's edges and token ids are appended together, so a start and a count are enough to
    // find them.
    n.firstEdge = static_cast<std::uint32_t>(t.edges.size());
    n.edgeCount = static_cast<std::uint32_t>(nodes[i].children.size());
    for (auto [b, c] : nodes[i].children) t.edges.push_back({b, c});
    n.firstToken = static_cast<std::uint32_t>(t.tokenIds.size());
    n.tokenCount = static_cast<std::uint32_t>(nodes[i].tokens.size());
    t.tokenIds.insert(t.tokenIds.end(), nodes[i].tokens.begin(), nodes[i].tokens.end());
  }
  return t;
}

std::size_t TokenTrie::allowed(const JsonState& state, std::uint64_t budgetAfter, Scratch& scratch,
                               std::vector<std::uint8_t>& allowed) const {
  if (!state.inStringBody()) {
    allowed.assign(tokenCount_, 0);
    return walk(all_, state, budgetAfter, scratch, allowed);
  }
  // Plain text leaves a string's state as it was, and so its fewest bytes.
  std::size_t count = 0;
  if (state.minRemaining() <= budgetAfter) {
    allowed = plainText_;
    count = static_cast<std::size_t>(std::count(allowed.begin(), allowed.end(), std::uint8_t{1}));
  } else {
    allowed.assign(tokenCount_, 0);
  }
  // The two sets are disjoint, so no token is counted twice. The special ones are walked even when
  // plain text is over budget, as a closing quote may still fit.
  return count + walk(special_, state, budgetAfter, scratch, allowed);
}

std::size_t TokenTrie::walk(const Trie& trie, const JsonState& state, std::uint64_t budgetAfter, Scratch& scratch,
                            std::vector<std::uint8_t>& allowed) const {
  while (scratch.levels.size() < trie.maxLength + 1) scratch.levels.push_back(state);
  scratch.levels[0].copyFrom(state);
  struct Visit {
    std::uint32_t node;
    std::uint32_t nextEdge;
  };
  std::vector<Visit> stack;
  stack.reserve(trie.maxLength + 1);
  stack.push_back({0, 0});
  std::size_t count = 0;
  while (!stack.empty()) {
    Visit& v = stack.back();
    const Node& n = trie.nodes[v.node];
    if (v.nextEdge == n.edgeCount) {
      stack.pop_back();
      continue;
    }
    const Edge& e = trie.edges[n.firstEdge + v.nextEdge++];
    // The stack runs from the root to the current node, so its size is the length of the string
    // being tried: with the root alone, levels[0] feeds levels[1]. Backtracking needs no undo,
    // because the parent's level is still intact.
    const std::size_t depth = stack.size();
    const JsonState& from = scratch.levels[depth - 1];
    JsonState& to = scratch.levels[depth];
    if (!from.feedInto(e.byte, to)) continue;
    const Node& child = trie.nodes[e.child];
    // Being over budget bars the tokens that end here but not the subtree, since a longer token
    // may close what this prefix leaves open.
    if (child.tokenCount > 0 && to.minRemaining() <= budgetAfter) {
      for (std::uint32_t k = 0; k < child.tokenCount; ++k) allowed[trie.tokenIds[child.firstToken + k]] = 1;
      count += child.tokenCount;
    }
    if (child.edgeCount > 0) stack.push_back({e.child, 0});
  }
  return count;
}

}  // namespace model::gguf
