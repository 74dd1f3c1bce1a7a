#pragma once
// The chat-format layer's failure type.

#include <string>

#include "common/result.hpp"

namespace engine::chat {

enum class ErrorCode {
  NoTemplate,       // the model file carries no chat template
  UnknownTemplate,  // a template of no family we render
  BadTranscript,    // a transcript the family's layout cannot express
};

struct Error {
  ErrorCode code;
  std::string message;
};

template <class T>
using Result = common::Result<T, Error>;

}  // namespace engine::chat
