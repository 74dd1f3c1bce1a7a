#include "json_writer.hpp"

#include <charconv>
#include <cmath>

#include "common/json_string.hpp"
#include "common/utf8.hpp"
#include "unicode.hpp"

namespace mirelo {

namespace {

// Strings and keys: invalid UTF-8 is first replaced by U+FFFD, one per
// maximal invalid subpart (the shared escaper alone would write one per byte).
void appendString(std::string& out, std::string_view text) {
  constexpr common::JSONStringStyle kStyle{.escapeSlash = true};
  if (common::isValidUTF8(text)) {
    common::appendJSONString(out, text, kStyle);
  } else {
    common::appendJSONString(out, decodeUTF8Lossy(text), kStyle);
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
  // A whole number that a double holds exactly (below 2^53) is written as an
  // integer, without ".0", so that it reads back as one.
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
