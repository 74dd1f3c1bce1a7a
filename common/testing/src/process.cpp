#include "common/testing/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace common::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> mergedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

int decodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

Child::Child(ChildOptions options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  switch (options.stdoutMode) {
    case ChildOptions::Stdout::pipe:
    case ChildOptions::Stdout::brokenPipe: posix_spawn_file_actions_adddup2(&fa, out[1], 1); break;
    case ChildOptions::Stdout::closed: posix_spawn_file_actions_addclose(&fa, 1); break;
    case ChildOptions::Stdout::inherit: break;
  }
  if (options.stderrMode == ChildOptions::Stderr::closed) {
    posix_spawn_file_actions_addclose(&fa, 2);
  } else {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  }
  auto argv = options.argv;
  auto env = mergedEnv(options.env);
  auto cargv = cstrings(argv);
  auto cenv = cstrings(env);
  const int rc = ::posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  stdout_ = out[0];
  if (options.stdoutMode == ChildOptions::Stdout::brokenPipe || options.stdoutMode == ChildOptions::Stdout::inherit) {
    ::close(stdout_);
    stdout_ = -1;
    eof_ = true;
  }
  stderr_ = err[0];
  if (options.stderrMode != ChildOptions::Stderr::collected) return;
  errReader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(stderr_, buf, sizeof buf)) > 0) {
      std::lock_guard lock(errMu_);
      errText_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  if (errReader_.joinable()) errReader_.join();
  if (stdout_ >= 0) ::close(stdout_);
  if (stderr_ >= 0) ::close(stderr_);
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    const int ms = remainingMs(deadline);
    if (::poll(&p, 1, ms) <= 0) {
      if (ms == 0) return std::nullopt;
      continue;
    }
    char buf[8192];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> Child::readRest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  while (auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)))) lines.push_back(*line);
  if (eof_ && !buffered_.empty()) lines.push_back(std::exchange(buffered_, {}));
  return lines;
}

void Child::signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(st);
      return *status_;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

bool Child::exited() {
  if (status_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = decodeStatus(st);
  return true;
}

std::string Child::stderrText() {
  if (status_ && errReader_.joinable()) errReader_.join();
  std::lock_guard lock(errMu_);
  return errText_;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/ovs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
  std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file);
  return file;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult r;
  Child c(ChildOptions{argv, {}, ChildOptions::Stdout::pipe});
  for (const auto& line : c.readRest(timeout)) r.out += line + "\n";
  r.status = c.wait(timeout);
  r.err = c.stderrText();
  return r;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    const std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> cmdlineOf(pid_t pid) {
  const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') out.push_back(std::exchange(cur, {}));
    else cur += c;
  }
  return out;
}

pid_t childRunning(pid_t parent, std::string_view name, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  do {
    for (pid_t p : childrenOf(parent)) {
      const auto cmd = cmdlineOf(p);
      if (!cmd.empty() && cmd[0].ends_with(name)) return p;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

std::string environOf(pid_t pid) { return readFile("/proc/" + std::to_string(pid) + "/environ"); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace common::testing
