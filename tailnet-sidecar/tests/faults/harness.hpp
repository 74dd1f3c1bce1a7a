#pragma once
// One real ovra-sidecar with the development node as its daemon, signed in
// and serving (or stopped short of it), its event stream read on a thread of
// its own so that a test can make requests and wait for events at once.

#include <common/testing/process.hpp>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sidecar::testing {

using namespace common::testing;

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using sidecar::testing::Child;
using sidecar::testing::TempDir;

bool isStatus(const json& e, std::string_view state);
bool isLogStarting(const json& e, std::string_view prefix);
bool isError(const json& e);

// What the kernel holds for a process.
struct Level {
  std::size_t fds = 0;
  std::size_t threads = 0;
};
Level levelOf(pid_t pid);

class Sidecar {
 public:
  struct Options {
    std::string backendURL;
    bool serve = true;  // sign in with HTTPS on and wait for "running"
    std::string daemon = DEVNODE_BIN;
    // One loop by default: descriptor levels then compare like with like
    // (each loop keeps idle connections of its own once it has served).
    std::size_t eventLoops = 1;
    // Every connection deadline divided by this (1: the real ones).
    long deadlineDivisor = 1;
  };

  explicit Sidecar(Options o);
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // The first event from index `from` on that matches; a failure (and an
  // empty object) when none comes within the time-out.
  json waitFor(const std::function<bool(const json&)>& pred, std::size_t from = 0,
               std::chrono::milliseconds timeout = 30s);
  json waitStatus(std::string_view state) { return waitFor([&](const json& e) { return isStatus(e, state); }); }
  bool has(const std::function<bool(const json&)>& pred, std::size_t from = 0) const;
  std::size_t seen() const;
  std::vector<json> events() const;
  std::string transcript() const;
  // Every notification sent before it has been handled once this returns.
  void settle();

  // A call of the development node's control interface.
  json control(const std::string& method, const std::string& path, const json& body = json::object());

  void signal(int sig) const { child_->signal(sig); }
  // Waits for the end of the stream and of the process: its exit status.
  int finish(std::chrono::milliseconds timeout = 30s);
  // SIGTERM, and the orderly end it must lead to.
  void endInOrder();

  pid_t pid() const { return child_->pid(); }
  pid_t daemonPid() const;
  Level level() const { return levelOf(pid()); }
  // Connected local sockets: the node's LocalAPI connections, in use or
  // pooled (the tailnet node reaches the sidecar over TCP).
  std::size_t localAPIConnections() const;
  // Waits (with a generous safety time-out) until descriptors and threads
  // are back at or below `start`; a failure names what stayed above.
  void expectBackTo(const Level& start, const std::string& after);

  const std::string& nodeIP() const { return nodeIP_; }
  const std::string& dnsName() const { return dnsName_; }
  const std::string& caFile() const { return caFile_; }
  const std::string& secret() const { return secret_; }
  const std::string& stateDir() const { return stateDir_; }

  // Signs in with HTTPS on and waits for "running" (when Options::serve is false).
  void loginAndServe();
  // Reads the node's address, name and authority once it serves.
  void learnNode();

 private:
  void readLoop();
  const std::string& controlSocket();

  TempDir dir_;
  std::string stateDir_;
  std::string secret_;
  std::unique_ptr<Child> child_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  std::vector<std::string> raw_;
  bool ended_ = false;
  std::string controlSocket_;
  std::string nodeIP_, dnsName_, caFile_;
  int markers_ = 0;
};

}  // namespace sidecar::testing
