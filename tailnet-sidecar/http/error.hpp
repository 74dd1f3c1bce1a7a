#pragma once
// Errors of the HTTP layer as values: the message is what users read, the code
// is what callers branch on.

#include <common/result.hpp>

#include <string>

namespace sidecar::http {

enum class ErrorCode {
  failed,        // any failure that callers do not tell apart
  serverClosed,  // Server::serve after shutdown(): the normal end, not a fault
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::failed;
};

template <class T>
using Result = common::Result<T, Error>;

}  // namespace sidecar::http
