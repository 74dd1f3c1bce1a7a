/*
 * Expands percent placeholders from a list of typed arguments. One pass copies plain text and
 * spends one argument per verb, and mismatches are written into the result instead of raising an
 * error.
 */
#include "format.hpp"


namespace sidecar {
namespace {

// The indexes here and in the helpers below follow the order of alternatives in FormatArg::Value;
// reordering that variant means changing them all.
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

// For example, %d with the text "x" gives "%!d(string=x)".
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
    // A verb is the single character after the percent sign, with no widths: "%5d" with 7 gives
    // "%!5(int=7)" and then a literal "d".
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
    // The argument is spent even when its type does not fit, so later verbs keep their own
    // arguments.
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
  // Leftover arguments are listed at the end: "a" with 1 and "b" gives "a%!(EXTRA int=1,
  // string=b)".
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
