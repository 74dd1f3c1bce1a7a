// The supervisor's loop rules against a scripted node layer: order of
// reactions, login restarts, the readiness ticker, serving, and every fatal
// error text. The real node layer and binary are exercised in scenario_test.
#include "node_servers.hpp"
#include "supervisor.hpp"
#include "support/fake_node.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

namespace sidecar::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The three fields are an error message, a login URL and a state. This one carries the state
// alone, so it sets off only the state reaction.
tailnet_node::Notification state(tailnet_node::State s) { return {std::nullopt, std::nullopt, s}; }
// A message alone is logged as "ipn: ..." and changes no state, which makes it harmless as a fence
// between other notifications.
tailnet_node::Notification marker(std::string m) { return {m, std::nullopt, std::nullopt}; }

// The baseline that tests alter before they build a Harness. User id 77 links the node to its
// profile. No certificate domains are set, so a Running leads to waiting-for-https and not to
// serving. The final dot and the uncompressed IPv6 address are there to be normalised.
FakeScript runningScript() {
  FakeScript s;
  s.status.backendState = "Running";
  s.status.tailscaleIPs = {"100.64.0.7", "fd7a:115c:a1e0:0:0:0:0:7"};
  s.status.self = tailnet_node::SelfEntry{"mac-2.example.ts.net.", 77, s.status.tailscaleIPs, {}};
  s.profile.userProfile = {77, "owner@example.com", "Dev Owner", ""};
  return s;
}

