#pragma once
// Option parsing and failure reporting shared by the subcommands.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "tool/commands.hpp"

namespace engine::tool {

struct Parsed {
  std::vector<std::string_view> positional;
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;

  bool has(std::string_view flag) const { return flags.count(flag) != 0; }
  // An unsigned option in [lo, hi], or fallback when absent.
  Result<uint32_t> number(std::string_view name, uint32_t fallback, uint32_t lo, uint32_t hi) const;
  std::optional<std::string_view> value(std::string_view name) const;
};

// Options taking a value are named in valued, bare ones in bare; anything else
// is an error.
Result<Parsed> parseArgs(Args args, const std::set<std::string_view>& valued, const std::set<std::string_view>& bare);

// Prints "mirelo-gguf: <subject>: <message>" and returns 2.
int fail(std::string_view subject, const Error& error);
int usage(std::string_view message);

}  // namespace engine::tool
