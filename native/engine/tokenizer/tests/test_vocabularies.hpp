#pragma once
// Small vocabularies of both kinds whose merges the tests can follow by hand.

#include "engine/tokenizer/tokenizer.hpp"
#include "engine/tokenizer/vocabulary.hpp"

namespace engine::tokenizer::testing {

// Byte-level: the 256 byte tokens (id = the byte's table position, so not the
// byte value), merges building "Ġworld" and "hello", control tokens
// <|im_start|> and <|im_end|>, and a user-defined <think>.
Vocabulary byteLevelVocabulary(std::string pre = "llama-bpe");

// SentencePiece-style: <unk> <s> </s>, the 256 <0xNN> tokens, and pieces
// "▁", "h", "e", "l", "o", "i", "▁h", "▁he", "ll", "▁hell", "▁hello", "▁hi".
Vocabulary sentencePieceVocabulary();

Tokenizer makeTokenizer(Vocabulary v);

TokenId idOf(const Tokenizer& t, std::string_view text);

}  // namespace engine::tokenizer::testing
