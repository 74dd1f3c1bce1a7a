/*
 * Starts a program with posix_spawnp, hands its output to a sink line by line and collects its
 * wait status. spawn() builds the pipes and puts their parent ends into a State shared by the
 * returned object and the pumpOutput coroutine, which reads until the output closes and then polls
 * for the exit. The pump, terminate(), the exit probe and the destructor reap through that State:
 * whoever gets the status first stores it and fires onExit, and the others read the stored value.
 * State has no lock, so everything here must run on one executor.
 */
#include "child_process.hpp"

#include "limits.hpp"
#include "local_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tailnet_node::detail {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Closes a descriptor it owns; -1 is empty.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is left at -1, so a descriptor has one owner and is closed once.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Gives the descriptor up without closing it; the caller must pass it to a new owner.
  int release() { return std::exchange(fd, -1); }
};

// Moves a descriptor above the standard ones and the child's fixed slots, so
// that the child's dup2 calls never land on a source still to be copied.
Result<Fd> highFd(int fd) {
  // Takes the lowest free descriptor from 10 up. If our stdout were closed, a pipe end could be
  // number 1, and the child's dup2 of the log pipe onto 1 would overwrite it before it was copied.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  // Saved first because close() may change errno.
  int err = errno;
  ::close(fd);
  if (moved < 0) return Error{std::string("fcntl: ") + std::strerror(err)};
  return Fd(moved);
}

Result<std::pair<Fd, Fd>> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  // Both ends are moved before either result is checked. highFd closes its input even when it
  // fails, so no early return leaves a descriptor open.
  auto r = highFd(fds[0]);
  auto w = highFd(fds[1]);
  if (!r) return r.error();
  if (!w) return w.error();
  return std::pair<Fd, Fd>(std::move(r.value()), std::move(w.value()));
}

}  // namespace

// Kept alive by the ChildProcess and by the running pump, so a pending read never refers to freed
// memory. It owns both parent pipe ends.
struct ChildProcess::State {
  State(asio::any_io_executor ex, int p, int logFd, int deathFd, LogSink s)
      : pid(p), log(ex, logFd), deathWrite(deathFd), sink(std::move(s)) {}

  int pid;
  asio::posix::stream_descriptor log;
  Fd deathWrite;  // our end of the parent-death pipe; closing it ends the child
  LogSink sink;
  std::function<void(const std::string&, bool)> onExit;
  // The raw waitpid status; empty until the child has been reaped.
  std::optional<int> waitStatus;
  bool asked = false;  // terminate() or the destructor began the end
  std::string lastLine;

  // Once a status is stored, waitpid is not called again: the kernel may by then have given the
  // pid to another process. WNOHANG yields 0 while the child still runs, which leaves waitStatus
  // empty.
  bool tryReap() {
    if (waitStatus) return true;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) reaped(status);
    return waitStatus.has_value();
  }

  // The status is stored before the callback runs, so a callback that asks how the child ended
  // gets an answer. Emptying onExit first keeps it from running twice.
  void reaped(int status) {
    waitStatus = status;
    if (auto f = std::exchange(onExit, nullptr)) f(describeWaitStatus(status), asked);
  }

  // Turns "2026/12/21 10:00:00 ready\r" into "ready". A line with nothing left is dropped, so
  // lastLine keeps the last one that had text.
  void emitLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = stripLogTimestamp(line);
    if (line.empty()) return;
    lastLine = std::string(line);
    if (sink) sink(line);
  }
};

namespace {

// Reads the child's output until it closes, then reaps the child.
asio::awaitable<void> pumpOutput(std::shared_ptr<ChildProcess::State> s) {
  std::array<char, 8192> buf{};
  // Holds the unfinished line between reads. With "a\nb\nc" the loop emits "a" and "b", start ends
  // at 4, and "c" stays until more bytes arrive.
  std::string pending;
  for (;;) {
    auto [ec, n] = co_await s->log.async_read_some(asio::buffer(buf), tuple_awaitable);
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      s->emitLine(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // Output without a line feed is emitted in pieces once 64 KiB have gathered, which bounds the
    // memory a silent line end could use up.
    if (pending.size() >= kMaxLogLine) {
      s->emitLine(pending);
      pending.clear();
    }
    if (ec) break;
  }
  // The output may end without a line feed; that last piece is often the reason for an early exit.
  if (!pending.empty()) s->emitLine(pending);
  boost::system::error_code ignored;
  s->log.close(ignored);
  // A closed output does not mean the process has ended, so the exit is polled for without
  // blocking the executor.
  asio::steady_timer timer(s->log.get_executor());
  while (!s->tryReap()) {
    timer.expires_after(kReapPollInterval);
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    if (ec) co_return;
  }
}

// The caller must keep the State alive across the wait. Reaping is tried before the clock is read,
// so even a zero limit gets one check, and a child reaped meanwhile by the pump counts too.
asio::awaitable<bool> waitReaped(ChildProcess::State& s, std::chrono::milliseconds limit) {
  asio::steady_timer timer(s.log.get_executor());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!s.tryReap() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kReapPollInterval);
    co_await timer.async_wait(tuple_awaitable);
  }
  co_return s.waitStatus.has_value();
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string_view>& drop,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // "PATH=/bin" gives "PATH"; an entry without '=' is compared whole. Names must match exactly.
    std::string_view name = entry.substr(0, eq);
    bool dropped = false;
    for (auto d : drop) dropped = dropped || name == d;
    if (!dropped) env.emplace_back(entry);
  }
  // Extras are appended without looking for duplicates, so a variable being replaced must also be
  // named in drop.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string_view stripLogTimestamp(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return line;
  // Only the shape is checked, not whether the date exists. A line of exactly 20 matching bytes
  // becomes empty.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? isDigit(line[i]) : line[i] == shape[i];
    if (!ok) return line;
  }
  return line.substr(shape.size());
}

