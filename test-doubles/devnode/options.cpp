/*
 * Turns arguments and a few environment variables into Options, or stops at the first problem with
 * an error text. The environment comes in through a callback, so parsing itself touches no process
 * state.
 */
#include "options.hpp"

#include <charconv>
#include <set>

namespace devnode {

namespace {

// Only statedir and socket are used; the other flags are accepted and their values ignored.
const std::set<std::string, std::less<>> knownFlags = {"statedir", "socket", "tun", "port", "verbose"};

std::optional<int> parseFd(const std::string& text) {
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // Descriptors 0 to 2 are the standard streams, so they are refused along with trailing text.
  if (ec != std::errc{} || end != text.data() + text.size() || fd <= 2) return std::nullopt;
  return fd;
}

}  // namespace

OptionsResult parseOptions(const std::vector<std::string>& args, const EnvLookup& env) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return {std::nullopt, "unexpected positional argument " + arg};
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (!knownFlags.contains(name)) return {std::nullopt, "flag provided but not defined: -" + name};
    if (!value) {
      if (i + 1 >= args.size()) return {std::nullopt, "flag needs an argument: -" + name};
      // The next argument is taken as the value even if it starts with a dash, and the loop skips
      // it.
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value.
    if (name == "statedir") opts.stateDir = *value;
    if (name == "socket") opts.socketPath = *value;
  }
  if (opts.stateDir.empty()) return {std::nullopt, "--statedir is required"};
  if (opts.socketPath.empty()) return {std::nullopt, "--socket is required"};
  // ".control" adds 8 characters, so the socket path itself may have at most 107 - 8 = 99.
  if (opts.socketPath.size() + std::string_view(".control").size() > maxSocketPath) {
    return {std::nullopt, "--socket path too long (its \".control\" sibling must fit in 107 bytes)"};
  }
  // An empty variable counts as unset.
  if (auto fd = env("TS_PARENT_DEATH_FD"); fd && !fd->empty()) {
    opts.parentDeathFd = parseFd(*fd);
    if (!opts.parentDeathFd) return {std::nullopt, "TS_PARENT_DEATH_FD must be a descriptor number above 2"};
  }
  if (auto v6 = env("OVRA_DEVNODE_IPV6")) opts.ipv6 = (*v6 == "1");
  return {opts, {}};
}

}  // namespace devnode
