// HTTP/2 through the real binary: a python3-h2 peer (h2_peer.py) speaks to
// the node's port 443 with ALPN "h2"; the recording backend shows what each
// stream became on the HTTP/1.1 side. Every limit ends only the offending
// stream or connection: a fresh request is served after each.
#include "harness.hpp"

#include "backend.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace sidecar::testing {
namespace {

using test_backend::Backend;
using Values = std::vector<std::string>;

// One run of the peer (Debian's interpreter, which python3-h2 belongs to);
// its output lines, each a JSON object.
class PeerRun {
 public:
  PeerRun(const Sidecar& s, const std::string& scenario, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", H2_TEST_DIR "/h2_peer.py", scenario, "--ip", s.nodeIP(),
                                     "--dns", s.dnsName(), "--ca", s.caFile()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.argv = std::move(argv);
    child_ = std::make_unique<Child>(std::move(options));
  }
  json next() {
    auto line = child_->readLine(30s);
    auto j = json::parse(line.value_or(""), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "the peer printed: " << line.value_or("(nothing)") << child_->stderrText();
    return j.is_discarded() ? json::object() : j;
  }
  // For a scenario that waits for the test between its steps.
  void go() { child_->signal(SIGUSR1); }

 private:
  std::unique_ptr<Child> child_;
};

// For scenarios whose first line says everything: the run ends with this call. Scenarios that
// print several lines, such as "sse" and "drain", need a PeerRun of their own.
json runPeer(const Sidecar& s, const std::string& scenario, std::vector<std::string> args = {}) {
  PeerRun run(s, scenario, std::move(args));
  return run.next();
}

class H2Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    sidecar = std::make_unique<Sidecar>(
        Sidecar::Options{.backendURL = "http://127.0.0.1:" + std::to_string(backend.port())});
  }
  // Ends the sidecar unless the test has set stopped, which a test does after it has waited for
  // the exit itself.
  void TearDown() override {
    if (!stopped) sidecar->endInOrder();
  }

  // Returns the earliest recorded request whose target matches exactly, query included, so each
  // request to look up needs a target of its own. With no match it records a failure and returns
  // an empty record, and the checks that follow still run.
  test_backend::Recorded last(const std::string& target) {
    for (const auto& r : backend.requests())
      if (r.target == target) return r;
    ADD_FAILURE() << "the backend never saw " << target;
    return {};
  }

  // Declared before the sidecar because SetUp needs its port for the URL, and because members are
  // destroyed in reverse order: the backend outlives the sidecar that forwards to it.
  Backend backend;
  std::unique_ptr<Sidecar> sidecar;
  bool stopped = false;  // the test has ended the sidecar itself
};

