#pragma once
// The real Mirelo binary started as the host application starts it (its
// environment, stdout and stderr on pipes), and a raw HTTP client for it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/testing/process.hpp"

namespace mirelo::testing {

using namespace std::chrono_literals;

using common::testing::TempDir;

// Standard output and error of the started binary, as ChildOptions has them.
using StdoutMode = common::testing::ChildOptions::Stdout;
using StderrMode = common::testing::ChildOptions::Stderr;

class MireloProcess {
 public:
  // Variables with an empty optional are removed from the environment.
  explicit MireloProcess(const std::map<std::string, std::optional<std::string>>& environment,
                         StderrMode stderrMode = StderrMode::collected);

  pid_t pid() const { return child_.pid(); }
  // The port of the first "LISTENING <port>" line, or nullopt if the process
  // ended (or printed something else) first.
  std::optional<unsigned short> waitForPort(std::chrono::milliseconds timeout = 20s);
  // The exit status once the process has ended by itself; nullopt while it
  // still runs after `timeout` (it is left running).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 20s);
  // Waits until standard error holds `text` (true) or the time is up.
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout = 20s);

  // Standard output read so far (all of it once waitForExit has returned).
  const std::string& stdoutText() const { return stdout_; }
  std::string stderrText() { return child_.stderrText(); }

 private:
  common::testing::Child child_;
  std::string stdout_;
};

// One blocking client connection with generous safety time-outs.
class RawClient {
 public:
  explicit RawClient(unsigned short port, const char* address = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connectError_ == 0; }
  int connectError() const { return connectError_; }

  void send(std::string_view bytes);
  void shutdownWrite();
  // Ends the connection with a reset.
  void reset();
  // Everything until the server closes (or the safety time-out).
  std::string readAll(std::chrono::milliseconds timeout = 20s);
  // True when nothing arrives and the connection stays open for `wait`.
  bool silentFor(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  int connectError_ = 0;
};

// The whole exchange: send, half-close, read to the end.
std::string exchange(unsigned short port, std::string_view request);
// The same without the half-close, as HTTP clients do: a request that makes
// the model generate must keep its sending side open, since the server takes
// the client's end of input for its leaving.
std::string exchangeKeepingOpen(unsigned short port, std::string_view request);

// The exact bytes of a JSON response.
std::string jsonResponse(int status, std::string_view body);

}  // namespace mirelo::testing
