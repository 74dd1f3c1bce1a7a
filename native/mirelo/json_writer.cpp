#include "json_writer.hpp"

#include <charconv>
#include <cmath>

#include "unicode.hpp"

namespace mirelo {

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendString(std::string& out, std::string_view text) {
  if (isValidUTF8(text)) {
    appendEscaped(out, text);
  } else {
    appendEscaped(out, decodeUTF8Lossy(text));
  }
}

template <class Number>
void appendInteger(std::string& out, Number number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

void appendFloat(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // Whole numbers read back exactly as integers: write them without ".0",
  // as the platform writer does.
  if (number == std::trunc(number) && std::fabs(number) < 9007199254740992.0) {
    appendInteger(out, static_cast<long long>(number));
    return;
  }
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

}  // namespace

void appendJSON(std::string& out, const JSON& value) {
  switch (value.type()) {
    case JSON::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendJSON(out, member);
      }
      out += '}';
      break;
    }
    case JSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        appendJSON(out, element);
      }
      out += ']';
      break;
    }
    case JSON::value_t::string: appendString(out, value.get_ref<const JSON::string_t&>()); break;
    case JSON::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case JSON::value_t::number_integer: appendInteger(out, value.get<JSON::number_integer_t>()); break;
    case JSON::value_t::number_unsigned: appendInteger(out, value.get<JSON::number_unsigned_t>()); break;
    case JSON::value_t::number_float: appendFloat(out, value.get<JSON::number_float_t>()); break;
    case JSON::value_t::binary:  // never built by the server; no JSON form
    case JSON::value_t::discarded:
    case JSON::value_t::null: out += "null"; break;
  }
}

std::string writeJSON(const JSON& value) {
  std::string out;
  appendJSON(out, value);
  return out;
}

}  // namespace mirelo
