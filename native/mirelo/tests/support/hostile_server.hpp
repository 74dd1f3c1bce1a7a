#pragma once
// The real Mirelo binary for abuse tests: started as the host application
// starts it, with its standard error read all the time (unless the test
// asks otherwise), and its descriptors and threads read from /proc.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mirelo_process.hpp"

namespace mirelo::testing {

// What the kernel reports about a process at one moment.
struct ProcessFigures {
  int descriptors = -1;
  int threads = -1;
  long residentKiB = -1;

  bool operator==(const ProcessFigures& other) const {
    return descriptors == other.descriptors && threads == other.threads;
  }
};

ProcessFigures figuresOf(pid_t pid);
std::string describe(const ProcessFigures& figures);

// Raises this process's soft descriptor limit to its hard limit; returns the
// limit now in force.
long raiseDescriptorLimit();

struct HostileOptions {
  // The soft descriptor limit the child starts with.
  std::optional<long> descriptorLimit;
  StderrMode stderrMode = StderrMode::collected;
  // Added to (or, with nullopt, removed from) the child's environment.
  std::map<std::string, std::optional<std::string>> environment;
};

class HostileServer {
 public:
  // `script` is the model script's JSON text.
  explicit HostileServer(std::string_view script, HostileOptions options = {});
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  bool started() const { return port_ != 0 && pid_ > 0; }
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  static const char* token() { return "h0stile-t\u00f6ken"; }

  ProcessFigures figures() const { return figuresOf(pid_); }
  // The figures once they have held still for a moment: the starting level
  // to come back to.
  ProcessFigures steadyFigures() const;
  // Polls until descriptors and threads are back at `baseline` (true) or the
  // generous safety time-out has passed (false; `last` holds what was seen).
  bool settlesTo(const ProcessFigures& baseline, ProcessFigures& last,
                 std::chrono::milliseconds safety = std::chrono::seconds(30)) const;

  // True while the process has not ended.
  bool alive() const;
  // Standard error so far.
  std::string stderrText();

 private:
  TempDir dir_;
  std::optional<MireloProcess> process_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mirelo::testing
