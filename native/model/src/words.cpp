/*
 * Counts and cuts text by runs of non-space characters, with the same whitespace set as the
 * streaming helper in the header.
 */
#include "words.hpp"

namespace model {

using detail::isSpace;

std::int64_t countWords(std::string_view text) {
  std::int64_t n = 0;
  bool inWord = false;
  for (char c : text) {
    const bool space = isSpace(c);
    if (!space && !inWord) ++n;
    inWord = !space;
  }
  return n;
}

std::string firstWords(std::string_view text, std::int64_t limit) {
  if (limit <= 0) return {};
  std::int64_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) break;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (++n == limit) {
      // When only space follows the last allowed word nothing is cut: "a b " at limit 2 keeps its
      // final space.
      const auto more = text.find_first_not_of(" \t\n\r\f\v", i);
      return more == std::string_view::npos ? std::string(text) : std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

}  // namespace model
