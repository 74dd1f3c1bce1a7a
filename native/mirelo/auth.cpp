#include "auth.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "unicode.hpp"

namespace mirelo {

Auth::Auth(std::string_view token)
    : expectedBytes_("Bearer " + std::string(token)),
      expectedIsText_(common::isValidUTF8(expectedBytes_)),
      expectedCanonical_(expectedIsText_ ? canonicalForm(expectedBytes_) : std::string()) {}

bool Auth::accepts(const HTTPRequest& request) const {
  const std::string* authorization = request.headerAsSent("authorization");
  return authorization != nullptr && acceptsValue(*authorization);
}

bool Auth::acceptsValue(std::string_view authorization) const {
  // Canonical equivalence is a relation between texts: bytes that are not
  // UTF-8 on either side are no text, and only the same bytes match them.
  if (expectedIsText_ && common::isValidUTF8(authorization)) {
    return constantTimeEqual(canonicalForm(authorization), expectedCanonical_);
  }
  return constantTimeEqual(authorization, expectedBytes_);
}

bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
  const std::size_t length = std::max(a.size(), b.size());
  // Lengths are folded in, and every position up to the longer length is
  // visited, so the loop gives away nothing about where a mismatch is.
  volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    difference = static_cast<unsigned char>(difference | (x ^ y));
  }
  return difference == 0;
}

}  // namespace mirelo