// Runs the real run() on a thread of its own with a fake node below it and a writer above it that
// collects each event. The test thread pushes notifications through node() and waits for their
// effects with next() or settle(). A test ends with finish(), or leaves the stop to the
// destructor.
class Harness {
 public:
  // The default interval of an hour means that the ticker never fires during a test, so each
  // status check can be put down to a notification. Tests about ticking pass a few milliseconds.
  explicit Harness(FakeScript script, std::chrono::milliseconds interval = 1h) : out_(writer()) {
    ::setenv("OVRA_TAILSCALE_SECRET", "s3cr3t-value", 1);
    RunOptions opts;
    opts.readinessInterval = interval;
    // The script is captured by copy, so later changes to the test's own variable have no effect
    // on the run.
    opts.makeNode = [this, script](asio::any_io_executor ex, tailnet_node::NodeConfig cfg) {
      config_ = cfg;
      auto n = std::make_unique<FakeNode>(ex, script, counters_);
      // Ownership passes to run(); this pointer only borrows the node and dangles once run() has
      // destroyed it.
      node_ = n.get();
      return std::unique_ptr<tailnet_node::EmbeddedNode>(std::move(n));
    };
    runner_ = std::thread([this, opts] {
      auto r = run(out_, "/tmp/state", "configured-name", "http://127.0.0.1:9", "", opts);
      // Stored under the lock and announced, so that a next() still waiting for an event gives up
      // at once when the run is over.
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
    next([](const json& e) { return e["event"] == "status" && e.value("state", "") == "starting"; });
  }

  ~Harness() {
    // After finish() the thread has been joined already and nothing is left to stop.
    if (!runner_.joinable()) return;
    bool running;
    {
      // The lock covers just this look. Joining while holding it would deadlock, because the
      // runner needs it to write events and to store its result.
      std::lock_guard lock(mu_);
      running = !result_.has_value();
    }
    // Only while the signal binding holds: afterwards SIGTERM would end the test.
    if (running) terminate();
    runner_.join();
  }

  FakeNode& node() { return *node_; }  // only while run() runs
  FakeCounters& counters() { return counters_; }

  // The next event from the cursor on that matches; fails the test on time-out.
  json next(const std::function<bool(const json&)>& pred) {
    std::unique_lock lock(mu_);
    const bool found = cv_.wait_for(lock, 20s, [&] {
      // The cursor moves inside the wait, so events already rejected are not looked at again after
      // each wake-up. As in any such search, what is passed over cannot be awaited later, though
      // events() still returns it.
      for (; cursor_ < events_.size(); ++cursor_)
        if (pred(events_[cursor_])) return true;
      // Reached only when all stored events have been examined. A finished run adds no more of
      // them, so waiting longer would be pointless.
      return result_.has_value();
    });
    // found is also true when the run ended without a match; the cursor at the end of the list
    // tells that case apart.
    if (!found || cursor_ >= events_.size()) {
      ADD_FAILURE() << "event not seen; events so far: " << dump();
      return json();
    }
    // Returned by value while the lock is held, because the next event written may move the
    // vector's storage.
    return events_[cursor_++];
  }
  json nextLog(const std::string& message) {
    return next([&](const json& e) { return e["event"] == "log" && e.value("message", "") == message; });
  }
  // Pushes a marker and waits for its log line: everything pushed before it has been handled.
  void settle() {
    const std::string m = "marker " + std::to_string(++markers_);
    node_->push(marker(m));
    nextLog("ipn: " + m);
  }

  void terminate() { ::kill(::getpid(), SIGTERM); }

  // Waits for run() to return by itself, so a test that expects an orderly end calls terminate()
  // first. To be called once at most: a second join on the same thread throws.
  tailnet_node::Result<void> finish() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return result_.has_value(); }));
    // Released before the join, since after a time-out the runner may still need the lock to write
    // events.
    lock.unlock();
    runner_.join();
    return result_ ? *result_ : tailnet_node::Result<void>(tailnet_node::Error{"no result"});
  }

  // A copy of the matching events from the whole run, regardless of the cursor. An empty st
  // accepts events of that kind with any state or none.
  std::vector<json> events(std::string_view kind, std::string_view st = "") {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e["event"] == kind && (st.empty() || e.value("state", "") == st)) out.push_back(e);
    return out;
  }
  // Takes no lock because next() calls it with mu_ held, and locking a std::mutex twice from one
  // thread is not allowed.
  std::string dump() {
    std::string s;
    for (const auto& e : events_) s += e.dump() + "\n";
    return s;
  }
  const tailnet_node::NodeConfig& config() const { return config_; }

 private:
  // The callback runs while run() is emitting, so it takes the lock and wakes the waiting test.
  // Each line must be one whole JSON document, as the parse throws on anything else. The empty
  // result tells the emitter that the write succeeded.
  Writer writer() {
    return [this](std::string_view line) -> tailnet_node::Result<void> {
      std::lock_guard lock(mu_);
      events_.push_back(json::parse(line));
      cv_.notify_all();
      return {};
    };
  }

  // Guards events_ and result_, which the runner fills while the test thread reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  std::size_t cursor_ = 0;
  int markers_ = 0;
  std::optional<tailnet_node::Result<void>> result_;
  Emitter out_;
  FakeCounters counters_;
  FakeNode* node_ = nullptr;
  tailnet_node::NodeConfig config_;
  std::thread runner_;
};

TEST(Supervisor, ConfiguresNodeAndWatchesWithInitialState) {
  Harness h(runningScript());
  EXPECT_EQ(h.config().stateDir, "/tmp/state");
  EXPECT_EQ(h.config().hostname, "configured-name");
  EXPECT_FALSE(h.config().ephemeral);
  EXPECT_EQ(std::getenv("OVRA_TAILSCALE_SECRET"), nullptr) << "no child may inherit the secret";
  // Once the marker has come back the watch is certainly open, so the mask it was opened with can
  // be read.
  h.settle();
  EXPECT_EQ(h.counters().watchMask, tailnet_node::kWatchInitialState | tailnet_node::kWatchNoPrivateKeys);
  // Called as the node layer would call it, to show that the callback given in the configuration
  // ends up in the event stream.
  h.config().internalLog("daemon line");
  h.nextLog("daemon line");
  h.terminate();
  EXPECT_TRUE(h.finish().ok());
}

