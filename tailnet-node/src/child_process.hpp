#pragma once
// A daemon run as our child: spawned without a shell, its standard output and
// error read line by line into a sink, reaped when it ends. A pipe whose read
// end the child holds (as parentDeathFd) closes when we die, so a daemon that
// honours it never outlives us.
//
// Threads: one executor. The destructor kills and reaps a child still running.

#include <tailnet_node/node.hpp>
#include <tailnet_node/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tailnet_node::detail {

namespace asio = boost::asio;

struct ChildCommand {
  std::string executable;         // looked up on PATH when it has no slash
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::string> env;   // "NAME=value", the whole environment
};

// The child's end of the parent-death pipe.
inline constexpr int kParentDeathFd = 3;

// The process environment without the names given, plus the extra entries.
std::vector<std::string> childEnvironment(const std::vector<std::string_view>& drop,
                                          const std::vector<std::string>& extra);

// "2026/12/21 10:00:00 text" -> "text"; other lines unchanged.
std::string_view stripLogTimestamp(std::string_view line);

// "exit status 3", "killed by signal 9".
std::string describeWaitStatus(int status);

class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // onExit runs once, on the executor, when the child has been reaped: with
  // how it ended and whether we had asked it to end (terminate, destructor).
  static Result<std::unique_ptr<ChildProcess>> spawn(asio::any_io_executor ex, const ChildCommand& command, LogSink lines,
                                                     std::function<void(const std::string& how, bool asked)> onExit = {});

  int pid() const;
  // How it ended, once reaped; reaps a child that has ended without waiting.
  std::optional<std::string> exitDescription();
  // True when it ended in a way that counts as a failure of its own.
  bool exitedWithError();
  // The last line it wrote, for errors about an early end.
  std::string lastLine() const;

  // SIGTERM, SIGKILL after the grace period, then reaped. Fails when the
  // child had to be killed or could not be reaped.
  asio::awaitable<Result<void>> terminate(std::chrono::milliseconds grace);

  // A probe that reports the exit (safe to call after this object is gone).
  std::function<std::optional<std::string>()> exitProbe() const;

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tailnet_node::detail
