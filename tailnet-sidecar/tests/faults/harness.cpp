/*
 * Runs one sidecar child process for a test and turns its standard output into a list of events
 * that can be waited for. The constructor starts the child and then a reader thread, which stores
 * lines and events under mu_ and wakes waitFor; callers take an index with seen() before they act
 * and search from there. Calls to the daemon go through a socket path found on its command line,
 * so they need it running. Leak checks compare descriptor and thread counts read from /proc.
 */
#include "harness.hpp"

#include "support/devnode_control.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace sidecar::testing {

using sidecar::testing::ChildOptions;
using sidecar::testing::childRunning;
using sidecar::testing::cmdlineOf;
using sidecar::testing::runCommand;

// value() throws on anything but a JSON object, so these predicates rely on readLoop wrapping
// other lines in one. A missing key gives "" and simply does not match.
bool isStatus(const json& e, std::string_view state) {
  return e.value("event", "") == "status" && e.value("state", "") == state;
}
bool isLogStarting(const json& e, std::string_view prefix) {
  return e.value("event", "") == "log" && e.value("message", "").starts_with(prefix);
}
bool isError(const json& e) { return e.value("event", "") == "error"; }

namespace {
// An unreadable directory counts as 0 instead of throwing, and an error on the way ends the count
// early.
std::size_t entriesIn(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Socket inode -> what it is: "tcp <local port>><remote port> state <hex>" or
// "unix state <hex> <path>", from the process's own network tables.
std::map<std::string, std::string> socketsOf(const std::string& base) {
  std::map<std::string, std::string> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(base + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // Addresses are hex as "<ip>:<port>", so "0100007F:01BB" gives "01BB" and then 443.
      // Searching from the right serves both tables.
      auto port = [](const std::string& a) {
        return std::to_string(std::stoul(a.substr(a.rfind(':') + 1), nullptr, 16));
      };
      out[inode] = "tcp " + port(local) + ">" + port(remote) + " state " + state;
    }
  }
  std::ifstream in(base + "/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, ref, proto, flags, type, st, inode, path;
    // An unnamed socket has no last column; that extraction fails and leaves path empty.
    f >> num >> ref >> proto >> flags >> type >> st >> inode >> path;
    out[inode] = "unix state " + st + (path.empty() ? "" : " " + path);
  }
  return out;
}

// What each descriptor of a process is, as socketsOf names sockets.
std::map<std::string, int> descriptorKinds(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  // The tables are read before the descriptors, so a socket opened in between is not found and
  // keeps its raw "socket:[inode]" name.
  const auto sockets = socketsOf(base);
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    if (target.starts_with("socket:[")) {
      // Cuts the inode out of the link: "socket:[12345]" has 14 characters, and 5 of them from
      // offset 8 are "12345".
      if (auto t = sockets.find(target.substr(8, target.size() - 9)); t != sockets.end()) target = t->second;
    }
    ++kinds[target];
  }
  return kinds;
}

std::string describeDescriptors(pid_t pid) {
  std::string out;
  for (const auto& [k, n] : descriptorKinds(pid)) out += "\n  " + std::to_string(n) + " x " + k;
  return out;
}
}  // namespace

// State 03 in the unix table means connected. Descriptors with the same description share one key,
// so the counts are added up, not the keys.
std::size_t Sidecar::localAPIConnections() const {
  std::size_t n = 0;
  for (const auto& [k, count] : descriptorKinds(pid()))
    if (k.starts_with("unix state 03")) n += static_cast<std::size_t>(count);
  return n;
}

Level levelOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return {entriesIn(base + "/fd"), entriesIn(base + "/task")};
}

Sidecar::Sidecar(Options o) : stateDir_(dir_.path() + "/state") {
  std::random_device rd;
  // Random for each instance, so that finding it in the child's output can only mean that the
  // child wrote it.
  secret_ = "fault-secret-" + std::to_string(rd()) + std::to_string(rd());
  child_ = std::make_unique<Child>(ChildOptions{
      {SIDECAR_BIN, "-state-dir", stateDir_, "-hostname", "mac", "-backend", o.backendURL},
      {{"OVRA_TAILSCALED", o.daemon},
       {"OVRA_TAILSCALE_SECRET", secret_},
       {"OVRA_SIDECAR_READINESS_INTERVAL_MS", "50"},
       {"OVRA_SIDECAR_EVENT_LOOPS", std::to_string(o.eventLoops)},
       {"OVRA_SIDECAR_TEST_DEADLINE_DIVISOR", std::to_string(o.deadlineDivisor)}}});
  // Must start after child_ is set, which it reads from, and before the first wait, which sees
  // only what it stores.
  reader_ = std::thread([this] { readLoop(); });
  waitStatus("starting");
  if (o.serve) loginAndServe();
}

Sidecar::~Sidecar() {
  // The kill comes first because the reader blocks until the stream ends, and destroying a thread
  // that is still joinable would terminate the test program.
  child_->signal(SIGKILL);
  child_->wait(10s);
  if (reader_.joinable()) reader_.join();
}

