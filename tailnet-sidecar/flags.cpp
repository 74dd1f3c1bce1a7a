/*
 * Registers named flags with defaults, then overwrites their values from the arguments. Callers
 * keep pointers into the stored flags, so they register first, call parse, and then read through
 * those pointers. Parsing stops at the first error, and values set before it stay changed.
 */
#include "flags.hpp"

#include "format.hpp"

#include <optional>

namespace sidecar {
namespace {

// Accepts exactly these spellings; "yes" or "tRUE" gives nullopt, which parse reports as an error.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

const std::string* FlagSet::stringFlag(std::string name, std::string defaultValue, std::string help) {
  Flag& f = flags_[std::move(name)];
  f.help = std::move(help);
  // Copied before the next line moves `defaultValue` away; usage() shows this text even after
  // parse has changed the value.
  f.defaultText = defaultValue;
  f.stringValue = std::move(defaultValue);
  return &f.stringValue;
}

const bool* FlagSet::boolFlag(std::string name, bool defaultValue, std::string help) {
  Flag& f = flags_[std::move(name)];
  f.isBool = true;
  f.help = std::move(help);
  f.defaultText = defaultValue ? "true" : "false";
  f.boolValue = defaultValue;
  return &f.boolValue;
}

FlagSet::ParseResult FlagSet::parse(std::span<const std::string> args) {
  const auto fail = [](std::string text) { return ParseResult{Outcome::failed, std::move(text)}; };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view s = args[i];
    // A lone "-" or an empty argument counts as a non-flag and ends parsing.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(format("bad flag syntax: %s", s));
    ++i;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-name=a=b" gives the value "a=b", and "-name=" gives an empty
    // value rather than a missing one.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup has failed, so a set that defines its own "h" or "help" keeps it.
      if (name == "help" || name == "h") return ParseResult{Outcome::help, ""};
      return fail(format("flag provided but not defined: -%s", name));
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A boolean never takes the next argument: in "-v false" the flag becomes true and "false"
      // then ends parsing.
      if (!value) {
        f.boolValue = true;
      } else if (const auto b = parseBool(*value)) {
        f.boolValue = *b;
      } else {
        return fail(format("invalid boolean value %q for -%s: parse error", *value, name));
      }
      continue;
    }
    if (!value) {
      if (i == args.size()) return fail(format("flag needs an argument: -%s", name));
      // Taken whatever it looks like, even with a leading dash.
      value = args[i++];
    }
    f.stringValue = std::string(*value);
  }
  return {};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string entry = "  -" + name;
    if (!f.isBool) entry += " string";
    // "  -v" is 4 characters, so a one-letter boolean has its help on the same line; longer
    // entries start a new one.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.help) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f.isBool && !f.defaultText.empty()) entry += format(" (default %q)", f.defaultText);
    if (f.isBool && f.defaultText == "true") entry += " (default true)";
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace sidecar
