#pragma once
// The engine's failure type: a code that callers branch on and a message for
// the user that names the problem (and, where there is one, the file).

#include <string>

#include "common/result.hpp"

namespace engine {

enum class ErrorCode {
  Io,                       // the file cannot be opened, read or mapped
  BadMagic,                 // not a GGUF file
  UnsupportedVersion,       // GGUF version other than 2 or 3
  Truncated,                // a read would run past the end of the file
  OutOfBounds,              // an offset or size points outside the file
  BadMetadata,              // a metadata value of the wrong kind or impossible content
  MissingKey,               // a required metadata key or tensor is absent
  UnsupportedType,          // a tensor type the engine cannot compute with
  UnsupportedArchitecture,  // general.architecture names no architecture we run
  BadShape,                 // tensor dimensions inconsistent with the hyper-parameters
  Misaligned,               // a tensor offset that is not a multiple of the alignment
  BadArgument,              // a caller passed something impossible (token id, length)
  ContextFull,              // the sequence has no room left in its KV cache
};

struct Error {
  ErrorCode code;
  std::string message;
};

template <class T>
using Result = common::Result<T, Error>;

inline Error makeError(ErrorCode code, std::string message) { return Error{code, std::move(message)}; }

}  // namespace engine
