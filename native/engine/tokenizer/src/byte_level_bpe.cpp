// Byte-level BPE: each byte becomes the token of its GPT-2 code point, then
// the adjacent pair with the best-ranked merge is merged, leftmost first on
// ties, until no pair has a merge. Pieces are merged independently.

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <queue>

#include "byte_unicode.hpp"
#include "common/utf8.hpp"
#include "tables.hpp"

namespace engine::tokenizer::detail {
namespace {

struct Node {
  TokenId id;
  int prev;
  int next;
};

// With std::greater the queue yields the lowest rank first and, among equal ranks, the leftmost
// pair.
struct Candidate {
  int32_t rank;
  int left;
  int right;
  TokenId result;
  bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
};

void mergePiece(const Tokenizer::Tables& t, std::string_view piece, std::vector<TokenId>& out) {
  // A piece that is a Normal token as a whole skips merging; otherwise it goes through the merges
  // below like any other.
  if (t.ignoreMerges) {
    std::string mapped;
    for (const char c : piece) mapped += byteUnicode().encode(static_cast<unsigned char>(c));
    if (const auto id = t.lookup(mapped); id && t.typeOf(*id) == TokenType::Normal) {
      out.push_back(*id);
      return;
    }
  }
  // The nodes form a linked list by index, one per byte at first. A merge writes into the left
  // node and unlinks the right one, so indices keep text order and nodes never moves while
  // references into it are held.
  std::vector<Node> nodes;
  nodes.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    nodes.push_back({t.byteToken[static_cast<unsigned char>(piece[i])], static_cast<int>(i) - 1,
                     i + 1 < piece.size() ? static_cast<int>(i) + 1 : -1});
  }
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  const auto consider = [&](int left, int right) {
    if (left < 0 || right < 0) return;
    if (const auto it = t.merges.find(mergeKey(nodes[left].id, nodes[right].id)); it != t.merges.end())
      queue.push({it->second.rank, left, right, it->second.result});
  };
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) consider(static_cast<int>(i), static_cast<int>(i) + 1);

  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    // Stale when either side has merged since: the pair is no longer adjacent
    // or no longer the two tokens the merge joins.
    Node& l = nodes[c.left];
    // Queue entries are not removed when a merge outdates them, so each is checked here. With
    // merges "a b" and "b c" on "abc", joining a and b sets node 1 to -1; the queued pair (1, 2)
    // still has matching links and is dropped for that id alone.
    if (l.next != c.right || l.id < 0 || nodes[c.right].id < 0) continue;
    const auto it = t.merges.find(mergeKey(l.id, nodes[c.right].id));
    if (it == t.merges.end() || it->second.result != c.result) continue;
    // The left node takes the result, and only the two pairs around it are new, so only those are
    // queued again.
    l.id = c.result;
    l.next = nodes[c.right].next;
    nodes[c.right].id = -1;
    if (l.next >= 0) nodes[l.next].prev = c.left;
    consider(l.prev, c.left);
    consider(c.left, l.next);
  }
  for (int i = nodes.empty() ? -1 : 0; i >= 0; i = nodes[i].next) out.push_back(nodes[i].id);
}

class NFCSink : public icu::ByteSink {
 public:
  explicit NFCSink(std::string& s) : s_(s) {}
  void Append(const char* bytes, int32_t n) override { s_.append(bytes, static_cast<std::size_t>(n)); }

 private:
  std::string& s_;
};

}  // namespace

void encodeByteLevel(const Tokenizer::Tables& t, std::string_view text, std::vector<TokenId>& out) {
  std::string composed;
  // Text that is not valid UTF-8 is tokenized as it stands, as is text that ICU fails to
  // normalize.
  if (t.normalizeNFC && common::isValidUTF8(text)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    NFCSink sink(composed);
    if (U_SUCCESS(status)) nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
    if (U_SUCCESS(status)) text = composed;
  }
  // The pieces are views into text, which may now be composed, so both must live until the last
  // merge.
  std::vector<std::string_view> pieces;
  preTokenize(text, t.rule, pieces);
  for (const auto piece : pieces) mergePiece(t, piece, out);
}

}  // namespace engine::tokenizer::detail
