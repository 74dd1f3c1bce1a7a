#pragma once
// The bearer-token check. The token is held only here, read-only, and never
// printed. Thread-safe (immutable after construction).

#include <string>
#include <string_view>

#include "http_request.hpp"

namespace mirelo {

class Auth {
 public:
  explicit Auth(std::string_view token);

  // The request's Authorization value is exactly "Bearer " and the token,
  // compared as canonically equivalent text.
  bool accepts(const HTTPRequest& request) const;
  bool acceptsValue(std::string_view authorization) const;

 private:
  std::string expected_;  // canonical form of "Bearer " + token
};

// Time depends only on the longer length, never on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace mirelo
