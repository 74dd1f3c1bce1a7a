// End to end: the real ovra-sidecar started as the host application starts
// it, in front of the demo backend, with the development node standing in
// for tailscaled. Every test reads the whole event stream and checks that the
// shared secret shows up nowhere.
#include "support/devnode_control.hpp"
#include <common/testing/process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

namespace sidecar::testing {

using namespace common::testing;
namespace {

using json = nlohmann::ordered_json;

// Two random numbers make the value unique to a scenario, so a hit in any output is a real leak
// and not chance text. It holds only letters, digits and dashes, which JSON writes unescaped, so a
// plain substring search finds it in raw lines too.
std::string randomSecret() {
  std::random_device rd;
  return "ovra-secret-" + std::to_string(rd()) + std::to_string(rd());
}

// value() with a default keeps the check usable on events that lack the key, but it throws on
// anything that is not a JSON object; readOne keeps such values out of events_.
bool isStatus(const json& e, std::string_view state) {
  return e.value("event", "") == "status" && e.value("state", "") == state;
}
bool isLog(const json& e, std::string_view message) {
  return e.value("event", "") == "log" && e.value("message", "") == message;
}

// Drives one sidecar process. Events are read from its output only when a test asks for them:
// next() and finish() pull lines through readOne() into events_, and cursor_ marks how far next()
// has looked. seen(), count() and transcript() therefore know only what has been read, which is
// why tests call settle() or finish() before they count.
class Scenario {
 public:
  struct Options {
    std::string stateName = "state";
    std::chrono::milliseconds interval{100};
  };

  explicit Scenario(TempDir& dir) : Scenario(dir, Options{}) {}
  Scenario(TempDir& dir, Options o) : stateDir_(dir.path() + "/" + o.stateName), secret_(randomSecret()) {
    if (!backend_) {
      backend_ = std::make_unique<Child>(ChildOptions{{BACKEND_BIN}, {{"DEMO_BACKEND_SECRET", secret_}}});
      const auto line = backend_->readLine();
      if (!line || !line->starts_with("listening ")) throw std::runtime_error("backend did not start");
      backendPort_ = line->substr(10);
    }
    start(o.interval);
  }

  ~Scenario() {
    // A test that leaves early through an ASSERT still has a live sidecar here. SIGKILL ends it
    // without going through an orderly shutdown.
    if (sidecar_) sidecar_->signal(SIGKILL);
  }

  // A second run on the same state directory (after the first has ended).
  void restart() {
    start(interval_);
  }