TEST_F(H2Peers, IdentityAndForwardingHeadersAsOverHTTP11) {
  struct Case {
    const char* name;
    // Empty means no --source flag; the peer then appears as 127.0.0.1.
    std::string source;
    bool tagged;
  };
  sidecar->control("POST", "peers",
                   json{{"ip", "127.0.0.5"}, {"loginName", "tagged-devices"}, {"displayName", "T"},
                        {"tags", json::array({"tag:ci"})}});
  const Case cases[] = {{"untagged owner", "", false}, {"tagged peer", "127.0.0.5", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/id/") + (c.tagged ? "tagged" : "owner") + "?q=1";
    // Forges the headers that the sidecar sets itself, in mixed and lower case. The cookie goes
    // out as two fields, as HTTP/2 allows, and must reach the backend joined as "a=1; b=2".
    std::vector<std::string> args = {"--path", path, "--header", "Tailscale-User-Login: forged",
                                     "--header", "x-ovra-tailscale-secret: guess", "--header",
                                     "x-forwarded-for: 6.6.6.6", "--header", "cookie: a=1", "--header", "cookie: b=2"};
    if (!c.source.empty()) args.insert(args.end(), {"--source", c.source});
    auto out = runPeer(*sidecar, "get", args);
    EXPECT_EQ(out["alpn"], "h2");
    ASSERT_EQ(out["status"], 200) << out.dump();
    auto r = last(path);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.values("Host"), Values{sidecar->dnsName()});
    // Whole value lists are compared here and below, so a forged value passed on beside the true
    // one fails too.
    EXPECT_EQ(r.values("X-Ovra-Tailscale-Secret"), Values{sidecar->secret()});
    EXPECT_EQ(r.values("X-Forwarded-For"), Values{c.tagged ? "127.0.0.5" : "127.0.0.1"});
    EXPECT_EQ(r.values("X-Forwarded-Proto"), Values{"https"});
    EXPECT_EQ(r.values("X-Forwarded-Host"), Values{sidecar->dnsName()});
    EXPECT_EQ(r.values("Cookie"), Values{"a=1; b=2"});
    // A tagged peer has no user behind it: the forged login must vanish, with nothing put in its
    // place.
    if (c.tagged) {
      EXPECT_TRUE(r.values("Tailscale-User-Login").empty());
      EXPECT_TRUE(r.values("Tailscale-User-Profile-Pic").empty());
    } else {
      EXPECT_EQ(r.values("Tailscale-User-Login"), Values{"owner@example.com"});
      EXPECT_EQ(r.values("Tailscale-User-Name"), Values{"Dev Owner"});
    }
  }
  // An unknown peer: 403 on its stream, nothing at the backend.
  auto before = backend.requests().size();
  auto out = runPeer(*sidecar, "get", {"--path", "/unknown", "--source", "127.0.0.9"});
  EXPECT_EQ(out["status"], 403) << out.dump();
  EXPECT_EQ(out["body"], "cannot identify the Tailscale peer\n");
  // The count is compared rather than the path looked up, since last() would record a failure for
  // a request that rightly never arrived.
  EXPECT_EQ(backend.requests().size(), before);
}

TEST_F(H2Peers, ALPNOffersHTTP2FirstAndHTTP11ToThoseWhoAskForIt) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--http2"}, "2"}, {{"--http1.1"}, "1.1"}, {{"--http1.1", "--no-alpn"}, "1.1"}};
  // The last case sends no ALPN at all and must still be served, as HTTP/1.1. For "--http2" curl
  // prints "2 200".
  for (const auto& [flags, version] : cases) {
    // --resolve sends the connection to the node's address while curl keeps the DNS name for the
    // certificate check.
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                                     "--max-time", "20", "--cacert", sidecar->caFile(), "--resolve",
                                     sidecar->dnsName() + ":443:" + sidecar->nodeIP()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("https://" + sidecar->dnsName() + "/alpn");
    auto out = runCommand(argv).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, version + " 200") << flags.back();
  }
}

TEST_F(H2Peers, AnswersKeepTheirStatusTrailersAndLoseConnectionFields) {
  auto out = runPeer(*sidecar, "get", {"--path", "/trailers"});
  ASSERT_EQ(out["status"], 200) << out.dump();
  EXPECT_FALSE(out["trailers"].empty()) << out.dump();
  // HTTP/2 forbids these connection-level fields, so those of the HTTP/1.1 answer must be dropped.
  // Its field names are lower case, which makes these lookups sufficient.
  for (auto name : {"connection", "transfer-encoding", "keep-alive", "upgrade"})
    EXPECT_FALSE(out["headers"].contains(name)) << name << " in " << out.dump();
  EXPECT_EQ(runPeer(*sidecar, "get", {"--path", "/status/404"})["status"], 404);
}

TEST_F(H2Peers, AFailingBackendGives502) {
  auto out = runPeer(*sidecar, "get", {"--path", "/reset"});
  EXPECT_EQ(out["status"], 502) << out.dump();
  EXPECT_EQ(out["body"], "");
}

// Streams the peer cancels while their answers are on the way end their
// backend exchanges (the backend's event streams hold on: only the sidecar
// can close those connections), and the connection serves on.
TEST_F(H2Peers, CancelledStreamsEndTheirBackendExchanges) {
  PeerRun run(*sidecar, "cancel", {"--streams", "10"});
  ASSERT_EQ(run.next()["ready"], 200);
  auto start = sidecar->level();
  run.go();
  auto out = run.next();
  EXPECT_EQ(out["cancelled"], 10) << out.dump();
  EXPECT_EQ(out["after"], 200) << out.dump();
  sidecar->expectBackTo(start, "cancelled event streams");
  run.go();
  EXPECT_EQ(run.next()["done"], true);
  backend.releaseStreams();
}

