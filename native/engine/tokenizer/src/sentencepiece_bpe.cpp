// SentencePiece-style BPE: spaces become "▁" (and one goes before the text,
// the dummy prefix), the text starts as single characters, and the adjacent
// pair whose concatenation is a piece with the highest score merges first,
// leftmost on ties. A character that is no piece falls back to its bytes as
// <0xNN> tokens.

#include <queue>

#include "common/utf8.hpp"
#include "tables.hpp"

namespace engine::tokenizer::detail {
namespace {

constexpr std::string_view kSpace = "\xE2\x96\x81";  // U+2581 LOWER ONE EIGHTH BLOCK

struct Node {
  std::size_t begin;
  std::size_t size;  // 0: merged into its left neighbour
  int prev;
  int next;
};

struct Candidate {
  float score;
  int left;
  int right;
  std::size_t size;  // bytes of the merged piece, to recognise stale entries
  TokenId result;
  bool operator<(const Candidate& o) const { return score != o.score ? score < o.score : left > o.left; }
};

}  // namespace

void encodeSentencePiece(const Tokenizer::Tables& t, std::string_view input, std::vector<TokenId>& out) {
  if (input.empty()) return;
  std::string text;
  text.reserve(input.size() + 8);
  if (t.v.addSpacePrefix) text += kSpace;
  for (const char c : input) {
    if (c == ' ')
      text += kSpace;
    else
      text += c;
  }

  std::vector<Node> nodes;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = common::decodeRune(std::string_view(text).substr(at)).size;
    const int i = static_cast<int>(nodes.size());
    nodes.push_back({at, n, i - 1, -1});
    if (i > 0) nodes[i - 1].next = i;
    at += n;
  }
  const std::string_view view = text;
  std::priority_queue<Candidate> queue;
  const auto consider = [&](int left, int right) {
    if (left < 0 || right < 0) return;
    const std::size_t size = nodes[left].size + nodes[right].size;
    const auto id = t.lookup(view.substr(nodes[left].begin, size));
    if (!id || t.typeOf(*id) != TokenType::Normal) return;
    const float score = t.v.scores.empty() ? 0.0f : t.v.scores[static_cast<std::size_t>(*id)];
    queue.push({score, left, right, size, *id});
  };
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) consider(static_cast<int>(i), static_cast<int>(i) + 1);

  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Node& l = nodes[c.left];
    if (l.size == 0 || l.next != c.right || nodes[c.right].size == 0 || l.size + nodes[c.right].size != c.size) continue;
    l.size = c.size;
    l.next = nodes[c.right].next;
    nodes[c.right].size = 0;
    if (l.next >= 0) nodes[l.next].prev = c.left;
    consider(l.prev, c.left);
    consider(c.left, l.next);
  }

  for (int i = 0; i >= 0; i = nodes[i].next) {
    const std::string_view piece = view.substr(nodes[i].begin, nodes[i].size);
    if (const auto id = t.lookup(piece); id && t.typeOf(*id) != TokenType::Control) {
      out.push_back(*id);
      continue;
    }
    for (const char c : piece) {
      const TokenId b = t.byteFallback[static_cast<unsigned char>(c)];
      if (b >= 0)
        out.push_back(b);
      else if (t.v.unknown && (out.empty() || out.back() != *t.v.unknown))
        out.push_back(*t.v.unknown);
    }
  }
}

}  // namespace engine::tokenizer::detail
