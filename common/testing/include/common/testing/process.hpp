#pragma once
// Starts a real program as a user would and watches its output: standard
// output line by line with time-outs, standard error collected whole.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace common::testing {

using namespace std::chrono_literals;

struct ChildOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: removed
  // inherit: the test's own standard output.
  enum class Stdout { pipe, closed, brokenPipe, inherit } stdoutMode = Stdout::pipe;
  // collected: read all the time into stderrText(); closed: no descriptor 2;
  // undrained: a pipe that is held open but never read, so it fills up.
  enum class Stderr { collected, closed, undrained } stderrMode = Stderr::collected;
};

class Child {
 public:
  explicit Child(ChildOptions options);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next whole line of standard output, without its line feed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 20s);
  // Everything until end of file.
  std::vector<std::string> readRest(std::chrono::milliseconds timeout = 20s);
  void signal(int sig) const;
  // Exit status, or 128 + signal; -1 when it did not end in time (it is then killed).
  int wait(std::chrono::milliseconds timeout = 20s);
  // Whether it has ended, without waiting (wait() then gives its status).
  bool exited();
  std::string stderrText();

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string buffered_;
  bool eof_ = false;
  std::optional<int> status_;
  std::thread errReader_;
  std::mutex errMu_;
  std::string errText_;
};

// A fresh directory with a short path (unix socket paths must stay short).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` inside the directory; its full path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// Runs a command to its end; output is standard output. Throws nothing.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

// Direct children of pid (by scanning /proc).
std::vector<pid_t> childrenOf(pid_t pid);
std::vector<std::string> cmdlineOf(pid_t pid);
// The child of parent whose program path ends in name, waited for up to
// `wait` (the parent may still be starting it); -1 when none appears.
pid_t childRunning(pid_t parent, std::string_view name, std::chrono::milliseconds wait = 5s);
std::string environOf(pid_t pid);
std::string readFile(const std::string& path);

}  // namespace common::testing
