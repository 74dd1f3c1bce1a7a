// The %q quoting and the formatter over arbitrary bytes. Beyond "no crash":
// the quoted text starts and ends with a double quote, is valid UTF-8 and
// holds no raw control character; reading its escapes back gives exactly the
// input bytes; printable ASCII comes out as itself with only `"` and `\`
// escaped; "%q" of the formatter is the same quoting. Any format text with any
// arguments formats without failing.
//
// Input: byte 0 picks the check; the rest is the text (or format and argument).
#include "format.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::uint32_t> hex(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;  // we write lower case only
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  uint8_t buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, static_cast<UChar32>(cp), error);
  require(!error);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

// Reads the escapes of a quoted text back, as a Go program's Unquote does.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': case 'u': case 'U': {
        std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits > q.size()) return std::nullopt;
        auto v = hex(q.substr(i, digits));
        if (!v) return std::nullopt;
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(*v);
        } else {
          if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
          appendUTF8(out, *v);
        }
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

bool printableASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (data[0] % 2 == 0) {
    const std::string q = sidecar::quote(text);
    require(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    require(validUTF8(q));
    for (unsigned char c : q) require(c >= 0x20 && c != 0x7f);
    // No raw line or paragraph separator either: both would break a line.
    require(q.find("\xE2\x80\xA8") == std::string::npos && q.find("\xE2\x80\xA9") == std::string::npos);
    auto back = unquote(q);
    require(back.has_value() && *back == text);
    if (printableASCII(text)) {
      std::string want = "\"";
      for (char c : text) {
        if (c == '"' || c == '\\') want += '\\';
        want += c;
      }
      want += '"';
      require(q == want);
    }
    require(sidecar::format("%q", text) == q);
    require(sidecar::format("a %q b", text) == "a " + q + " b");
  } else {
    // A fuzzed format text with one argument of each kind it may meet.
    auto cut = text.find('\0');
    std::string_view fmt = text.substr(0, cut);
    std::string_view arg = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    const tailnet_node::Error err{std::string(arg)};
    const std::string out = sidecar::format(fmt, arg, 42, err, true, std::uint64_t{7});
    // Verbs never eat text: everything outside a placeholder is copied.
    if (fmt.find('%') == std::string_view::npos) require(out.starts_with(fmt));
  }
  return 0;
}
