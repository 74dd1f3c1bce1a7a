/*
 * Starts the server process with a chosen environment and descriptor limit, and reads from /proc
 * how many descriptors and threads it holds. The port and pid are stored once the child has
 * announced its port, so a failed start leaves started() false. A test can take steadyFigures() as
 * a baseline, apply its load, and then ask settlesTo() whether the process came back to that
 * level.
 */
#include "hostile_server.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace mirelo::testing {

namespace {

int countEntries(const std::string& directory) {
  std::error_code error;
  int count = 0;
  // The error_code forms keep a process that vanishes midway from throwing; the result is then -1
  // instead of a partial count.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) ++count;
  return error ? -1 : count;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the 6-character label and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct StatLine {
  std::string name;
  char state = 0;
  pid_t parent = 0;
};

// From /proc/<pid>/stat: "pid (comm) state ppid ...".
std::optional<StatLine> statOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  // The name may itself contain parentheses, so the last one closes it: "7 (a) b) S 1" gives name
  // "a) b", state S and parent 1.
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  StatLine line{text.substr(open + 1, close - open - 1)};
  if (!(rest >> line.state >> line.parent)) return std::nullopt;
  return line;
}

}  // namespace

ProcessFigures figuresOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return ProcessFigures{countEntries(base + "/fd"), countEntries(base + "/task"), residentKiB(pid)};
}

std::string describe(const ProcessFigures& figures) {
  return std::to_string(figures.descriptors) + " descriptors, " + std::to_string(figures.threads) + " threads, " +
         std::to_string(figures.residentKiB) + " KiB resident";
}

long raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Reads the limit back, so the result is what is in force even if raising it failed.
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<long>::max() : static_cast<long>(limit.rlim_cur);
}

HostileServer::HostileServer(std::string_view script, HostileOptions options) {
  const std::optional<long> descriptorLimit = options.descriptorLimit;
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if (descriptorLimit) {
    rlimit lowered = saved;
    // A child inherits its parent's limits, so the limit is lowered just around the start and
    // restored afterwards. Only the soft value changes, because an unprivileged process could not
    // raise a lowered hard limit again.
    lowered.rlim_cur = static_cast<rlim_t>(*descriptorLimit);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  std::map<std::string, std::optional<std::string>> environment{
      {"MIRELO_TOKEN", token()}, {"MIRELO_MODEL_SCRIPT", dir_.write("model.json", script)}, {"LC_ALL", "C"}};
  // Applied last, so a test can override the token, script or locale set above.
  for (auto& [name, value] : options.environment) environment[name] = value;
  process_.emplace(environment, options.stderrMode);
  if (descriptorLimit) setrlimit(RLIMIT_NOFILE, &saved);

  const auto port = process_->waitForPort();
  if (!port) return;
  port_ = *port;
  pid_ = process_->pid();
}

std::string HostileServer::stderrText() { return process_->stderrText(); }

bool HostileServer::alive() const {
  if (pid_ <= 0) return false;
  const auto line = statOf(pid_);
  // An ended process keeps its /proc entry as a zombie until it is reaped, so finding the entry is
  // not enough.
  return line && line->state != 'Z';
}

ProcessFigures HostileServer::steadyFigures() const {
  ProcessFigures seen = figures();
  // Five equal readings in a row, 20 ms apart, mean about 100 ms of quiet; a change starts the
  // count again. After 500 polls, about 10 seconds, the latest reading is returned even if it is
  // still moving. Resident memory plays no part in the comparison.
  for (int still = 0, polls = 0; still < 5 && polls < 500; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ProcessFigures now = figures();
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
  return seen;
}

bool HostileServer::settlesTo(const ProcessFigures& baseline, ProcessFigures& last,
                              std::chrono::milliseconds safety) const {
  const auto deadline = std::chrono::steady_clock::now() + safety;
  for (;;) {
    // Read before the deadline is checked, so even a zero time-out gets one reading and `last` is
    // filled either way.
    last = figures();
    if (last == baseline) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace mirelo::testing
