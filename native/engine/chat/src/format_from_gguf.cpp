/*
 * Looks up the template in the model file's metadata; a missing key and a non-string value both
 * end as NoTemplate.
 */
#include "engine/chat/format_from_gguf.hpp"

namespace engine::chat {

Result<Format> formatFromGguf(const gguf::File& file) {
  const gguf::Value* value = file.find("tokenizer.chat_template");
  const auto text = value ? value->asString() : std::nullopt;
  if (!text) return Error{ErrorCode::NoTemplate, "the model has no chat template (tokenizer.chat_template)"};
  return Format::fromTemplate(*text);
}

}  // namespace engine::chat
