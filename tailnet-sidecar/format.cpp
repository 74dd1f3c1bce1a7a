#include "format.hpp"

#include <unicode/uchar.h>

namespace sidecar {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space. ICU's u_isprint counts every space as printable, so go by category.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string_view typeName(const FormatArg::Value& v) {
  switch (v.index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "uint";
    case 3: return "bool";
    default: return "error";
  }
}

std::string plain(const FormatArg::Value& v) {
  switch (v.index()) {
    case 0: return std::string(std::get<0>(v));
    case 1: return std::to_string(std::get<1>(v));
    case 2: return std::to_string(std::get<2>(v));
    case 3: return std::get<3>(v) ? "true" : "false";
    default: return std::get<4>(v)->message;
  }
}

bool isText(const FormatArg::Value& v) { return v.index() == 0 || v.index() == 4; }
bool isInteger(const FormatArg::Value& v) { return v.index() == 1 || v.index() == 2; }

void appendBad(std::string& out, char verb, const FormatArg::Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  out += typeName(v);
  out += '=';
  out += plain(v);
  out += ')';
}

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const DecodedRune bad{0xFFFD, 1, false};
  if (s.empty()) return bad;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2; r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3; r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;   // overlong
    if (c0 == 0xED) hi = 0x9F;   // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4; r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;   // overlong
    if (c0 == 0xF4) hi = 0x8F;   // above U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char c = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return bad;
    r = (r << 6) | (c & 0x3F);
  }
  return {r, n, true};
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedRune d = decodeRune(text.substr(i));
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(text.substr(i, d.size));
    } else {
      switch (r) {
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0D: out += "\\r"; break;
        case 0x09: out += "\\t"; break;
        case 0x0B: out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string vformat(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 == fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg::Value& v = args[next++].value();
    switch (verb) {
      case 'v': out += plain(v); break;
      case 's':
        if (isText(v)) out += plain(v); else appendBad(out, verb, v);
        break;
      case 'd':
        if (isInteger(v)) out += plain(v); else appendBad(out, verb, v);
        break;
      case 'q':
        if (isText(v)) out += quote(plain(v)); else appendBad(out, verb, v);
        break;
      case 'w':
        if (v.index() == 4) out += plain(v); else appendBad(out, verb, v);
        break;
      default: appendBad(out, verb, v);
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += typeName(args[k].value());
      out += '=';
      out += plain(args[k].value());
    }
    out += ')';
  }
  return out;
}

}  // namespace sidecar