TEST_F(H2Peers, HundredConcurrentStreamsOnOneConnection) {
  auto out = runPeer(*sidecar, "concurrent");
  EXPECT_EQ(out["ok"], 100) << out.dump();
  EXPECT_EQ(out["max_streams"], 100);
  // Extended CONNECT may be used only after the server has announced it in its settings; the
  // WebSocket test depends on that.
  EXPECT_EQ(out["connect_protocol"], 1);
}

// The first streams of a connection arrive together while its who-is is on
// its way (held back here): they share that one call and its answer.
TEST_F(H2Peers, TheFirstStreamsOfAConnectionShareOneWhoIs) {
  struct Case {
    const char* name;
    json fault;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"answered", {{"path", "whois"}, {"hangMs", 300}}, "200", ""},
      {"failed", {{"path", "whois"}, {"hangMs", 300}, {"status", 500}, {"body", "boom"}}, "403",
       "cannot identify the Tailscale peer\n"},
  };
  constexpr int kStreams = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across both cases, so the check at the end uses the difference.
    long before = sidecar->control("GET", "calls").value("whois", 0L);
    sidecar->control("POST", "fail", c.fault);
    auto out = runPeer(*sidecar, "concurrent", {"--streams", std::to_string(kStreams)});
    // The statuses are counted by value: {"200": 20} for the first case. A single stream with
    // another status would add a key and fail the comparison.
    EXPECT_EQ(out["statuses"], (json{{c.status, kStreams}})) << out.dump();
    if (!c.body.empty()) {
      EXPECT_EQ(out["bodies"], json::array({c.body})) << out.dump();
    }
    // One call for 20 streams, in the failed case as well: the error is shared, not asked for
    // again by each stream.
    EXPECT_EQ(sidecar->control("GET", "calls").value("whois", 0L) - before, 1);
  }
}

TEST_F(H2Peers, AStreamedUploadArrivesByteExact) {
  auto out = runPeer(*sidecar, "upload");
  ASSERT_EQ(out["status"], 200) << out.dump();
  auto r = last("/upload");
  EXPECT_EQ(r.bodyBytes, 3u * 1024 * 1024);
  std::string expect(3 * 1024 * 1024, '\0');
  // Rebuilds the 3145728 expected bytes from the same pattern function, so that a sum can be
  // compared instead of a stored body.
  for (std::size_t i = 0; i < expect.size(); ++i) expect[i] = test_backend::patternByte(i);
  EXPECT_EQ(r.bodySum, test_backend::patternSum(0, expect.data(), expect.size()));
  EXPECT_EQ(r.values("Transfer-Encoding"), Values{"chunked"});
}

TEST_F(H2Peers, EventsArriveBeforeTheStreamEnds) {
  PeerRun run(*sidecar, "sse");
  auto first = run.next();
  EXPECT_EQ(first["first"], true) << first.dump();
  EXPECT_EQ(first["ended"], false);
  EXPECT_EQ(first["type"], "text/event-stream");
  // The backend holds back the second event until this call. Reading the first line before it
  // proves that the first event was passed on while the stream was still open, not gathered up to
  // its end.
  backend.releaseStreams();
  auto rest = run.next();
  EXPECT_EQ(rest["ended"], true) << rest.dump();
  EXPECT_EQ(rest["body"], "data: first\n\ndata: second\n\n");
}

TEST_F(H2Peers, ShutdownSendsGoawayAndLetsStreamsFinish) {
  PeerRun run(*sidecar, "drain");
  ASSERT_EQ(run.next()["first"], true);
  // Sent only after the first event has arrived, so that a stream is certainly open when the
  // shutdown begins.
  sidecar->signal(SIGTERM);
  auto told = run.next();
  EXPECT_EQ(told["goaway"], 0) << told.dump();  // NO_ERROR
  EXPECT_EQ(told["ended"], false);
  // Released only after the GOAWAY has been seen; earlier, the stream could end before the
  // shutdown and the test would show nothing about draining.
  backend.releaseStreams();
  auto rest = run.next();
  EXPECT_EQ(rest["ended"], true) << rest.dump();
  EXPECT_EQ(rest["body"], "data: first\n\ndata: second\n\n");
  EXPECT_EQ(sidecar->finish(), 0) << sidecar->transcript();
  // finish() has already taken the exit status, so TearDown must not end the sidecar again. If an
  // assertion leaves the test earlier, the flag stays false and TearDown does it.
  stopped = true;
}

