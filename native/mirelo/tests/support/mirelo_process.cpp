#include "mirelo_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace mirelo::testing {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mirelo-front-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view content) const {
  const auto file = path_ / name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

MireloProcess::MireloProcess(const std::map<std::string, std::optional<std::string>>& environment) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) variables[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::string program = MIRELO_BINARY;
  char* argv[] = {program.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (spawned != 0) throw std::runtime_error("could not start " + program + ": " + std::strerror(spawned));
}

MireloProcess::~MireloProcess() {
  if (pid_ > 0 && !exitStatus_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (stderrFd_ >= 0) close(stderrFd_);
}

void MireloProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[4096];
  for (auto& fd : fds) {
    if ((fd.revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = read(fd.fd, buffer, sizeof buffer);
    if (n > 0) (fd.fd == stdoutFd_ ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
  }
}

bool MireloProcess::reapIfEnded() {
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<unsigned short> MireloProcess::waitForPort(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto newline = stdout_.find('\n'); newline != std::string::npos) {
      const std::string line = stdout_.substr(0, newline);
      if (!line.starts_with("LISTENING ")) return std::nullopt;
      return static_cast<unsigned short>(std::stoul(line.substr(10)));
    }
    if (remainingMs(deadline) == 0) return std::nullopt;
    if (reapIfEnded()) {
      pump(std::chrono::milliseconds(0));
      return std::nullopt;
    }
    pump(std::chrono::milliseconds(std::min(remainingMs(deadline), 100)));
  }
}

std::optional<int> MireloProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!exitStatus_) {
    if (reapIfEnded()) break;
    if (remainingMs(deadline) == 0) return std::nullopt;
    pump(std::chrono::milliseconds(std::min(remainingMs(deadline), 50)));
  }
  // Whatever was written before the end is still in the pipes.
  for (int i = 0; i < 8; ++i) pump(std::chrono::milliseconds(0));
  return exitStatus_;
}

bool MireloProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (stderr_.find(text) == std::string::npos) {
    if (remainingMs(deadline) == 0) return false;
    pump(std::chrono::milliseconds(std::min(remainingMs(deadline), 100)));
  }
  return true;
}

RawClient::RawClient(unsigned short port, const char* address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (std::strchr(address, ':') != nullptr) {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, address, &v4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    connectError_ = errno;
    return;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) connectError_ = errno;
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::shutdownWrite() { shutdown(fd_, SHUT_WR); }

void RawClient::reset() {
  const linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd_);
  fd_ = -1;
}

std::string RawClient::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string received;
  char buffer[8192];
  for (;;) {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, remainingMs(deadline)) <= 0) return received;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

bool RawClient::silentFor(std::chrono::milliseconds wait) {
  pollfd fd{fd_, POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(wait.count())) == 0;
}

std::string exchange(unsigned short port, std::string_view request) {
  RawClient client(port);
  if (!client.connected()) return "connect failed: " + std::string(std::strerror(client.connectError()));
  client.send(request);
  client.shutdownWrite();
  return client.readAll();
}

std::string jsonResponse(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace mirelo::testing
