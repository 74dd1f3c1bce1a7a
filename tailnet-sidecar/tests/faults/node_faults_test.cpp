// The development node failing its LocalAPI calls, ending its bus and dying
// under the sidecar: who-is failures cost one peer a 403, readiness failures
// and a lost daemon end the process with the documented "error" event.
#include "harness.hpp"
#include "peer.hpp"
#include "scripted_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>

namespace sidecar::testing {
namespace {

struct WhoIsCase {
  const char* name;
  json fault;          // for the control call "fail"; null: none
  std::string source;  // the peer's address ("" = the owner's)
  const char* cause;   // in the log line after "proxy: whois <addr>: "
};

TEST(NodeFaults, AFailedWhoIsCostsOnlyThatRequestA403) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  ASSERT_EQ(fetch(s, "/ok").status, 200);
  const Level start = s.level();
  const WhoIsCase cases[] = {
      {"daemon_error", {{"path", "whois"}, {"status", 500}, {"body", "boom\n"}}, "", "boom"},
      {"no_match", {{"path", "whois"}, {"status", 404}, {"body", "no match for 127.0.0.1\n"}}, "", "no match"},
      {"not_json", {{"path", "whois"}, {"status", 200}, {"body", "{\"Node\":"}}, "", "whois"},
      {"unknown_peer", nullptr, "127.0.0.9", "no match for IP:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) s.control("POST", "fail", c.fault);
    const auto mark = s.seen();
    const auto before = backend.paths().size();
    const auto r = fetch(s, "/ok", "", c.source);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "cannot identify the Tailscale peer\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    const std::string addr = (c.source.empty() ? std::string("127.0.0.1") : c.source) + ":";
    const json logged = s.waitFor([&](const json& e) { return isLogStarting(e, "proxy: whois " + addr); }, mark);
    EXPECT_NE(logged.value("message", "").find(c.cause), std::string::npos) << logged.dump();
    EXPECT_EQ(backend.paths().size(), before) << "nothing reaches the backend";
    EXPECT_EQ(fetch(s, "/ok").status, 200) << "the next peer is served";
  }
  s.expectBackTo(start, "the who-is failures");
  s.endInOrder();
}

// Who-is calls run side by side: one the daemon sits on holds up nobody else.
TEST(NodeFaults, AHangingWhoIsHoldsOnlyItsOwnPeer) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  s.control("POST", "fail", {{"path", "whois"}, {"hangMs", 6000}, {"count", 1}});
  std::atomic<bool> slowDone{false};
  Reply slow;
  std::thread t([&] {
    slow = fetch(s, "/ok");
    slowDone = true;
  });
  // Sequencing only: the first peer's who-is is under way well before this.
  std::this_thread::sleep_for(1s);
  const auto quick = fetch(s, "/ok");
  EXPECT_EQ(quick.status, 200);
  EXPECT_FALSE(slowDone) << "the second peer waited for the first one's who-is";
  t.join();
  EXPECT_EQ(slow.status, 200) << "a slow who-is within the call time-out still succeeds";
  s.endInOrder();
}

// A daemon that cannot be started: the documented start failure, exit 1.
TEST(NodeFaults, ADaemonThatCannotStartEndsTheProcess) {
  struct Case {
    std::string daemon;
    std::string error;
  };
  const Case cases[] = {
      {"/bin/false", "start tsnode server: tailscaled exited before its LocalAPI socket was ready (exit status 1)"},
      {"/nonexistent/tailscaled",
       "start tsnode server: run /nonexistent/tailscaled: No such file or directory (OVRA_TAILSCALED names the "
       "tailscaled executable to run; the development node, ovra-devnode, can stand in for it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon);
    ScriptedBackend backend;
    Sidecar s({.backendURL = backend.url(), .serve = false, .daemon = c.daemon});
    const json err = s.waitFor(isError);
    std::cout << "    " << err.value("message", "") << "\n";
    EXPECT_TRUE(err.value("message", "").starts_with(c.error)) << err.dump();
    EXPECT_EQ(s.finish(), 1);
  }
}

struct ReadinessCase {
  const char* name;
  bool waitForHTTPS;  // fail while waiting for certificates, else at the first Running
  json fault;
  const char* errorStart;
  friend void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }
};

class ReadinessFaults : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(ReadinessFaults, EndTheProcessWithTheErrorEvent) {
  const auto& c = GetParam();
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url(), .serve = false});
  s.waitStatus("needs-login");
  if (c.waitForHTTPS) {
    s.control("POST", "complete-login");
    s.waitStatus("waiting-for-https");
    s.control("POST", "fail", c.fault);  // the next readiness check meets it
  } else {
    s.control("POST", "fail", c.fault);
    s.control("POST", "https", {{"enabled", true}});
    s.control("POST", "complete-login");
  }
  const json err = s.waitFor(isError);
  EXPECT_TRUE(err.value("message", "").starts_with(c.errorStart)) << err.dump();
  EXPECT_EQ(s.finish(), 1);
  const auto all = s.events();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(isError(all.back())) << "the error is the last line:\n" << s.transcript();
  int errors = 0;
  for (const auto& e : all) errors += isError(e) ? 1 : 0;
  EXPECT_EQ(errors, 1);
  EXPECT_FALSE(s.has([](const json& e) { return isStatus(e, "running"); }));
}

