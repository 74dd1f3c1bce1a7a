/*
 * Builds a prompt as a list of segments and flattens it to plain text.
 */
#include "engine/chat/prompt.hpp"

namespace engine::chat {

std::string Prompt::text() const {
  std::string out;
  for (const auto& s : segments) out += s.text;
  return out;
}

void Prompt::marker(std::string_view text) { segments.push_back({std::string(text), true}); }

void Prompt::append(std::string_view text) {
  if (text.empty()) return;
  // Text never joins a marker, which would make it special too.
  if (segments.empty() || segments.back().special)
    segments.push_back({std::string(text), false});
  else
    segments.back().text += text;
}

}  // namespace engine::chat
