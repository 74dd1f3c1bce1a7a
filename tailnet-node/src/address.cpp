/*
 * Rewrites and escapes remote addresses so that they can go into a who-is query.
 */
#include "address.hpp"

#include <boost/asio/ip/address.hpp>

namespace tailnet_node::detail {

std::string unmapRemoteAddr(std::string_view remoteAddr) {
  if (remoteAddr.empty() || remoteAddr.front() != '[') return std::string(remoteAddr);
  const auto close = remoteAddr.find(']');
  // A port must follow the bracket directly; otherwise the text is passed on unchanged, as it is
  // when parsing fails below.
  if (close == std::string_view::npos || close + 1 >= remoteAddr.size() || remoteAddr[close + 1] != ':')
    return std::string(remoteAddr);
  boost::system::error_code ec;
  const auto host = std::string(remoteAddr.substr(1, close - 1));
  auto v6 = boost::asio::ip::make_address_v6(host, ec);
  if (ec || !v6.is_v4_mapped()) return std::string(remoteAddr);
  auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return v4.to_string() + std::string(remoteAddr.substr(close + 1));
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 8);
  // Unsigned, so that bytes from 0x80 up still give table indexes of 0 to 15; a colon, 0x3A,
  // becomes %3A.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace tailnet_node::detail