  // Looks first at events already read, then reads more until the deadline. Events that do not
  // match are passed over for good, so consecutive calls also assert order, yet they stay in
  // events_ for count(). On failure the result is an empty object, not an exception, so a caller's
  // value() calls still give their defaults and the test runs on to its clean-up.
  json next(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; cursor_ < events_.size(); ++cursor_)
        if (pred(events_[cursor_])) return events_[cursor_++];
      // The remaining time is worked out again for each line, so a stream of events that do not
      // match cannot stretch the timeout.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readOne(left)) {
        ADD_FAILURE() << "event not seen; stream so far:\n" << transcript();
        return json::object();
      }
    }
  }
  json nextStatus(std::string_view state) { return next([&](const json& e) { return isStatus(e, state); }); }

  // Everything handled by the sidecar before now: a marker sent through the
  // bus comes back as a log line only after all earlier notifications.
  void settle() {
    // markers_ is not reset by a restart, so no two markers in a scenario share a text and an old
    // log line cannot satisfy a later settle().
    const std::string m = "marker-" + std::to_string(++markers_);
    control("POST", "send", json{{"ErrMessage", m}});
    next([&](const json& e) { return isLog(e, "ipn: " + m); });
  }

  json control(const std::string& method, const std::string& path, const json& body = json::object()) {
    return devnodeControl(controlSocket(), method, path, body);
  }

  // A request from the tailnet: the owner's loopback address is a known peer.
  CommandResult tailnetGet(const std::string& path, const std::vector<std::string>& extra = {}) {
    const json info = control("GET", "info");
    std::string name = info.value("dnsName", "");
    // The name is reported in its fully qualified form with a final dot. It is cut once so that
    // the same text serves for the --resolve entry and the URL.
    if (name.ends_with(".")) name.pop_back();
    const std::string ip = info["nodeIPs"][0];
    // --resolve points the name at the node's first address without asking DNS, while curl still
    // checks the certificate against the name and the given CA. There is no --fail, so exit status
    // 0 means that a response arrived, not that its HTTP code was a success.
    std::vector<std::string> cmd = {"curl", "-sS", "--max-time", "20", "--cacert", info.value("caCert", ""),
                                    "--resolve", name + ":443:" + ip};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back("https://" + name + path);
    return runCommand(cmd);
  }

  void signal(int sig) { sidecar_->signal(sig); }

  // Reads the stream to its end and gives the exit status.
  int finish() {
    // Tests count events after finish(), so everything written during shutdown has to be in
    // events_ before the exit status is collected. The 30 seconds apply to each line, not to the
    // whole drain.
    while (readOne(30s)) {
    }
    const int status = sidecar_->wait(30s);
    // Checked after the wait, so that the error output and the files written during shutdown are
    // searched as well.
    checkSecretNeverShown();
    return status;
  }

  // The start is clamped to the number of events, so a mark beyond the end gives an empty list
  // instead of an invalid iterator range.
  std::vector<json> eventsAfter(std::size_t from) const {
    return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end()};
  }
  // Serves as a mark for count() and eventsAfter(): with 7 events read it returns 7, the index of
  // the next one to come. Lines written by the sidecar but not yet read fall after the mark.
  std::size_t seen() const { return events_.size(); }
  std::size_t count(std::string_view state, std::size_t from = 0) const {
    std::size_t n = 0;
    for (std::size_t i = from; i < events_.size(); ++i) n += isStatus(events_[i], state);
    return n;
  }
  const std::string& stateDir() const { return stateDir_; }
  const std::string& secret() const { return secret_; }
  Child& backend() { return *backend_; }
  // Looks the daemon up by name among the sidecar's children on each call, because a restart
  // brings a new process. If none is found the test is marked as failed, but the negative value
  // still goes back to the caller.
  pid_t daemonPid() {
    const pid_t daemon = childRunning(sidecar_->pid(), "ovra-devnode");
    if (daemon < 0) ADD_FAILURE() << "no daemon child";
    return daemon;
  }
  std::vector<std::string> daemonArgs() { return cmdlineOf(daemonPid()); }

  std::string transcript() const {
    std::string s;
    for (const auto& e : events_) s += e.dump() + "\n";
    return s;
  }

 private:
  // Begins a run with an empty event list, so counts after a restart concern the new run alone.
  // rawLines_ is kept on purpose of the same check: the secret search in finish() then covers the
  // output of every run so far.
  void start(std::chrono::milliseconds interval) {
    interval_ = interval;
    events_.clear();
    cursor_ = 0;
    // The new daemon may use another socket, so the path found for the previous one must not be
    // reused.
    controlSocket_.clear();
    // The secret travels in the environment and not in the arguments, where other processes could
    // read it. The flags mix both spellings, a separate value after one dash and an equals sign
    // after two, so both forms are exercised.
    sidecar_ = std::make_unique<Child>(ChildOptions{
        {SIDECAR_BIN, "-state-dir", stateDir_, "--hostname=mac", "-backend", "http://127.0.0.1:" + backendPort_},
        {{"OVRA_TAILSCALED", DEVNODE_BIN},
         {"OVRA_TAILSCALE_SECRET", secret_},
         {"OVRA_SIDECAR_READINESS_INTERVAL_MS", std::to_string(interval.count())}}});
    // The predicate accepts anything, so this is the very first line of the run. Searching for
    // "starting" instead would let other events slip in ahead of it.
    const json first = next([](const json&) { return true; });
    EXPECT_TRUE(isStatus(first, "starting")) << first.dump();
  }

  // False means either the end of the stream or no line in time; callers do not tell them apart. A
  // line that is not a JSON object fails the test but is stored as an empty object, which keeps
  // the predicates from throwing on it.
  bool readOne(std::chrono::milliseconds timeout) {
    auto line = sidecar_->readLine(timeout);
    if (!line) return false;
    rawLines_.push_back(*line);
    // With exceptions turned off, a malformed line comes back as a discarded value that the next
    // check can report together with the text.
    auto j = json::parse(*line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << *line;
    EXPECT_TRUE(j.is_object()) << *line;
    events_.push_back(j.is_object() ? j : json::object());
    return true;
  }

  // The path is derived from the daemon's own command line: "--socket=" is 9 characters, so
  // "--socket=/d/s.sock" becomes "/d/s.sock.control". It is looked up on first use, when the
  // daemon must already be running, and kept until the next start().
  const std::string& controlSocket() {
    if (controlSocket_.empty()) {
      for (const auto& a : daemonArgs())
        if (a.starts_with("--socket=")) controlSocket_ = a.substr(9) + ".control";
    }
    return controlSocket_;
  }

  void checkSecretNeverShown() {
    // The raw text is searched and not the parsed events, so lines that failed to parse are
    // covered too.
    for (const auto& l : rawLines_) EXPECT_EQ(l.find(secret_), std::string::npos) << "stdout: " << l;
    EXPECT_EQ(sidecar_->stderrText().find(secret_), std::string::npos) << "stderr";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stateDir_)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(readFile(entry.path()).find(secret_), std::string::npos) << entry.path();
    }
  }

  std::string stateDir_;
  std::string secret_;
  std::chrono::milliseconds interval_{100};
  static inline std::unique_ptr<Child> backend_;
  static inline std::string backendPort_;
  std::unique_ptr<Child> sidecar_;
  std::vector<std::string> rawLines_;
  std::vector<json> events_;
  std::size_t cursor_ = 0;
  int markers_ = 0;
  std::string controlSocket_;
};

