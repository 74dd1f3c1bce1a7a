#pragma once
// Chat formats: which family a model's chat template belongs to, and our own
// rendering of a transcript in that family's documented layout, ending with
// the opening of the assistant's turn. No template engine runs; the template
// only tells the family (and, for ChatML, a default system text it writes).
//
// Families and layouts:
//   ChatML  "chatml"    <|im_start|>role\n...<|im_end|>\n (Qwen 2.5/3, SmolLM2);
//                       tools in <tools>, calls in <tool_call>, results in <tool_response>
//   Llama3  "llama3"    <|start_header_id|>role<|end_header_id|>\n\n...<|eot_id|>
//           "llama3.1"  the same with the knowledge-date system header, tools in the
//                       first user message, JSON calls and ipython results
//   Llama2  "llama2"    <s>[INST] <<SYS>>\n...\n<</SYS>>\n\n... [/INST] ... </s>
//           "mistral"   <s>[INST] ... [/INST]...</s>
//   Zephyr  "zephyr"    <|role|>\n...</s>\n (TinyLlama's chat model)
// Families without tool roles get the tools as JSON in the system text, calls
// as JSON in the assistant's text and results as user turns.
//
// A Format is an immutable value; any thread may use it.

#include <span>
#include <string>
#include <string_view>

#include "engine/chat/error.hpp"
#include "engine/chat/prompt.hpp"
#include "engine/chat/transcript.hpp"

namespace engine::chat {

enum class Family { ChatML, Llama3, Llama2, Zephyr };

struct RenderOptions {
  // Llama 3.1's "Today Date:" line; empty gives the template's own default.
  std::string date;
  // Qwen 3's switch: off opens the assistant's turn with an empty <think> block.
  bool thinking = true;
};

class Format {
 public:
  // Errors: NoTemplate (empty text), UnknownTemplate (the message quotes the
  // template's beginning).
  static Result<Format> fromTemplate(std::string_view chatTemplate);

  Family family() const;
  std::string_view name() const;
  // Whether the family has roles of its own for tool calls and results.
  bool hasToolRoles() const;
  // Marker texts that end the assistant's turn; generation stops at any of them.
  std::span<const std::string_view> endOfTurnMarkers() const;

  // The whole prompt, beginning with BOS where the layout writes it (Llama 3,
  // Llama 2, Mistral): callers add the tokenizer's BOS only when the first
  // token is not BOS already. Errors: BadTranscript (no messages; more than one
  // call in a Llama 3.1 message; [INST] transcripts not ending with the user).
  Result<Prompt> render(const Transcript& transcript, const RenderOptions& options = {}) const;

  enum class Layout { ChatML, Llama3, Llama31, Llama2, Mistral, Zephyr };
  explicit Format(Layout layout, std::string defaultSystem = {}, bool reasons = false)
      : layout_(layout), defaultSystem_(std::move(defaultSystem)), reasons_(reasons) {}
  Layout layout() const { return layout_; }
  // ChatML: the system text the template writes when the transcript has none.
  const std::string& defaultSystem() const { return defaultSystem_; }
  // ChatML: the model reasons in <think> blocks (Qwen 3): earlier replies
  // lose theirs, and RenderOptions::thinking applies.
  bool reasons() const { return reasons_; }

 private:
  Layout layout_;
  std::string defaultSystem_;
  bool reasons_ = false;
};

}  // namespace engine::chat
