#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace devnode {

struct Options {
  std::string stateDir;
  std::string socketPath;
  std::optional<int> parentDeathFd;  // TS_PARENT_DEATH_FD
  bool ipv6 = false;                 // OVRA_DEVNODE_IPV6=1: also "::1"
};

struct OptionsResult {
  std::optional<Options> options;
  std::string error;  // set when options is empty
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Flags as tailscaled takes them: "--name=value", "-name=value" or "--name value".
OptionsResult parseOptions(const std::vector<std::string>& args, const EnvLookup& env);

// Longest path a unix socket address can hold.
inline constexpr std::size_t maxSocketPath = 107;

}  // namespace devnode
