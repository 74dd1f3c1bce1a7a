#pragma once
// The real Mirelo binary started as the host application starts it (its
// environment, stdout and stderr on pipes), and a raw HTTP client for it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo::testing {

using namespace std::chrono_literals;

// A directory of its own under the system temp dir, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path write(const std::string& name, std::string_view content) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class MireloProcess {
 public:
  // Variables with an empty optional are removed from the environment.
  explicit MireloProcess(const std::map<std::string, std::optional<std::string>>& environment);
  ~MireloProcess();
  MireloProcess(const MireloProcess&) = delete;
  MireloProcess& operator=(const MireloProcess&) = delete;

  // The port of the first "LISTENING <port>" line, or nullopt if the process
  // ended (or printed something else) first.
  std::optional<unsigned short> waitForPort(std::chrono::milliseconds timeout = 20s);
  // The exit status once the process has ended by itself.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 20s);
  // Reads standard error until it holds `text` (true) or the time is up.
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout = 20s);

  const std::string& stdoutText() const { return stdout_; }
  const std::string& stderrText() const { return stderr_; }

 private:
  // Moves whatever the pipes hold into the texts, waiting up to `timeout`.
  void pump(std::chrono::milliseconds timeout);
  // Records the exit status if the process has ended.
  bool reapIfEnded();

  int pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> exitStatus_;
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

// The exact bytes of a JSON response.
std::string jsonResponse(int status, std::string_view body);

}  // namespace mirelo::testing