// One notification carrying all three fields must give three events in a fixed order: the
// message's log line, the login status, the state's log line. The cursor only moves forward, so
// the sequence of waits checks that order.
TEST(Supervisor, ReactsToOneNotificationInOrder) {
  FakeScript s = runningScript();
  s.status.backendState = "NeedsLogin";
  Harness h(s);
  h.node().push({"oops", "https://login.example/a?b=<1>&c", tailnet_node::State::NeedsLogin});
  h.nextLog("ipn: oops");
  const json login = h.next([](const json& e) { return e["event"] == "status"; });
  // ordered_json keeps the keys in the order they were read, so comparing the dumped text pins the
  // order of the fields too.
  EXPECT_EQ(login.dump(), R"({"event":"status","state":"needs-login","authUrl":"https://login.example/a?b=<1>&c"})");
  h.nextLog("ipn state: NeedsLogin");
  h.settle();
  EXPECT_EQ(h.counters().loginCalls, 0) << "the first login is the library's";
  h.terminate();
  EXPECT_TRUE(h.finish().ok());
  EXPECT_TRUE(h.events("error").empty());
}

TEST(Supervisor, EveryNeedsLoginAfterRunningRestartsLoginOnce) {
  Harness h(runningScript());
  h.node().push(state(tailnet_node::State::NeedsLogin));
  h.settle();
  // No Running has been seen yet, so this NeedsLogin belongs to the first login and must not start
  // another.
  EXPECT_EQ(h.counters().loginCalls, 0);
  h.node().push(state(tailnet_node::State::Running));
  // Waiting for the effect of Running makes sure that the supervisor has taken it in before the
  // login is lost.
  h.next([](const json& e) { return e.value("state", "") == "waiting-for-https"; });
  h.node().push(state(tailnet_node::State::NeedsLogin));
  h.node().push(state(tailnet_node::State::NeedsLogin));
  h.settle();
  // Two in a row with no Running between them still count as two restarts, one for each
  // notification.
  EXPECT_EQ(h.counters().loginCalls, 2);
  h.terminate();
  EXPECT_TRUE(h.finish().ok());
}

TEST(Supervisor, WaitingOncePerRunningStretchAndNoCheckWhileTickerRuns) {
  Harness h(runningScript());
  h.node().push(state(tailnet_node::State::Running));
  const json w = h.next([](const json& e) { return e.value("state", "") == "waiting-for-https"; });
  // The hostname is the configured one and not the "mac-2" of the DNS name, the final dot is gone
  // and the IPv6 address is compressed.
  EXPECT_EQ(w.dump(),
            R"({"event":"status","state":"waiting-for-https","hostname":"configured-name",)"
            R"("dnsName":"mac-2.example.ts.net","ips":["100.64.0.7","fd7a:115c:a1e0::7"],)"
            R"("loginName":"owner@example.com","displayName":"Dev Owner"})");
  h.node().push(state(tailnet_node::State::Running));
  h.settle();
  // Two Running notifications but one check: the first started the ticker, and with an hour's
  // interval no tick has come yet.
  EXPECT_EQ(h.counters().statusCalls, 1) << "a Running while the ticker runs waits for the tick";
  // Stopped ends the stretch, so the Running after it is checked at once, giving the second status
  // call and the second waiting event.
  h.node().push(state(tailnet_node::State::Stopped));
  h.node().push(state(tailnet_node::State::Running));
  h.settle();
  EXPECT_EQ(h.counters().statusCalls, 2);
  EXPECT_EQ(h.events("status", "waiting-for-https").size(), 2u);
  h.terminate();
  EXPECT_TRUE(h.finish().ok());
}

TEST(Supervisor, TicksUntilCertificatesThenServesOnce) {
  Harness h(runningScript(), 5ms);
  h.node().push(state(tailnet_node::State::Running));
  h.next([](const json& e) { return e.value("state", "") == "waiting-for-https"; });
  while (h.counters().statusCalls < 4) std::this_thread::sleep_for(1ms);
  // By now at least four checks have found no certificates: the one for Running and three ticks.
  // Only from here on can a tick lead to serving.
  h.node().onLoop([](FakeNode& n) { n.script().status.certDomains = {"mac-2.example.ts.net"}; });
  const json r = h.next([](const json& e) { return e.value("state", "") == "running"; });
  EXPECT_EQ(r["url"], "https://mac-2.example.ts.net");
  EXPECT_EQ(r["hostname"], "configured-name");
  // One listener for port 443 and one for port 80.
  EXPECT_EQ(h.counters().openListeners, 2);
  h.node().push(state(tailnet_node::State::Running));
  h.settle();
  // Read after the settle, so a check caused by the last Running would already be included and
  // only a ticker could raise the number further.
  const int calls = h.counters().statusCalls;
  std::this_thread::sleep_for(50ms);  // ten periods: a live ticker would have checked again
  EXPECT_EQ(h.counters().statusCalls, calls);
  EXPECT_EQ(h.events("status", "waiting-for-https").size(), 1u);
  EXPECT_EQ(h.events("status", "running").size(), 1u);
  h.terminate();
  EXPECT_TRUE(h.finish().ok());
  EXPECT_EQ(h.counters().openListeners, 0) << "shutdown stops accepting";
}

// A change to the baseline script, the notifications to push in order, and the exact text that
// run() must return. script is called in each case, so a case without changes passes an empty
// lambda and not a null function.
struct FatalCase {
  const char* name;
  std::function<void(FakeScript&)> script;
  std::vector<tailnet_node::Notification> bus;
  std::string error;
};

class SupervisorFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(SupervisorFatal, ReturnsTheWrappedError) {
  const auto& c = GetParam();
  FakeScript s = runningScript();
  c.script(s);
  Harness h(s);
  for (const auto& n : c.bus) h.node().push(n);
  // An empty bus with no start error means that the end of the stream is itself the failure under
  // test. With a start error the run ends by itself, and the node may be gone by the time it could
  // be used.
  if (c.bus.empty() && !s.startError) h.node().endBus(Error{"stream ended"});
  const auto r = h.finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, c.error);
  EXPECT_TRUE(h.events("status", "running").empty());
  // Of interest for the plain_listener case, where :443 can be opened: it must not stay open when
  // :80 fails.
  EXPECT_EQ(h.counters().openListeners, 0) << "no listener left open";
}

