/*
 * Parses the command line and environment, then runs the node; bad options are logged and end with
 * exit code 2.
 */
#include "app.hpp"
#include "log.hpp"
#include "options.hpp"

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
  // Otherwise writing to a connection the peer has closed would kill the process instead of
  // returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = devnode::parseOptions(args, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
  if (!parsed.options) {
    devnode::logLine("devnode: " + parsed.error);
    return 2;
  }
  return devnode::runDevNode(*parsed.options);
}
