// Go's url.Parse rules, as users of conventional tools expect them for
// --backend. Only the parts the sidecar keeps are stored; everything else is
// validated the same way so the same texts are accepted and refused.
#include "url.hpp"

#include "format.hpp"

#include <algorithm>

namespace sidecar {
namespace {

using tailnet_node::Error;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass for control
// characters.
bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// rest is a view into the caller's text, which must outlive it; scheme is an own, lower-cased
// copy.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

tailnet_node::Result<SchemeSplit> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error{"missing protocol scheme"};
      std::string scheme(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); });
      return SchemeSplit{std::move(scheme), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};  // not a scheme character: no scheme
  }
  return SchemeSplit{"", raw};
}

// Valid only for characters that passed isHex(); others would give a meaningless number.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent escapes must be well formed wherever they appear; in a host they
// may only encode non-ASCII bytes (or "%25").
tailnet_node::Result<void> checkEscapes(std::string_view s, bool inHost = false) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two more characters must follow the percent sign. For "%2" the check i + 2 >= size is 2 >=
    // 2, so it is refused, and substr quotes just what is there.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
      return errorf("invalid URL escape %q", s.substr(i, 3));
    // A first digit below 8 means an ASCII byte: "%41" is refused in a host, while "%C3" passes,
    // as its first digit is 12.
    if (inHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
      return errorf("invalid URL escape %q", s.substr(i, 3));
    i += 2;
  }
  return {};
}

// Takes the port with its colon. No port and a bare ":" both pass; the size of the number isn't
// checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

// Characters a host may hold unescaped (RFC 3986 reg-name, IP literals, port).
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  return kAllowed.find(c) != std::string_view::npos;
}

tailnet_node::Result<void> checkHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    // The colons inside an IPv6 literal aren't port separators, so the port is whatever follows
    // the last bracket: ":8080" in "[::1]:8080", and the invalid "x" in "[::1]x".
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    port = host.substr(close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!validOptionalPort(port)) return errorf("invalid port %q after host", port);
  if (auto r = checkEscapes(host, true); !r) return r;
  for (char c : host) {
    // Escapes were checked just above, so the percent sign is passed over here. Bytes from 0x80 up
    // are accepted unescaped.
    if (c == '%') continue;
    if (static_cast<unsigned char>(c) < 0x80 && !hostChar(c))
      return errorf("invalid character %q in host name", std::string_view(&c, 1));
  }
  return {};
}

// '@' is allowed because parseURL() splits at the last one, so earlier ones belong to this part.
bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

}  // namespace

tailnet_node::Result<URL> parseURL(std::string_view text) {
  std::string_view raw = text;
  std::string_view fragment;
  // The fragment is cut off first, so a '?' after the '#' doesn't start a query. It is checked for
  // bad escapes and then dropped.
  if (const auto hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  // Looks at the whole text, so a control character in the fragment is refused as well.
  if (hasControlByte(text)) return Error{"net/url: invalid control character in URL"};
  if (auto r = checkEscapes(fragment); !r) return r.error();

  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = splitScheme(raw);
  if (!split) return split.error();
  url.scheme = std::move(split->scheme);
  std::string_view rest = split->rest;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    // Splits at the first '?'; later ones belong to the query. Its escapes aren't checked, so
    // "q=%zz" is kept as it stands.
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) return url;  // opaque ("mailto:x", "localhost:4724"): no host
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Error{"first path segment in URL cannot contain colon"};
  }

  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // User information is validated but not stored: "u:p@h" leaves only "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return Error{"net/url: invalid userinfo"};
      host = authority.substr(at + 1);
    }
    if (auto r = checkHost(host); !r) return r.error();
    url.host = std::string(host);
  }
  // Checked but stored undecoded, so "/Base/%2F" keeps its escaped slash apart from a real
  // separator.
  if (auto r = checkEscapes(rest); !r) return r.error();
  url.path = std::string(rest);
  return url;
}

}  // namespace sidecar
