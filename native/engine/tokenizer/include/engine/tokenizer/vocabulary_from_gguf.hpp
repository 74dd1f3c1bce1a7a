#pragma once
// Fills a Vocabulary from a model file's `tokenizer.ggml.*` metadata.

#include "engine/gguf/file.hpp"
#include "engine/tokenizer/error.hpp"
#include "engine/tokenizer/vocabulary.hpp"

namespace engine::tokenizer {

// Errors: UnsupportedModel (tokenizer.ggml.model other than gpt2/llama),
// BadVocabulary (missing tokens or merges, values of the wrong kind).
Result<Vocabulary> vocabularyFromGguf(const gguf::File& file);

}  // namespace engine::tokenizer
