/*
 * Splits an address at its last colon, after checking that brackets and colons leave one reading.
 * The port may be empty and is not checked to be a number.
 */
#include "http/address.hpp"

namespace sidecar::http {

Result<HostPort> splitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Error{"address " + std::string(addr) + ": " + std::string(why)};
  };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";

  auto colon = addr.rfind(':');
  // An empty address ends here too, so front() below has a character to read.
  if (colon == std::string_view::npos) return fail(missingPort);
  std::string_view host;
  std::size_t openFrom = 0, closeFrom = 0;
  if (addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail(missingPort);
    // In "[::1]:80" the bracket is at 4 and the last colon at 5. "[::1]80" lacks a port;
    // "[::1]:80:90" has too many colons.
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? tooManyColons : missingPort);
    host = addr.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail(tooManyColons);
  }
  if (addr.substr(openFrom).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.substr(closeFrom).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace sidecar::http
