#pragma once
// The rejection every layer raises with its final status, message and type;
// clients see it as the error envelope {"error": {"message", "type"}}.

#include <string>
#include <utility>

namespace mirelo {

struct APIError {
  int status = 500;
  std::string message;  // may hold non-ASCII text
  std::string type;     // "invalid_request_error", "server_error", ...

  bool operator==(const APIError&) const = default;
};

// A 400 for a request the client must change.
inline APIError invalidRequest(std::string message) { return APIError{400, std::move(message), "invalid_request_error"}; }

}  // namespace mirelo
