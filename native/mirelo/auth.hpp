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

  // The request's Authorization value (its bytes as sent) is exactly
  // "Bearer " and the token: compared as canonically equivalent text when
  // both are valid UTF-8, byte for byte otherwise.
  bool accepts(const HTTPRequest& request) const;
  bool acceptsValue(std::string_view authorization) const;

 private:
  std::string expectedBytes_;  // "Bearer " + token
  bool expectedIsText_;        // valid UTF-8
  std::string expectedCanonical_;  // its canonical form, when it is text
};

// Time depends only on the longer length, never on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace mirelo