const json kFailStatus = {{"path", "status"}, {"status", 500}, {"body", "boom\n"}, {"count", -1}};
const json kBadStatus = {{"path", "status"}, {"status", 200}, {"body", "[1,2"}, {"count", -1}};
const json kFailProfile = {{"path", "profiles/current"}, {"status", 500}, {"body", "boom\n"}, {"count", -1}};
const json kFailCert = {{"path", "cert"}, {"status", 500}, {"body", "no certs\n"}, {"count", -1}};
const json kBadProfile = {{"path", "profiles/current"}, {"status", 200}, {"body", "\"x\""}, {"count", -1}};

INSTANTIATE_TEST_SUITE_P(
    NodeFaults, ReadinessFaults,
    ::testing::Values(ReadinessCase{"status_fails", false, kFailStatus, "read node status: "},
                      ReadinessCase{"status_not_json", false, kBadStatus, "read node status: "},
                      ReadinessCase{"profile_fails", false, kFailProfile, "read the signed-in Tailscale profile: "},
                      ReadinessCase{"profile_not_an_object", false, kBadProfile,
                                    "read the signed-in Tailscale profile: "},
                      // The node layer takes the certificate when it opens the listener.
                      ReadinessCase{"certificate_refused", false, kFailCert, "listen on tailnet :443: "},
                      ReadinessCase{"status_fails_while_waiting", true, kFailStatus, "read node status: "},
                      ReadinessCase{"profile_fails_while_waiting", true, kFailProfile,
                                    "read the signed-in Tailscale profile: "}),
    [](const auto& p) { return std::string(p.param.name); });

// A node that loses its login while serving, and whose daemon then refuses
// to begin a new one: the process ends, requests in flight or not.
TEST(NodeFaults, ALoginRestartTheDaemonRefusesEndsTheProcess) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  s.control("POST", "fail", {{"path", "login-interactive"}, {"status", 500}, {"body", "nope\n"}});
  s.control("POST", "expire-login");
  const json err = s.waitFor(isError);
  const std::string msg = err.value("message", "");
  EXPECT_TRUE(msg.starts_with("re-start interactive login: ")) << msg;
  EXPECT_NE(msg.find("nope"), std::string::npos) << msg;
  EXPECT_EQ(s.finish(), 1);
}

