#pragma once
// Remote addresses on their way to who-is.

#include <string>
#include <string_view>

namespace tailnet_node::detail {

// "[::ffff:1.2.3.4]:80" -> "1.2.3.4:80"; every other form is returned as is.
// Daemons before 1.102 never match the mapped form.
std::string unmapRemoteAddr(std::string_view remoteAddr);

// Percent-encodes everything but RFC 3986 unreserved characters, for a query value.
std::string queryEscape(std::string_view s);

}  // namespace tailnet_node::detail