void Sidecar::readLoop() {
  for (;;) {
    // Read without the lock, so that tests can search events while no line arrives. An empty
    // result is taken as the end of the stream.
    auto line = child_->readLine(24h);
    std::lock_guard lock(mu_);
    if (!line) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    raw_.push_back(*line);
    // With exceptions off, bad JSON gives a discarded value that is no object. Valid JSON such as
    // 42 is wrapped as well.
    auto j = json::parse(*line, nullptr, false);
    events_.push_back(j.is_object() ? j : json{{"event", "not-json"}, {"line", *line}});
    cv_.notify_all();
  }
}

json Sidecar::waitFor(const std::function<bool(const json&)>& pred, std::size_t from,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Kept outside the predicate so that each wake-up goes on where the last one stopped; events_
  // only grows. The caller's pred runs with mu_ held and must not call has(), seen() or the like.
  std::size_t i = from;
  const bool found = cv_.wait_for(lock, timeout, [&] {
    for (; i < events_.size(); ++i)
      if (pred(events_[i])) return true;
    return ended_;
  });
  // The wait also succeeds when the stream ends, so the index decides whether an event matched.
  if (found && i < events_.size()) return events_[i];
  std::string so;
  // Joined here because transcript() would lock mu_ a second time.
  for (const auto& l : raw_) so += l + "\n";
  ADD_FAILURE() << "event not seen; stream so far:\n" << so;
  return json::object();
}

bool Sidecar::has(const std::function<bool(const json&)>& pred, std::size_t from) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = from; i < events_.size(); ++i)
    if (pred(events_[i])) return true;
  return false;
}

std::size_t Sidecar::seen() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::vector<json> Sidecar::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string Sidecar::transcript() const {
  std::lock_guard lock(mu_);
  std::string s;
  for (const auto& l : raw_) s += l + "\n";
  return s;
}

void Sidecar::settle() {
  const std::string m = "marker-" + std::to_string(++markers_);
  // Taken before the marker is posted, or a quick answer could fall before the index and be
  // missed. The counter keeps markers of earlier calls from matching.
  const auto from = seen();
  control("POST", "send", json{{"ErrMessage", m}});
  waitFor([&](const json& e) { return e.value("message", "") == "ipn: " + m; }, from);
}

pid_t Sidecar::daemonPid() const {
  const pid_t daemon = childRunning(child_->pid(), "ovra-devnode");
  if (daemon < 0) ADD_FAILURE() << "no daemon child";
  return daemon;
}

const std::string& Sidecar::controlSocket() {
  // Looked up once and kept: "--socket=/x/d.sock" gives "/x/d.sock.control", the prefix being 9
  // characters long.
  if (controlSocket_.empty())
    for (const auto& a : cmdlineOf(daemonPid()))
      if (a.starts_with("--socket=")) controlSocket_ = a.substr(9) + ".control";
  return controlSocket_;
}

json Sidecar::control(const std::string& method, const std::string& path, const json& body) {
  return sidecar::testing::devnodeControl(controlSocket(), method, path, body);
}

void Sidecar::loginAndServe() {
  // waitStatus searches from the first event, so a state that has already been reported returns at
  // once.
  waitStatus("needs-login");
  control("POST", "https", {{"enabled", true}});
  control("POST", "complete-login");
  waitStatus("running");
  learnNode();
}

void Sidecar::learnNode() {
  const json info = control("GET", "info");
  dnsName_ = info.value("dnsName", "");
  // Drops the root dot of a fully qualified name, since tests put the name into Host headers and
  // URLs. The reply must hold at least one address in nodeIPs.
  if (dnsName_.ends_with(".")) dnsName_.pop_back();
  nodeIP_ = info["nodeIPs"][0];
  caFile_ = info.value("caCert", "");
}

int Sidecar::finish(std::chrono::milliseconds timeout) {
  const int status = child_->wait(timeout);
  // The transcript is complete only once the reader has stored the last line, so the join must
  // come before the checks.
  if (reader_.joinable()) reader_.join();
  const auto text = transcript();
  EXPECT_EQ(text.find(secret_), std::string::npos) << "the secret reached standard output";
  EXPECT_EQ(child_->stderrText().find(secret_), std::string::npos) << "the secret reached standard error";
  EXPECT_EQ(text.find("\"event\":\"not-json\""), std::string::npos) << text;
  const auto err = child_->stderrText();
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  return status;
}

void Sidecar::endInOrder() {
  signal(SIGTERM);
  EXPECT_EQ(finish(), 0) << transcript();
}

void Sidecar::expectBackTo(const Level& start, const std::string& after) {
  // Declared outside the loop so that the failure message can give the last reading.
  Level now;
  for (int i = 0; i < 1000; ++i) {  // 20 s at most: a safety net, not a measure
    now = level();
    if (now.fds <= start.fds && now.threads <= start.threads) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "after " << after << ": " << now.fds << " descriptors (" << start.fds << " at the start), "
                << now.threads << " threads (" << start.threads << "); descriptors:" << describeDescriptors(pid());
}

}  // namespace sidecar::testing