// The one notification that sets off a readiness check, where most of the failures below arise.
const auto kRun = std::vector<tailnet_node::Notification>{state(tailnet_node::State::Running)};

INSTANTIATE_TEST_SUITE_P(
    Supervisor, SupervisorFatal,
    ::testing::Values(
        FatalCase{"start", [](FakeScript& s) { s.startError = Error{"boom"}; }, {}, "start tsnode server: boom"},
        FatalCase{"bus_end", [](FakeScript&) {}, {}, "IPN bus watch ended: stream ended"},
        FatalCase{"status", [](FakeScript& s) { s.statusError = Error{"boom"}; }, kRun, "read node status: boom"},
        FatalCase{"profile", [](FakeScript& s) { s.profileError = Error{"boom"}; }, kRun,
                  "read the signed-in Tailscale profile: boom"},
        FatalCase{"no_self", [](FakeScript& s) { s.status.self.reset(); }, kRun, "node status has no Self entry"},
        FatalCase{"no_login_name", [](FakeScript& s) { s.profile.userProfile.loginName.clear(); }, kRun,
                  "the signed-in Tailscale profile has no login name (user id 77)"},
        FatalCase{"tls_listener",
                  [](FakeScript& s) {
                    // With a certificate domain present the check goes on to open the listeners.
                    // Without one it would end in waiting-for-https and never meet the error.
                    s.status.certDomains = {"x"};
                    s.tlsError = Error{"boom"};
                  },
                  kRun, "listen on tailnet :443: boom"},
        FatalCase{"plain_listener",
                  [](FakeScript& s) {
                    s.status.certDomains = {"x"};
                    s.plainError = Error{"boom"};
                  },
                  kRun, "listen on tailnet :80: boom"},
        FatalCase{"login_restart", [](FakeScript& s) { s.loginError = Error{"boom"}; },
                  {state(tailnet_node::State::Running), state(tailnet_node::State::NeedsLogin)},
                  "re-start interactive login: boom"}),
    [](const auto& p) { return std::string(p.param.name); });