// The status is waitpid's encoded value, not an exit code: 768 (3 * 256) reads as "exit status 3",
// and a plain 9 as "killed by signal 9".
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(asio::any_io_executor ex, const ChildCommand& command,
                                                          LogSink lines,
                                                          std::function<void(const std::string&, bool)> onExit) {
  auto logPipe = makePipe();
  if (!logPipe) return logPipe.error();
  auto deathPipe = makePipe();
  if (!deathPipe) return deathPipe.error();
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.fd < 0) return Error{std::string("open /dev/null: ") + std::strerror(errno)};

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Never our standard output: that is the event stream.
  posix_spawn_file_actions_adddup2(&fa, devNull.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, logPipe->second.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, logPipe->second.fd, 2);
  // dup2 leaves close-on-exec off on the copy, so slot 3 stays open in the child while the
  // high-numbered source closes at exec.
  posix_spawn_file_actions_adddup2(&fa, deathPipe->first.fd, kParentDeathFd);
  // Signals that we block or ignore would otherwise be inherited, and a child ignoring SIGTERM
  // could not be ended by terminate() without a kill.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // Descriptors of other parts of the program must not leak into the daemon.
  posix_spawn_file_actions_addclosefrom_np(&fa, kParentDeathFd + 1);
#endif
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group: a terminal's Ctrl-C reaches us, and we end it in order.
  posix_spawnattr_setpgroup(&attr, 0);

  // The arrays only borrow the strings in command, which outlives the call; each must end with a
  // null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.executable.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.executable.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Error{std::string(std::strerror(rc)), rc == ENOENT ? ErrorCode::notFound : ErrorCode::failed};

  // Our copy of the log pipe's write end has to go, or the pump would never see the end of the
  // output.
  logPipe->second.reset();
  deathPipe->first.reset();
  auto state = std::make_shared<State>(ex, pid, logPipe->first.release(), deathPipe->second.release(), std::move(lines));
  // Set before the pump starts, since the pump may be the one that reaps the child.
  state->onExit = std::move(onExit);
  asio::co_spawn(ex, pumpOutput(state), [](std::exception_ptr) {});
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

// Sets asked first, so an onExit fired from here reports a requested end. The pid is still ours to
// kill because an unreaped child keeps it, and the blocking waitpid is short since SIGKILL cannot
// be caught.
ChildProcess::~ChildProcess() {
  state_->asked = true;
  if (!state_->tryReap()) {
    ::kill(state_->pid, SIGKILL);
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    state_->reaped(status);
  }
  // Ends the pump, which holds the state until its read is aborted.
  boost::system::error_code ignored;
  state_->log.cancel(ignored);
  state_->deathWrite.reset();
}

int ChildProcess::pid() const { return state_->pid; }

std::optional<std::string> ChildProcess::exitDescription() {
  if (!state_->tryReap()) return std::nullopt;
  return describeWaitStatus(*state_->waitStatus);
}

bool ChildProcess::exitedWithError() {
  if (!state_->tryReap()) return false;
  const int st = *state_->waitStatus;
  return !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

std::string ChildProcess::lastLine() const { return state_->lastLine; }

// Holds the State weakly, so a probe does not prolong its life. Calling it can itself reap the
// child and so run onExit.
std::function<std::optional<std::string>()> ChildProcess::exitProbe() const {
  return [weak = std::weak_ptr<State>(state_)]() -> std::optional<std::string> {
    auto s = weak.lock();
    if (!s) return std::string("ended");
    if (!s->tryReap()) return std::nullopt;
    return describeWaitStatus(*s->waitStatus);
  };
}

// A child that had already ended is reported by its own status, and asked stays false for it.
// Otherwise success means it ended within the grace period, with exit status 0 or by SIGTERM
// itself.
asio::awaitable<Result<void>> ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (state_->tryReap()) {
    if (!exitedWithError()) co_return Result<void>{};
    co_return Error{"it had exited (" + describeWaitStatus(*state_->waitStatus) + ")"};
  }
  state_->asked = true;
  ::kill(state_->pid, SIGTERM);
  bool reaped = co_await waitReaped(*state_, grace);
  if (reaped) {
    const int st = *state_->waitStatus;
    if ((WIFEXITED(st) && WEXITSTATUS(st) == 0) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM))
      co_return Result<void>{};
    co_return Error{"it ended with " + describeWaitStatus(st)};
  }
  ::kill(state_->pid, SIGKILL);
  reaped = co_await waitReaped(*state_, std::chrono::seconds(2));
  if (!reaped) co_return Error{"it did not end after SIGKILL"};
  // The child is gone by now, but having needed SIGKILL is still reported as a failure.
  co_return Error{"it did not stop within " + describeDuration(grace) + " of SIGTERM and was killed"};
}

}  // namespace tailnet_node::detail
