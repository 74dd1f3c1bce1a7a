#pragma once
// The tokenizer layer's failure type: a code to branch on and a message that
// names the problem for the user.

#include <string>

#include "common/result.hpp"

namespace engine::tokenizer {

enum class ErrorCode {
  BadVocabulary,        // tokens, merges, scores or ids that do not fit together
  UnsupportedModel,     // a tokenizer kind other than byte-level or SentencePiece-style BPE
  UnknownPreTokenizer,  // a pre-tokenizer name we have no rule for
  BadFile,              // the model file itself could not be read
};

struct Error {
  ErrorCode code;
  std::string message;
};

template <class T>
using Result = common::Result<T, Error>;

}  // namespace engine::tokenizer