// The expected DNS name has no final dot. The addresses are checked only for being a non-empty
// array, since their values depend on the node; the caller compares them where it matters.
void expectNodeInfo(const json& e, const std::string& hostname) {
  EXPECT_EQ(e.value("hostname", ""), hostname);
  EXPECT_EQ(e.value("dnsName", ""), "mac.devnet.ts.net");
  EXPECT_TRUE(e.contains("ips") && e["ips"].is_array() && !e["ips"].empty()) << e.dump();
  EXPECT_EQ(e.value("loginName", ""), "owner@example.com");
  EXPECT_EQ(e.value("displayName", ""), "Dev Owner");
}

TEST(Scenario, FreshLoginWaitingRunningThenSavedLogin) {
  TempDir dir;
  // Trailing spaces: the flag value is passed on verbatim.
  Scenario s(dir, {.stateName = "state  "});
  const json login = s.nextStatus("needs-login");
  const std::string url = login.value("authUrl", "");
  ASSERT_FALSE(url.empty()) << login.dump();
  // Comes after the needs-login status was consumed, so this also asserts that the state is logged
  // after the status, not before it.
  s.next([](const json& e) { return isLog(e, "ipn state: NeedsLogin"); });
  const auto opened = runCommand({"curl", "-sS", "--max-time", "20", url});  // the user signs in
  EXPECT_EQ(opened.status, 0) << opened.err;
  s.next([](const json& e) { return isLog(e, "ipn state: Running"); });
  const json waiting = s.nextStatus("waiting-for-https");
  expectNodeInfo(waiting, "mac");
  // The address is announced only once something answers there, so the waiting event must not
  // carry one.
  EXPECT_FALSE(waiting.contains("url"));
  s.control("POST", "https", {{"enabled", true}});
  const json running = s.nextStatus("running");
  expectNodeInfo(running, "mac");
  EXPECT_EQ(running.value("url", ""), "https://mac.devnet.ts.net");
  // JSON arrays compare element by element, so the order of the addresses counts as well.
  EXPECT_EQ(running["ips"], s.control("GET", "info")["nodeIPs"]);

  const auto r = s.tailnetGet("/whoami?x=1");
  ASSERT_EQ(r.status, 0) << r.err;
  const json seen = json::parse(r.out);
  EXPECT_EQ(seen["target"], "/whoami?x=1");
  EXPECT_EQ(seen["headers"]["Tailscale-User-Login"], "owner@example.com");
  EXPECT_EQ(seen["headers"]["Tailscale-User-Name"], "Dev Owner");
  // The backend replaces the header's value by a verdict, so this proves that the sidecar added
  // the right secret without the secret appearing in the response.
  EXPECT_EQ(seen["headers"]["X-Ovra-Tailscale-Secret"], "(matches)");
  EXPECT_EQ(seen["headers"]["X-Forwarded-Proto"], "https");

  EXPECT_EQ(s.count("needs-login"), 1u);
  bool verbatim = false;
  // The directory name ends in two spaces. Had any step trimmed it, the argument would end in
  // "/state" and the comparison would fail.
  for (const auto& a : s.daemonArgs()) verbatim |= a == "--statedir=" + s.stateDir();
  EXPECT_TRUE(verbatim) << "the state directory reaches the node untrimmed";
  EXPECT_EQ(environOf(s.daemonPid()).find(s.secret()), std::string::npos) << "the daemon never sees the secret";
  // From here to the end of the process only log events are allowed: an orderly stop reports
  // neither a status nor an error.
  const std::size_t before = s.seen();
  s.signal(SIGTERM);
  EXPECT_EQ(s.finish(), 0);
  for (const auto& e : s.eventsAfter(before)) EXPECT_EQ(e.value("event", ""), "log") << e.dump();
  EXPECT_TRUE(std::filesystem::is_directory(s.stateDir()));

  s.restart();  // the saved login goes straight to running
  s.nextStatus("running");
  // start() emptied the event list, so these zeros speak of the second run only, although the
  // first run had both events.
  EXPECT_EQ(s.count("needs-login"), 0u);
  EXPECT_EQ(s.count("waiting-for-https"), 0u);
  // The first run ended by SIGTERM; SIGINT has to give the same clean exit.
  s.signal(SIGINT);
  EXPECT_EQ(s.finish(), 0);
}