// A server that fails other than by shutdown ends run with its error as is,
// after "running" (both servers fail here; whichever is taken first ends it).
TEST(Supervisor, ServerFailureEndsRun) {
  FakeScript s = runningScript();
  // Certificates are there from the start, so the first Running leads straight to serving and the
  // accept error strikes then.
  s.status.certDomains = {"mac-2.example.ts.net"};
  s.acceptError = Error{"accept: too many open files"};
  Harness h(s);
  h.node().push(state(tailnet_node::State::Running));
  // No terminate() here: the failure alone has to end the run.
  const auto r = h.finish();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message == "https listener: accept: too many open files" ||
              r.error().message == "http listener: accept: too many open files")
      << r.error().message;
  EXPECT_EQ(h.events("status", "running").size(), 1u);
}

// A termination that cuts a readiness check short is still an orderly end,
// not the check's failure.
TEST(Supervisor, TerminationDuringACheckIsOrderly) {
  FakeScript s = runningScript();
  // The status call does not return by itself, so the signal is certain to arrive while the check
  // is under way.
  s.statusHangs = true;
  Harness h(s);
  h.node().push(state(tailnet_node::State::Running));
  while (h.counters().statusCalls == 0) std::this_thread::sleep_for(1ms);
  h.terminate();
  const auto r = h.finish();
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(h.events("error").empty());
}

// A failing close is reported but does not turn an orderly end into an error: finish() is still
// ok, and the message is the last log event of the run.
TEST(Supervisor, CloseFailureIsLoggedLast) {
  FakeScript s = runningScript();
  s.closeError = Error{"boom"};
  Harness h(s);
  h.terminate();
  EXPECT_TRUE(h.finish().ok());
  const auto logs = h.events("log");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back()["message"], "tsnode close: boom");
}

// A DNS name and addresses as the node reports them, with the forms expected in the events.
struct InfoCase {
  const char* name;
  std::string dnsName;
  std::vector<std::string> ips;
  std::string wantDNS;
  std::vector<std::string> wantIPs;
};

class NodeInfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(NodeInfoTest, FromStatus) {
  const auto& c = GetParam();
  tailnet_node::Status st;
  // The user id 5 is the same in the status and in the profile passed below.
  st.self = tailnet_node::SelfEntry{c.dnsName, 5, {}, {}};
  st.tailscaleIPs = c.ips;
  auto info = nodeInfoFromStatus(st, "configured", {5, "a@b", "", ""});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Hostname, "configured");
  EXPECT_EQ(info->DNSName, c.wantDNS);
  EXPECT_EQ(info->IPs, c.wantIPs);
  // An empty display name is accepted, unlike an empty login name, which is a fatal error.
  EXPECT_EQ(info->DisplayName, "");
}

// At most one final dot is removed, so "mac.ts.net.." keeps one. Addresses are rewritten in
// canonical form: lower case, no leading zeros, the run of zeros shortened, while an IPv4-mapped
// address keeps its dotted part.
INSTANTIATE_TEST_SUITE_P(
    Node, NodeInfoTest,
    ::testing::Values(InfoCase{"one_dot", "mac.ts.net.", {"100.64.0.1"}, "mac.ts.net", {"100.64.0.1"}},
                      InfoCase{"no_dot", "mac.ts.net", {}, "mac.ts.net", {}},
                      InfoCase{"two_dots", "mac.ts.net..", {}, "mac.ts.net.", {}},
                      InfoCase{"empty", "", {}, "", {}},
                      InfoCase{"ipv6_canonical", "m.", {"FD7A:115C:A1E0:0000:0:0:0:1", "::ffff:1.2.3.4"}, "m",
                               {"fd7a:115c:a1e0::1", "::ffff:1.2.3.4"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sidecar::testing
