// A backend that resets, stalls, answers garbage or closes its pooled
// connections: the peer gets 502 with an empty body (or, once an answer has
// begun, a cut connection), the log says why, and the sidecar goes on serving.
#include "harness.hpp"
#include "peer.hpp"
#include "scripted_backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

namespace sidecar::testing {
namespace {

void expectServing(const Sidecar& s, const std::string& after) {
  const auto r = fetch(s, "/ok");
  EXPECT_EQ(r.status, 200) << "after " << after;
  EXPECT_EQ(r.body, "ok") << "after " << after;
}

enum class Seen { badGateway, cut, relayed };

struct Failing {
  const char* path;
  Seen seen;             // by the peer
  const char* logStart;  // the log event of the failure; "" for none
};

TEST(BackendFaults, EachFailureGetsItsAnswerAndTheSidecarKeepsServing) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  expectServing(s, "start");
  const Level start = s.level();

  const Failing cases[] = {
      {"/reset-before", Seen::badGateway, "http: proxy error: "},
      {"/garbage", Seen::badGateway, "http: proxy error: malformed HTTP response"},
      {"/bad-status", Seen::badGateway, "http: proxy error: malformed HTTP response"},
      {"/two-lengths", Seen::badGateway, "http: proxy error: "},
      {"/control-in-value", Seen::badGateway, "http: proxy error: "},
      {"/huge-head", Seen::badGateway, "http: proxy error: "},
      {"/endless-head", Seen::badGateway, "http: proxy error: "},
      {"/endless-interim", Seen::badGateway, "http: proxy error: net/http: too many 1xx informational responses"},
      // The answer had begun: the peer's connection is cut, never made to look whole.
      {"/reset-mid", Seen::cut, "httputil: ReverseProxy read error during body copy: "},
      {"/close-mid", Seen::cut, "httputil: ReverseProxy read error during body copy: "},
      {"/bad-chunk", Seen::cut, "httputil: ReverseProxy read error during body copy: "},
      // Chunked framing wins over a length, as for the conventional client.
      {"/length-and-chunked", Seen::relayed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto mark = s.seen();
    const auto r = fetch(s, c.path);
    switch (c.seen) {
      case Seen::badGateway:
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_EQ(r.body, "");
        break;
      case Seen::cut:
        EXPECT_FALSE(r.status == 200 && r.complete) << "a cut answer must not look whole: " << r.body;
        break;
      case Seen::relayed:
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "abc");
        break;
    }
    if (*c.logStart) {
      const json logged = s.waitFor([&](const json& e) { return isLogStarting(e, c.logStart); }, mark);
      std::cout << "    " << c.path << ": " << logged.value("message", "") << "\n";
    }
    expectServing(s, c.path);
  }
  s.expectBackTo(start, "the failing backends");
  s.endInOrder();
}

// The first wave leaves the pools (backend connections, who-is connections)
// as large as a wave needs; later waves must not grow anything.
TEST(BackendFaults, AStalledBackendHoldsOnlyItsOwnPeers) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  constexpr std::size_t kStalled = 8;
  Level afterFirst;
  std::size_t pooledAfterFirst = 0;
  for (int wave = 0; wave < 3; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    backend.hold();
    std::vector<Reply> held(kStalled);
    std::vector<std::thread> peers;
    for (std::size_t i = 0; i < kStalled; ++i) peers.emplace_back([&, i] { held[i] = fetch(s, "/stall"); });
    ASSERT_TRUE(backend.awaitStalled(kStalled));
    for (int i = 0; i < 8; ++i) expectServing(s, "a stalled backend");  // not held up
    EXPECT_EQ(backend.stalled(), kStalled);
    backend.release();
    for (auto& t : peers) t.join();
    for (const auto& r : held) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok");
    }
    if (wave == 0) {
      afterFirst = s.level();
      pooledAfterFirst = backend.openConnections() + s.localAPIConnections();
    } else {
      // Concurrent requests leave as many idle connections to the backend
      // and who-is calls to the LocalAPI as ran at once, and a backend
      // connection on its way back to the pool as the next request starts
      // makes that request dial one more: under load both bounded pools may
      // grow by a few. Anything else a wave leaves behind, such as the held
      // peers' connections, is a leak.
      Level allowed = afterFirst;
      const auto pooled = backend.openConnections() + s.localAPIConnections();
      allowed.fds += pooled > pooledAfterFirst ? pooled - pooledAfterFirst : 0;
      s.expectBackTo(allowed, "a stalled wave");
    }
  }
  s.endInOrder();
}

