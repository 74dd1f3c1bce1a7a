#pragma once
// Errors as values across the node layer and the sidecar: the message is what
// users read, and each layer that passes one on prefixes its own context
// ("what failed: cause"); the code is what callers branch on.

#include <common/result.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace tailnet_node {

enum class ErrorCode {
  failed,    // any failure that callers do not tell apart
  canceled,  // the awaiting caller's context ended the call
  notFound,  // the executable to run does not exist
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::failed;
};

template <class T>
using Result = common::Result<T, Error>;

// The cause with a prefix in front of its message; the code is kept.
inline Error wrap(std::string_view prefix, const Error& cause) {
  return Error{std::string(prefix) + cause.message, cause.code};
}

}  // namespace tailnet_node
