#pragma once
// A rendered prompt: the family's markers apart from everything else, so that
// only the markers can become control tokens and message text stays text
// (tokenize each segment with `special` as the tokenizer's prompt piece flag).

#include <string>
#include <string_view>
#include <vector>

namespace engine::chat {

struct Segment {
  std::string text;
  bool special = false;  // a chat marker such as <|im_start|> or </s>
};

struct Prompt {
  std::vector<Segment> segments;

  std::string text() const;
  void marker(std::string_view text);
  void append(std::string_view text);  // joins the text segment before it
};

}  // namespace engine::chat