// A daemon that stops answering (frozen, not dead): a peer gets its 403 when
// the who-is call times out, and a termination still ends the process in
// order, the daemon killed once its grace has passed.
TEST(NodeFaults, AFrozenDaemonCostsPeersA403AndStillLetsTheProcessEnd) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  const pid_t daemon = s.daemonPid();
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  // Whatever happens here, a stopped daemon must not outlive the test.
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{daemon};
  const auto mark = s.seen();
  const auto r = fetch(s, "/ok");
  EXPECT_EQ(r.status, 403);
  const json logged = s.waitFor([](const json& e) { return isLogStarting(e, "proxy: whois 127.0.0.1:"); }, mark);
  EXPECT_NE(logged.value("message", "").find("timed out"), std::string::npos) << logged.dump();
  EXPECT_TRUE(backend.paths().empty());
  s.endInOrder();
  EXPECT_TRUE(s.has([](const json& e) { return isLogStarting(e, "tsnode close: "); }, mark)) << s.transcript();
}

// Polls (20 s at most, a safety net) until a handshake does or does not work.
bool awaitHandshake(const Sidecar& s, bool works) {
  for (int i = 0; i < 100; ++i) {
    if (Peer(s).ok() == works) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The daemon refuses to renew a short-lived certificate while the node
// serves: once it has expired handshakes fail and the log says why; once the
// daemon issues again, serving resumes without a restart.
TEST(NodeFaults, ACertificateRenewalTheDaemonRefusesIsSurvived) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url(), .serve = false});
  s.waitStatus("needs-login");
  s.control("POST", "https", {{"enabled", true}});
  s.control("POST", "rotate-cert", {{"validSeconds", 6}});
  s.control("POST", "complete-login");
  s.waitStatus("running");
  s.learnNode();
  ASSERT_EQ(fetch(s, "/ok").status, 200);
  s.control("POST", "fail", {{"path", "cert"}, {"status", 500}, {"body", "issuer down\n"}, {"count", -1}});
  const json logged = s.waitFor([](const json& e) { return isLogStarting(e, "tsnode: renew TLS certificate: "); });
  EXPECT_NE(logged.value("message", "").find("issuer down"), std::string::npos) << logged.dump();
  EXPECT_TRUE(awaitHandshake(s, false)) << "an expired certificate still passed";
  s.control("POST", "fail-clear");
  s.control("POST", "rotate-cert", {{"validSeconds", 600}});
  EXPECT_TRUE(awaitHandshake(s, true)) << "serving did not resume";
  EXPECT_EQ(fetch(s, "/ok").status, 200);
  EXPECT_FALSE(s.has(isError));
  s.endInOrder();
}

struct LossCase {
  const char* name;
  const char* errorHas;  // in the "error" event after "IPN bus watch ended: "
  bool logsExit;         // an unexpected daemon exit is logged
  friend void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }
};

class DaemonLoss : public ::testing::TestWithParam<LossCase> {};

// With requests in flight, the daemon goes away or ends its bus: the process
// ends with the bus error, every peer's connection ends with it, no crash.
TEST_P(DaemonLoss, EndsTheProcessWithRequestsInFlight) {
  const auto& c = GetParam();
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  std::vector<std::thread> peers;
  for (int i = 0; i < 3; ++i) peers.emplace_back([&] { (void)fetch(s, "/stall"); });
  ASSERT_TRUE(backend.awaitStalled(3));
  const std::string name = c.name;
  if (name == "killed") ::kill(s.daemonPid(), SIGKILL);
  if (name == "exits") s.control("POST", "exit", {{"code", 3}});
  if (name == "bus_ends") s.control("POST", "end-bus");
  const json err = s.waitFor(isError);
  const std::string msg = err.value("message", "");
  EXPECT_TRUE(msg.starts_with("IPN bus watch ended: ")) << msg;
  EXPECT_NE(msg.find(c.errorHas), std::string::npos) << msg;
  EXPECT_EQ(s.finish(), 1);
  for (auto& t : peers) t.join();
  EXPECT_EQ(s.has([](const json& e) { return isLogStarting(e, "tsnode: tailscaled exited unexpectedly ("); }),
            c.logsExit)
      << s.transcript();
}

INSTANTIATE_TEST_SUITE_P(NodeFaults, DaemonLoss,
                         ::testing::Values(LossCase{"killed", "killed by signal 9", true},
                                           LossCase{"exits", "exit status 3", true},
                                           LossCase{"bus_ends", "stream ended", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sidecar::testing
