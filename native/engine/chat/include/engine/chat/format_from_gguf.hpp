#pragma once
// The chat format of a model file, from its `tokenizer.chat_template`.

#include "engine/chat/format.hpp"
#include "engine/gguf/file.hpp"

namespace engine::chat {

// Errors: NoTemplate (absent or not a string), UnknownTemplate.
Result<Format> formatFromGguf(const gguf::File& file);

}  // namespace engine::chat
