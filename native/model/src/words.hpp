#pragma once
// The built-in model's tokens: whitespace-separated words.

#include <cstdint>
#include <string>
#include <string_view>

namespace model {

std::int64_t countWords(std::string_view text);

// The text up to the end of its first `limit` words (spacing kept).
std::string firstWords(std::string_view text, std::int64_t limit);

// Calls `each` with every snapshot of the text streamed a word at a time: each
// snapshot adds the next word with the space before it, and the last is the
// whole text. Stops early when `each` returns false; returns whether it ran
// to the end. No snapshot for empty text.
template <class Each>
bool forEachWordSnapshot(std::string_view text, Each&& each);

namespace detail {
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace detail

template <class Each>
bool forEachWordSnapshot(std::string_view text, Each&& each) {
  std::string snapshot;
  snapshot.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && detail::isSpace(text[end])) ++end;
    while (end < text.size() && !detail::isSpace(text[end])) ++end;
    // Trailing space belongs to the last snapshot.
    std::size_t rest = end;
    while (rest < text.size() && detail::isSpace(text[rest])) ++rest;
    if (rest == text.size()) end = rest;
    snapshot.append(text.substr(i, end - i));
    if (!each(static_cast<const std::string&>(snapshot))) return false;
    i = end;
  }
  return true;
}

}  // namespace model