// Logs in through the control socket with HTTPS already on: straight to running.
void loginAndServe(Scenario& s) {
  // The order matters. The login has to be pending before it can be completed, and HTTPS is
  // switched on before that, so the first readiness check already finds certificates and no
  // waiting-for-https appears. On return the cursor stands just after "running".
  s.nextStatus("needs-login");
  s.control("POST", "https", {{"enabled", true}});
  s.control("POST", "complete-login");
  s.nextStatus("running");
}

TEST(Scenario, LostLoginWhileServing) {
  TempDir dir;
  Scenario s(dir);
  loginAndServe(s);
  // Taken after "running", so the needs-login event of the first sign-in is not in the counts
  // below.
  const std::size_t mark = s.seen();
  s.control("POST", "expire-login");
  const json again = s.nextStatus("needs-login");  // the sidecar asked for a new login
  EXPECT_FALSE(again.value("authUrl", "").empty());
  // A surplus login request would show up as one more event. Settling first makes sure it would
  // have been read before the count.
  s.settle();
  EXPECT_EQ(s.count("needs-login", mark), 1u) << "one login request per NeedsLogin";
  // A second NeedsLogin with no Running in between still has to bring a new login request, which
  // makes two since the mark.
  s.control("POST", "state", {{"state", "NeedsLogin"}});
  s.nextStatus("needs-login");
  s.settle();
  EXPECT_EQ(s.count("needs-login", mark), 2u);

  const auto during = s.tailnetGet("/still-up");
  EXPECT_EQ(during.status, 0) << "servers stay up: " << during.err;

  s.control("POST", "complete-login");
  s.next([](const json& e) { return isLog(e, "ipn state: Running"); });
  s.settle();
  // Counted over the whole run: the one event from loginAndServe() and none for the return to
  // Running.
  EXPECT_EQ(s.count("running"), 1u) << "no second running";
  s.signal(SIGTERM);
  EXPECT_EQ(s.finish(), 0);
}

TEST(Scenario, HttpsEnabledAfterSeveralChecks) {
  TempDir dir;
  Scenario s(dir, {.interval = 50ms});
  s.nextStatus("needs-login");
  s.control("POST", "complete-login");
  s.nextStatus("waiting-for-https");
  // At 50 ms a check this is about eight periods, enough for a repeated waiting event to show.
  std::this_thread::sleep_for(400ms);  // several readiness checks find no certificates
  s.settle();
  EXPECT_EQ(s.count("waiting-for-https"), 1u);
  // Leaving Running ends the stretch, so the return to it reports waiting once more. That gives
  // the total of two expected at the end.
  s.control("POST", "state", {{"state", "Stopped"}});
  s.control("POST", "state", {{"state", "Running"}});
  s.nextStatus("waiting-for-https");  // a new stretch of Running
  s.control("POST", "https", {{"enabled", true}});
  s.nextStatus("running");
  std::this_thread::sleep_for(200ms);
  s.settle();
  EXPECT_EQ(s.count("waiting-for-https"), 2u);
  EXPECT_EQ(s.count("running"), 1u);
  s.signal(SIGTERM);
  EXPECT_EQ(s.finish(), 0);
}

// The backend prints the line before it starts its delay, so on return the request is being held.
// Other lines are discarded, and the prefix "/slow" also matches "/slow?ms=1500". The 20 seconds
// apply to each line.
void awaitBackendRequest(Scenario& s, const std::string& prefix) {
  for (;;) {
    auto line = s.backend().readLine(20s);
    if (!line) {
      ADD_FAILURE() << "the backend never saw " << prefix;
      return;
    }
    if (line->starts_with("request " + prefix)) return;
  }
}