// Requests that never get an answer outlive the grace period: the process
// still ends when it runs out, with the shutdown's error.
TEST(BackendFaults, StalledRequestsAtShutdownEndWithTheDeadline) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  std::vector<std::thread> peers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i)
    peers.emplace_back([&] {
      (void)fetch(s, "/stall");
      ++ended;
    });
  ASSERT_TRUE(backend.awaitStalled(4));
  const int before = tcpConnect(s.nodeIP(), 80);
  EXPECT_GE(before, 0) << "port 80 accepts while serving";
  if (before >= 0) ::close(before);
  const auto mark = s.seen();
  s.signal(SIGTERM);
  // While port 443 drains, neither port takes new connections.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    std::this_thread::sleep_for(20ms);
    const int fd80 = tcpConnect(s.nodeIP(), 80);
    const int fd443 = tcpConnect(s.nodeIP(), 443);
    refused = fd80 < 0 && fd443 < 0;
    for (int fd : {fd80, fd443})
      if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(refused) << "both ports stop accepting at once";
  EXPECT_FALSE(s.has(isError, mark)) << "the drain was still under way";
  const json err = s.waitFor(isError, mark);
  EXPECT_EQ(err.value("message", ""), "context deadline exceeded");
  EXPECT_EQ(s.finish(), 1);
  for (auto& t : peers) t.join();
  EXPECT_EQ(ended, 4) << "every held peer's connection ends with the process";
}

struct UploadCase {
  const char* name;
  const char* path;
  std::vector<std::string> curlArgs;
  std::string status;  // as curl reports it
  std::string body;
};

// A backend that stops reading an upload is the backend's failure, not the
// peer's: its early answer reaches the peer, or else a 502 does.
TEST(BackendFaults, AnUploadTheBackendStopsReading) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  const std::string file = s.stateDir() + "/../upload";
  sidecar::testing::runCommand({"truncate", "-s", "4M", file});
  const std::string data = "@" + file;
  const UploadCase cases[] = {
      {"early_answer_to_a_length", "/early-answer", {"--data-binary", data, "-H", "Expect:"}, "413", "too big\n"},
      {"early_answer_to_chunks", "/early-answer",
       {"--data-binary", data, "-H", "Expect:", "-H", "Transfer-Encoding: chunked"}, "413", "too big\n"},
      {"early_answer_after_continue", "/early-answer", {"--data-binary", data}, "413", "too big\n"},
      {"reset_during_the_body", "/reset-before", {"--data-binary", data, "-H", "Expect:"}, "502", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = s.seen();
    std::vector<std::string> cmd = {"curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\nstatus=%{http_code}",
                                    "--cacert", s.caFile(), "--resolve", s.dnsName() + ":443:" + s.nodeIP()};
    cmd.insert(cmd.end(), c.curlArgs.begin(), c.curlArgs.end());
    cmd.push_back("https://" + s.dnsName() + c.path);
    const auto r = sidecar::testing::runCommand(cmd);
    const auto at = r.out.rfind("\nstatus=");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.substr(at + 8, 3), c.status) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, at), c.body);
    if (c.status == "502") s.waitFor([](const json& e) { return isLogStarting(e, "http: proxy error: "); }, mark);
    expectServing(s, c.name);
  }
  s.endInOrder();
}

