#pragma once
// Splitting "host:port" and "[v6]:port" the way users of conventional network
// tools know it, with the same error texts.

#include "http/error.hpp"

#include <string>
#include <string_view>

namespace sidecar::http {

struct HostPort {
  std::string host;  // brackets removed
  std::string port;
};

// Errors read "address ADDR: missing port in address" (or "too many colons in
// address", "missing ']' in address", "unexpected '[' in address", ...).
Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace sidecar::http
