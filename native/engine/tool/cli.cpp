/*
 * Sorts a subcommand's arguments into positionals, valued options and bare flags, and turns option
 * values into range-checked numbers. parseArgs builds the Parsed that value and number later read.
 * The two reporting functions return the exit status, so a subcommand can report and leave in one
 * statement.
 */
#include "tool/cli.hpp"

#include <charconv>
#include <cstdio>

namespace engine::tool {

Result<Parsed> parseArgs(Args args, const std::set<std::string_view>& valued, const std::set<std::string_view>& bare) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // A lone "--" or a single-dash word such as "-x" counts as positional.
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      if (valued.count(a)) {
        if (i + 1 >= args.size()) return makeError(ErrorCode::BadArgument, std::string(a) + " needs a value");
        // The next argument is taken as it stands, even one starting with "--"; a repeated option
        // keeps its last value.
        p.values[std::string(a)] = std::string(args[++i]);
      } else if (bare.count(a)) {
        p.flags.insert(std::string(a));
      } else {
        return makeError(ErrorCode::BadArgument, "unknown option " + std::string(a));
      }
    } else {
      p.positional.push_back(a);
    }
  }
  return p;
}

std::optional<std::string_view> Parsed::value(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  // The view points into this Parsed and must not outlive it.
  return std::string_view(it->second);
}

Result<uint32_t> Parsed::number(std::string_view name, uint32_t fallback, uint32_t lo, uint32_t hi) const {
  auto v = value(name);
  if (!v) return fallback;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Comparing end refuses trailing text such as "12x"; a value too large for 32 bits shows up in
  // ec. The fallback skips the range check.
  if (ec != std::errc{} || end != v->data() + v->size() || n < lo || n > hi) {
    return makeError(ErrorCode::BadArgument, std::string(name) + " must be a number from " + std::to_string(lo) + " to " +
                                                 std::to_string(hi));
  }
  return n;
}

int fail(std::string_view subject, const Error& error) {
  std::fprintf(stderr, "mirelo-gguf: %.*s: %s\n", static_cast<int>(subject.size()), subject.data(), error.message.c_str());
  return 2;
}

int usage(std::string_view message) {
  std::fprintf(stderr, "mirelo-gguf: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

}  // namespace engine::tool