TEST_F(H2Peers, ExtendedConnectTunnelsAWebSocket) {
  auto out = runPeer(*sidecar, "websocket");
  // Over HTTP/2 a tunnel opens with 200, not 101, and without the accept field. The backend still
  // gets an HTTP/1.1 handshake, hence Upgrade and exactly one key there.
  ASSERT_EQ(out["status"], 200) << out.dump();
  EXPECT_EQ(out["echo"], "hello over h2");
  EXPECT_FALSE(out["headers"].contains("sec-websocket-accept"));
  auto r = last("/ws");
  EXPECT_EQ(r.values("Upgrade"), Values{"websocket"});
  EXPECT_EQ(r.values("Sec-WebSocket-Key").size(), 1u);
}

TEST_F(H2Peers, AttacksEndOnlyTheirOwnConnection) {
  constexpr int kEnhanceYourCalm = 11;
  for (auto* scenario : {"rapid-reset", "settings-flood", "ping-flood"}) {
    SCOPED_TRACE(scenario);
    auto out = runPeer(*sidecar, scenario);
    EXPECT_EQ(out["goaway"], kEnhanceYourCalm) << out.dump();
    EXPECT_EQ(out["after"], 200) << out.dump();
  }
  {
    auto out = runPeer(*sidecar, "continuation-flood");
    EXPECT_EQ(out["goaway"], kEnhanceYourCalm) << out.dump();
    EXPECT_EQ(out["after"], 200) << out.dump();
  }
  {
    auto out = runPeer(*sidecar, "big-headers");
    EXPECT_EQ(out["max_list"], 65536);
    // Either a reset of the stream or a 431 will do; what counts is that the next request is still
    // answered.
    EXPECT_TRUE(out["reset"].is_number() || out["status"] == 431) << out.dump();
    EXPECT_EQ(out["next"], 200) << out.dump();
  }
  {
    auto out = runPeer(*sidecar, "hpack-bomb");
    // The compressed block stays below 16384 bytes, the default frame size, so it is the decoded
    // size that has to be limited. The answer is a reset of the stream.
    EXPECT_LT(out["block"].get<int>(), 16384);
    EXPECT_EQ(out["answer"], "RstStreamFrame") << out.dump();
    EXPECT_EQ(out["after"], 200) << out.dump();
  }
  // The refused heads must not have reached the backend in any form.
  for (const auto& r : backend.requests()) {
    EXPECT_NE(r.target, "/bomb");
    EXPECT_NE(r.target, "/flood");
    EXPECT_NE(r.target, "/big");
  }
}

// The HTTP/1.1 side's deadlines, divided by 100 (firstHead 200 ms, idle and
// body progress 600 ms), apply to HTTP/2 connections and streams alike.
TEST(H2Deadlines, SilentConnectionsAndStalledBodiesEndStreamsDoNot) {
  Backend backend;
  // Built here and not by the fixture because the deadlines must be shortened.
  Sidecar sidecar({.backendURL = "http://127.0.0.1:" + std::to_string(backend.port()), .deadlineDivisor = 100});
  auto out = runPeer(sidecar, "deadlines");
  EXPECT_EQ(out["silent"]["goaway"], 0) << out.dump();
  // Leaves ample room above the 600 ms idle deadline for a slow machine.
  EXPECT_LT(out["silent"]["after"].get<double>(), 5.0) << out.dump();
  EXPECT_TRUE(out["stalled"]["reset"].is_number() || out["stalled"]["status"] == 400) << out.dump();
  EXPECT_TRUE(out["stream"]["first"]) << out.dump();
  // Null for both means that the open event stream was ended neither by itself nor with its
  // connection, although the backend was holding back its next event.
  EXPECT_TRUE(out["stream"]["reset"].is_null()) << out.dump();
  EXPECT_TRUE(out["stream"]["goaway"].is_null()) << out.dump();
  backend.releaseStreams();
  sidecar.endInOrder();
}

}  // namespace
}  // namespace sidecar::testing
