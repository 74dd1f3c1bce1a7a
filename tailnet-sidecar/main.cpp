// ovra-sidecar: puts one local HTTP backend on the tailnet with the caller's
// identity attached. See README.md.
#include "events.hpp"
#include "flags.hpp"
#include "supervisor.hpp"
#include "version.hpp"

#include <common/descriptor_limit.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

void writeAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A positive whole number from the environment, or 0.
long positiveFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  const long v = std::strtol(text, nullptr, 10);
  return v > 0 ? v : 0;
}

sidecar::RunOptions optionsFromEnvironment() {
  sidecar::RunOptions options;
  // Caps the servers' event loops (default: one per core we may run on).
  options.serving.eventLoops = static_cast<std::size_t>(positiveFromEnvironment("OVRA_SIDECAR_EVENT_LOOPS"));
  // Test-only: shorten the 15-second readiness check and divide every
  // connection deadline, so that tests need not wait for the real ones.
  if (const long ms = positiveFromEnvironment("OVRA_SIDECAR_READINESS_INTERVAL_MS"); ms > 0)
    options.readinessInterval = std::chrono::milliseconds(ms);
  if (const long d = positiveFromEnvironment("OVRA_SIDECAR_TEST_DEADLINE_DIVISOR"); d > 1)
    options.serving.deadlines = options.serving.deadlines.scaledDown(d);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe or peer must come back as errors, not kill us.
  std::signal(SIGPIPE, SIG_IGN);

  sidecar::FlagSet flags(argc > 0 ? argv[0] : std::string(sidecar::kProgramName));
  const auto* stateDir = flags.stringFlag("state-dir", "", "directory holding the node's Tailscale state (required)");
  const auto* hostname = flags.stringFlag("hostname", "", "hostname to register on the tailnet (required)");
  const auto* backend =
      flags.stringFlag("backend", "", "backend URL to proxy to, e.g. http://127.0.0.1:4724 (required)");
  const auto* controlURL =
      flags.stringFlag("control-url", "", "coordination server URL (optional, defaults to Tailscale's)");
  const auto* version = flags.boolFlag("version", false, "print the sidecar and tailscale module versions and exit");

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = flags.parse(args);
  if (parsed.outcome == sidecar::FlagSet::Outcome::help) {
    writeAll(STDERR_FILENO, flags.usage());
    return 0;
  }
  if (parsed.outcome == sidecar::FlagSet::Outcome::failed) {
    writeAll(STDERR_FILENO, parsed.complaint + "\n" + flags.usage());
    return 2;
  }

  if (*version) {
    auto v = sidecar::tailscaleModuleVersion();
    if (!v) {
      writeAll(STDERR_FILENO, sidecar::format("%s: %v\n", sidecar::kProgramName, v.error()));
      return 1;
    }
    // A failed write of the version line is a failed version report.
    const std::string line = sidecar::versionLine(*sidecar::linkedModules(), *v);
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 2;
  }

  // Every peer holds a descriptor for as long as it is connected.
  common::raiseDescriptorLimit();
  sidecar::Emitter out(STDOUT_FILENO);
  auto result = sidecar::run(out, *stateDir, *hostname, *backend, *controlURL, optionsFromEnvironment());
  if (!result) {
    out.fatal(result.error());
    return 1;
  }
  return 0;
}
