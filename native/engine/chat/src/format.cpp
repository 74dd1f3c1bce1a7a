/*
 * Picks a chat layout by searching the template text for marker strings, then describes that
 * layout and renders transcripts in it. fromTemplate fixes the layout and, for ChatML, the default
 * system text and the reasoning flag; the other methods only read them. render turns away an empty
 * transcript and hands any other to the renderer of its layout.
 */
#include "engine/chat/format.hpp"

#include <array>

#include "layouts.hpp"

namespace engine::chat {
namespace {

// The text a ChatML template writes as its system turn when the transcript
// has none ('<|im_start|>system\nYou are ...<|im_end|>\n' as a literal), or "".
std::string defaultSystemOf(std::string_view tpl) {
  // Template source spells the line break as a backslash and an n, so the search text has those
  // two characters, not a newline.
  constexpr std::string_view kOpen = "'<|im_start|>system\\n";
  constexpr std::string_view kClose = "<|im_end|>";
  for (auto at = tpl.find(kOpen); at != std::string_view::npos; at = tpl.find(kOpen, at + 1)) {
    const auto begin = at + kOpen.size();
    const auto end = tpl.find(kClose, begin);
    // With no closing marker after this opening, later openings have none either.
    if (end == std::string_view::npos) break;
    const std::string_view literal = tpl.substr(begin, end - begin);
    // Only a plain literal: one that adds message content or expressions is no default.
    if (literal.empty() || literal.find_first_of("'\"{}+") != std::string_view::npos) continue;
    std::string text;
    // Turns the two-character escape into a real newline: Be kind.\nBe brief. comes out as two
    // lines.
    for (std::size_t i = 0; i < literal.size(); ++i) {
      if (literal[i] != '\\') {
        text += literal[i];
      } else if (i + 1 < literal.size() && literal[i + 1] == 'n') {
        text += '\n';
        ++i;
      } else {
        // Any other escape drops the whole candidate; the empty text sends the search on to the
        // next opening.
        text.clear();
        break;
      }
    }
    if (!text.empty()) return text;
  }
  return {};
}

// Line breaks and tabs become spaces so that the quote stays on one line. A template of 60 bytes
// is shown whole, one of 61 as its first 60 and an ellipsis.
std::string quoteStart(std::string_view tpl) {
  constexpr std::size_t kShown = 60;
  std::string shown(tpl.substr(0, kShown));
  for (char& c : shown) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return "\"" + shown + (tpl.size() > kShown ? "...\"" : "\"");
}

}  // namespace

Result<Format> Format::fromTemplate(std::string_view tpl) {
  if (tpl.empty()) return Error{ErrorCode::NoTemplate, "the model has no chat template"};
  // The first match wins, so the order of these tests matters: a template with both <|im_start|>
  // and [INST] is taken as ChatML.
  if (tpl.find("<|im_start|>") != std::string_view::npos)
    return Format(Layout::ChatML, defaultSystemOf(tpl), tpl.find("enable_thinking") != std::string_view::npos);
  // The word ipython anywhere in the text is what tells 3.1 from plain Llama 3.
  if (tpl.find("<|start_header_id|>") != std::string_view::npos)
    return Format(tpl.find("ipython") != std::string_view::npos ? Layout::Llama31 : Layout::Llama3);
  if (tpl.find("<|user|>") != std::string_view::npos) return Format(Layout::Zephyr);
  if (tpl.find("[INST]") != std::string_view::npos)
    return Format(tpl.find("<<SYS>>") != std::string_view::npos ? Layout::Llama2 : Layout::Mistral);
  return Error{ErrorCode::UnknownTemplate, "chat template of no known family: " + quoteStart(tpl)};
}

Family Format::family() const {
  switch (layout_) {
    case Layout::ChatML: return Family::ChatML;
    case Layout::Llama3: case Layout::Llama31: return Family::Llama3;
    case Layout::Llama2: case Layout::Mistral: return Family::Llama2;
    case Layout::Zephyr: return Family::Zephyr;
  }
  return Family::ChatML;
}

std::string_view Format::name() const {
  switch (layout_) {
    case Layout::ChatML: return "chatml";
    case Layout::Llama3: return "llama3";
    case Layout::Llama31: return "llama3.1";
    case Layout::Llama2: return "llama2";
    case Layout::Mistral: return "mistral";
    case Layout::Zephyr: return "zephyr";
  }
  return "";
}

// Goes by layout, not family: Llama3 and Llama31 share a family but differ here.
bool Format::hasToolRoles() const { return layout_ == Layout::ChatML || layout_ == Layout::Llama31; }

// The arrays are static because the returned span only points at them and must stay valid after
// the call.
std::span<const std::string_view> Format::endOfTurnMarkers() const {
  static constexpr std::array<std::string_view, 2> kChatML = {"<|im_end|>", "<|endoftext|>"};
  static constexpr std::array<std::string_view, 2> kLlama3 = {"<|eot_id|>", "<|end_of_text|>"};
  // 3.1 ends a turn that waits for a tool's output with <|eom_id|>.
  static constexpr std::array<std::string_view, 3> kLlama31 = {"<|eot_id|>", "<|eom_id|>", "<|end_of_text|>"};
  static constexpr std::array<std::string_view, 1> kEos = {"</s>"};
  switch (layout_) {
    case Layout::ChatML: return kChatML;
    case Layout::Llama3: return kLlama3;
    case Layout::Llama31: return kLlama31;
    case Layout::Llama2: case Layout::Mistral: case Layout::Zephyr: return kEos;
  }
  return {};
}

Result<Prompt> Format::render(const Transcript& transcript, const RenderOptions& options) const {
  // Tested before the dispatch, so each renderer gets at least one message.
  if (transcript.messages.empty()) return detail::badTranscript("the transcript has no messages");
  switch (layout_) {
    case Layout::ChatML: return detail::renderChatML(transcript, *this, options);
    case Layout::Llama3: return detail::renderLlama3(transcript);
    case Layout::Llama31: return detail::renderLlama31(transcript, options);
    case Layout::Llama2: return detail::renderInst(transcript, true);
    case Layout::Mistral: return detail::renderInst(transcript, false);
    case Layout::Zephyr: return detail::renderZephyr(transcript);
  }
  return detail::badTranscript("unknown layout");
}

}  // namespace engine::chat
