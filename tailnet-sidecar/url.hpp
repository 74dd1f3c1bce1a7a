#pragma once
// The backend URL as the sidecar needs it, parsed with the rules users of
// conventional (Go-style) tools expect.

#include <tailnet_node/result.hpp>

#include <string>
#include <string_view>

namespace sidecar {

struct URL {
  std::string scheme;    // lower-cased
  std::string host;      // "host", "host:port" or "[v6]:port", as written
  std::string path;      // escaped form, as written ("" when absent)
  std::string rawQuery;  // after "?", without it
};

// Fails with the parser's own explanation, e.g. "first path segment in URL cannot contain colon".
tailnet_node::Result<URL> parseURL(std::string_view text);

}  // namespace sidecar