// A backend that answers a HEAD with a body leaves bytes nobody asked for on
// its connection: whether they came with the head or while the connection
// idled in the pool, it is not used again, and the next request on the peer's
// connection gets its own answer from a new one.
TEST(BackendFaults, ABodyAfterAHeadAnswerRetiresTheConnection) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  const std::string host = "Host: " + s.dnsName() + "\r\n";
  for (const char* path : {"/body-after-head", "/late-body-after-head"}) {
    SCOPED_TRACE(path);
    Peer p(s);
    ASSERT_TRUE(p.ok()) << p.failure();
    p.send(std::string("HEAD ") + path + " HTTP/1.1\r\n" + host + "\r\n");
    const auto head = p.readReply(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The HEAD took the only pooled connection there was, if any.
    const auto before = backend.connections();
    // The late body has reached the sidecar before the next request.
    std::this_thread::sleep_for(200ms);
    p.send("GET /ok HTTP/1.1\r\n" + host + "\r\n");
    const auto next = p.readReply();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "ok");
    EXPECT_EQ(backend.connections() - before, 1u) << "the connection with stray bytes was used again";
  }
  s.endInOrder();
}

struct PoolCase {
  const char* name;
  const char* first;   // leaves the pooled connection broken
  std::string second;  // the next request, on the same peer connection
  int status;          // what the second one gets
  std::size_t sent;    // how often the backend read it
};

// A pooled connection the backend has closed, or resets as the next request
// arrives. A closed one is seen before use; a request the backend may already
// have acted on goes again on a new connection only when it is idempotent and
// bodiless, else the peer gets a 502 and the backend saw it once.
TEST(BackendFaults, PooledConnectionsTheBackendCloses) {
  ScriptedBackend backend;
  Sidecar s({.backendURL = backend.url()});
  expectServing(s, "start");
  const Level start = s.level();
  const std::string host = "Host: " + s.dnsName() + "\r\n";
  const PoolCase cases[] = {
      {"closed_after_answer", "/close-idle", "GET /ok HTTP/1.1\r\n" + host + "\r\n", 200, 1},
      {"closed_after_answer_post", "/close-idle", "POST /ok HTTP/1.1\r\n" + host + "\r\n", 200, 1},
      {"closed_with_answer_post", "/close-with-answer", "POST /ok HTTP/1.1\r\n" + host + "\r\n", 200, 1},
      {"reset_on_next_get", "/drop-next", "GET /ok HTTP/1.1\r\n" + host + "\r\n", 200, 2},
      {"reset_on_next_head", "/drop-next", "HEAD /ok HTTP/1.1\r\n" + host + "\r\n", 200, 2},
      {"reset_on_next_bodyless_put", "/drop-next", "PUT /ok HTTP/1.1\r\n" + host + "\r\n", 200, 2},
      {"reset_on_next_delete", "/drop-next", "DELETE /ok HTTP/1.1\r\n" + host + "\r\n", 200, 2},
      {"reset_on_next_bodyless_post", "/drop-next", "POST /ok HTTP/1.1\r\n" + host + "\r\n", 502, 1},
      {"reset_on_next_bodyless_patch", "/drop-next", "PATCH /ok HTTP/1.1\r\n" + host + "\r\n", 502, 1},
      {"reset_on_next_post", "/drop-next", "POST /ok HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 502, 1},
      {"reset_on_next_put_with_body", "/drop-next", "PUT /ok HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 502, 1},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      Peer p(s);
      ASSERT_TRUE(p.ok()) << p.failure();
      p.send(std::string("GET ") + c.first + " HTTP/1.1\r\n" + host + "\r\n");
      EXPECT_EQ(p.readReply().status, 200);
      // The backend's close has reached the sidecar before the next request.
      std::this_thread::sleep_for(20ms);
      const auto before = backend.paths().size();
      p.send(c.second);
      const auto r = p.readReply(c.second.starts_with("HEAD"));
      EXPECT_EQ(r.status, c.status);
      if (c.status == 502) {
        EXPECT_EQ(r.body, "");
      }
      EXPECT_EQ(backend.paths().size() - before, c.sent) << "times the backend read the request";
      p.send("GET /ok HTTP/1.1\r\n" + host + "\r\n");
      EXPECT_EQ(p.readReply().status, 200) << "the peer's connection goes on";
    }
  }
  s.expectBackTo(start, "the broken pooled connections");
  s.endInOrder();
}

}  // namespace
}  // namespace sidecar::testing
