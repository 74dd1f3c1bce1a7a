#pragma once
// The backend URL as the sidecar needs it: scheme, host (with its port) and
// path split as RFC 3986 reads a URL, the scheme lower-cased, the rest kept as
// written. After a scheme, a text that does not start with "/" is opaque and
// has no host ("localhost:4724" is the scheme "localhost"); without a scheme,
// a first path segment with a colon is refused.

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