TEST(Scenario, SigtermLetsARequestInFlightComplete) {
  TempDir dir;
  Scenario s(dir);
  loginAndServe(s);
  CommandResult slow;
  // tailnetGet() blocks until curl ends, so it needs a thread of its own. loginAndServe() has
  // already filled controlSocket_, so the thread only reads it, and slow is not looked at before
  // the join.
  std::thread client([&] { slow = s.tailnetGet("/slow?ms=1500"); });
  awaitBackendRequest(s, "/slow");  // the backend holds the request
  s.signal(SIGTERM);
  s.signal(SIGINT);  // absorbed: the shutdown under way carries on
  const int status = s.finish();
  client.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_NE(slow.out.find("\"/slow?ms=1500\""), std::string::npos) << slow.out;
  // dump() without arguments writes no spaces, which is why this compact text would match an error
  // event.
  EXPECT_EQ(s.transcript().find("\"event\":\"error\""), std::string::npos);
}

// A request that outlives the grace period: the shutdown fails, and that is
// the process's error.
TEST(Scenario, SigtermWithAStuckRequestFailsTheShutdown) {
  TempDir dir;
  Scenario s(dir);
  loginAndServe(s);
  // Nine seconds outlast the grace period but stay under curl's limit of 20, so it is the shutdown
  // that gives up first. No ASSERT may stand between here and the join: leaving early would
  // destroy a joinable thread and end the whole test program.
  std::thread client([&] { (void)s.tailnetGet("/slow?ms=9000"); });
  awaitBackendRequest(s, "/slow");
  s.signal(SIGTERM);
  const json err = s.next([](const json& e) { return e.value("event", "") == "error"; });
  EXPECT_EQ(err.value("message", ""), "context deadline exceeded");
  EXPECT_EQ(s.finish(), 1);
  client.join();
}

// Stopping before any server has been started must be as clean as stopping while serving.
TEST(Scenario, SigintBeforeReadiness) {
  TempDir dir;
  Scenario s(dir);
  s.nextStatus("needs-login");
  s.signal(SIGINT);
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.count("running"), 0u);
  EXPECT_EQ(s.transcript().find("\"event\":\"error\""), std::string::npos);
}

// One way for the notification stream to end: the control path to call and its body. The name
// becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. PrintTo makes failures show that name and not the raw bytes.
struct EndCase {
  const char* name;
  std::string path;
  json body;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class ScenarioBusEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ScenarioBusEnd, ErrorEventAndExitOne) {
  TempDir dir;
  Scenario s(dir);
  loginAndServe(s);
  s.control("POST", GetParam().path, GetParam().body);
  const json err = s.next([](const json& e) { return e.value("event", "") == "error"; });
  // Only the prefix is compared, because the rest may differ with the way the stream ended.
  EXPECT_TRUE(err.value("message", "").starts_with("IPN bus watch ended: ")) << err.dump();
  EXPECT_EQ(s.finish(), 1);
}

INSTANTIATE_TEST_SUITE_P(Scenario, ScenarioBusEnd,
                         ::testing::Values(EndCase{"stream_ends", "end-bus", json::object()},
                                           EndCase{"daemon_dies", "exit", json{{"code", 3}}}),
                         [](const auto& p) { return std::string(p.param.name); });

// Gives a listening socket that the caller must close, or -1 if the address cannot be bound, as
// when another listener holds the port. Only dotted IPv4 addresses work.
int bindTCP(const std::string& ip, int port) {
  // Close-on-exec keeps processes started later from inheriting the socket and holding the port
  // after the test has closed it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Scenario, Port80TakenFailsAndLeavesNo443Listener) {
  TempDir dir;
  Scenario s(dir);
  s.nextStatus("needs-login");
  const std::string ip = s.control("GET", "info")["nodeIPs"][0];
  // The port has to be taken after the node's address is known but before the login completes, so
  // that the sidecar meets the conflict on its first attempt to listen.
  const int blocker = bindTCP(ip, 80);
  ASSERT_GE(blocker, 0) << "cannot hold " << ip << ":80";
  s.control("POST", "https", {{"enabled", true}});
  s.control("POST", "complete-login");
  const json err = s.next([](const json& e) { return e.value("event", "") == "error"; });
  EXPECT_TRUE(err.value("message", "").starts_with("listen on tailnet :80: ")) << err.dump();
  EXPECT_EQ(s.finish(), 1);
  EXPECT_EQ(s.count("running"), 0u);
  // The bind succeeds only if no listener is left on the port.
  const int probe = bindTCP(ip, 443);
  EXPECT_GE(probe, 0) << "port 443 was left open";
  if (probe >= 0) ::close(probe);
  ::close(blocker);
}

}  // namespace
}  // namespace sidecar::testing
