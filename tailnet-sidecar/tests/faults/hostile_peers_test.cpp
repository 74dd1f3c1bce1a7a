// Hostile peers over TLS against the real binary: ambiguous framings and
// broken heads are refused before anything reaches the recording backend,
// forged identity never gets through, aborted handshakes and idle
// connections cost nothing once they are gone, and normal peers are served
// throughout.
#include "harness.hpp"
#include "peer.hpp"

#include "backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

namespace sidecar::testing {
namespace {

using test_backend::Backend;

std::string backendURL(const Backend& b) { return "http://127.0.0.1:" + std::to_string(b.port()); }

// bytes is a std::string so that a request can hold a NUL; status is the answer the sidecar must
// give.
struct Hostile {
  const char* name;
  std::string bytes;
  int status;
};

// The recording backend behind a serving sidecar, warmed up by one request.
class HostilePeers : public ::testing::Test {
 protected:
  // The warm-up lets the sidecar open what it keeps between requests before the level is taken, so
  // later checks do not count that as a leak. It is also the one recorded request that the tests
  // allow for when they count.
  void SetUp() override {
    sidecar = std::make_unique<Sidecar>(Sidecar::Options{.backendURL = backendURL(backend)});
    ASSERT_EQ(fetch(*sidecar, "/warm-up").status, 200);
    start = sidecar->level();
  }
  // Runs after a fatal failure too, so each test also checks for an exit status of 0 and for the
  // secret in the output.
  void TearDown() override { sidecar->endInOrder(); }

  // Declared before the sidecar so that it is destroyed after it and outlives the process that
  // forwards to it.
  Backend backend;
  std::unique_ptr<Sidecar> sidecar;
  Level start;
};

// A whole second request placed behind an ambiguous one. If the sidecar and the backend disagreed
// on where the first ends, it would be recorded as a request of its own.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: n\r\n\r\n";
// A valid head; the cases that use it break only the chunked body they append.
const std::string kChunkedPost = "POST /upload HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(HostilePeers, AmbiguousOrBrokenRequestsNeverReachTheBackend) {
  auto& s = *sidecar;
  // Each case breaks one rule of the head or the body framing. The overlong length is ten times
  // 2^64, which a 64-bit counter that wraps would read as 0. The 4096 zeros before a 1 still mean
  // a chunk of one byte, so it is the number of digits that is refused, not the value. The NUL
  // case gives its length because a string made from the literal alone would stop at the NUL. The
  // name with a control byte is split in two literals, or the "A" would be read as part of the hex
  // escape.
  const Hostile cases[] = {
      {"length_and_chunked", "POST /a HTTP/1.1\r\nHost: n\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
      {"chunked_then_gzip", "POST /a HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
      {"gzip_only", "POST /a HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: gzip\r\n\r\n" + kSmuggled, 400},
      {"gzip_with_length", "POST /a HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: gzip\r\nContent-Length: 36\r\n\r\n" + kSmuggled, 400},
      {"empty_coding", "POST /a HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: \r\n\r\n" + kSmuggled, 400},
      {"coding_twice", "POST /a HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked_in_http10", "POST /a HTTP/1.0\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
      {"repeated_length", "POST /a HTTP/1.1\r\nHost: n\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"length_list", "POST /a HTTP/1.1\r\nHost: n\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
      {"signed_length", "POST /a HTTP/1.1\r\nHost: n\r\nContent-Length: +3\r\n\r\nabc", 400},
      {"length_overflow", "POST /a HTTP/1.1\r\nHost: n\r\nContent-Length: 184467440737095516160\r\n\r\nabc", 400},
      {"obs_fold", "GET /a HTTP/1.1\r\nHost: n\r\nX-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n", 400},
      {"space_before_colon", "GET /a HTTP/1.1\r\nHost: n\r\nTransfer-Encoding : chunked\r\n\r\n", 400},
      {"missing_host", "GET /a HTTP/1.1\r\nX-A: 1\r\n\r\n", 400},
      {"two_hosts", "GET /a HTTP/1.1\r\nHost: n\r\nHost: evil\r\n\r\n", 400},
      {"control_in_value", "GET /a HTTP/1.1\r\nHost: n\r\nX-A: a\x01z\r\n\r\n", 400},
      {"escape_in_value", "GET /a HTTP/1.1\r\nHost: n\r\nX-A: a\x1b[2Jz\r\n\r\n", 400},
      {"delete_in_value", "GET /a HTTP/1.1\r\nHost: n\r\nX-A: a\x7fz\r\n\r\n", 400},
      {"bare_cr_in_value", "GET /a HTTP/1.1\r\nHost: n\r\nX-A: a\rX-B: z\r\n\r\n", 400},
      {"nul_in_value", std::string("GET /a HTTP/1.1\r\nHost: n\r\nX-A: a\0z\r\n\r\n", 39), 400},
      {"control_in_name", "GET /a HTTP/1.1\r\nHost: n\r\nX\x01" "A: z\r\n\r\n", 400},
      {"head_too_large", "GET /a HTTP/1.1\r\nHost: n\r\nX-Big: " + std::string(80 * 1024, 'b') + "\r\n\r\n", 431},
      {"target_too_large", "GET /" + std::string(80 * 1024, 't') + " HTTP/1.1\r\nHost: n\r\n\r\n", 431},
      {"chunk_line_too_long", kChunkedPost + "1;ext=" + std::string(8 * 1024, 'e') + "\r\na\r\n0\r\n\r\n", 400},
      {"chunk_size_digits", kChunkedPost + std::string(4096, '0') + "1\r\na\r\n0\r\n\r\n", 400},
      {"chunk_size_overflow", kChunkedPost + "1ffffffffffffffff\r\na\r\n0\r\n\r\n", 400},
      {"trailers_too_large", kChunkedPost + "1\r\na\r\n0\r\n" + [] {
         std::string t;
         // Forty fields of about 1 KB make 40,350 bytes: each is small, but the sum is large. The
         // next case puts 100 KB into a single field instead.
         for (int i = 0; i < 40; ++i) t += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
         return t;
       }() + "\r\n", 400},
      {"trailer_field_huge", kChunkedPost + "1\r\na\r\n0\r\nX-T: " + std::string(100 * 1024, 't') + "\r\n\r\n", 400},
      {"not_http", "\x16\x03\x01 binary\r\n\r\n", 400},
      // The refusal reaches the peer though its unread bytes make the close a reset.
      {"refused_with_megabytes_behind", "GET /a HTTP/1.1\r\nHost: n\r\nX-A: a\x01z\r\n\r\n" + std::string(2 << 20, 'j'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, since a refusal closes the one it came on.
    Peer p(s);
    ASSERT_TRUE(p.ok()) << p.failure();
    // The result is not checked, because the sidecar may refuse and close before it has taken all
    // the bytes.
    p.send(c.bytes);
    const auto answer = parseReply(p.readAll());  // the sidecar closes after refusing
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_EQ(answer.header("Connection"), "close");
    // The one request is the warm-up. Checked inside the loop so that the trace names the case
    // that got through, and fatal because later counts would be off as well.
    ASSERT_EQ(backend.requests().size(), 1u) << "reached the backend: " << backend.requests().back().target;
  }
  const auto r = fetch(s, "/still-up");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(backend.requests().back().target, "/still-up");
  s.expectBackTo(start, "the hostile requests");
}

// What the backend received of one header: every value.
std::vector<std::string> valuesOf(const test_backend::Recorded& r, const std::string& name) { return r.values(name); }

TEST_F(HostilePeers, ForgedIdentityNeverReachesTheBackend) {
  auto& s = *sidecar;
  // Peers are told apart by loopback source address: .7 is a tagged node without a user, .8 has a
  // line break and a header in its display name, and .10 has a control byte at the end of its
  // login name.
  s.control("POST", "peers", {{"ip", "127.0.0.7"}, {"tags", {"tag:ci"}}});
  s.control("POST", "peers", {{"ip", "127.0.0.8"}, {"loginName", "mallory@example.com"},
                              {"displayName", "Mallory\r\nX-Ovra-Tailscale-Secret: forged"}});
  s.control("POST", "peers", {{"ip", "127.0.0.10"}, {"loginName", "eve@example.com\x01"}, {"displayName", "Eve"}});
  // Repeats the identity headers in several spellings, since header names ignore case and removing
  // one exact match would leave the others. The Connection line names them as hop-by-hop, so a
  // proxy that applied it after adding its own values would strip those.
  const std::string forged =
      "tailscale-user-login: evil@example.com\r\n"
      "TAILSCALE-USER-NAME: Evil\r\n"
      "Tailscale-User-Profile-Pic: https://evil.example/p.png\r\n"
      "Tailscale-User-Login: evil2@example.com\r\n"
      "x-ovra-tailscale-secret: guessed\r\n"
      "X-Ovra-Tailscale-Secret: guessed-again\r\n"
      "X-Forwarded-For: 6.6.6.6\r\n"
      "X-Forwarded-Host: evil.example\r\n"
      "X-Forwarded-Proto: http\r\n"
      "Forwarded: for=6.6.6.6;host=evil.example\r\n"
      "Connection: Tailscale-User-Login, X-Ovra-Tailscale-Secret, X-Forwarded-For\r\n";
  using Values = std::vector<std::string>;

  ASSERT_EQ(fetch(s, "/owner", forged).status, 200);
  {
    const auto got = backend.requests().back();
    EXPECT_EQ(got.target, "/owner");
    // Comparing with a list of one value also fails when a forged value arrives next to the
    // genuine one.
    EXPECT_EQ(valuesOf(got, "Tailscale-User-Login"), Values{"owner@example.com"});
    EXPECT_EQ(valuesOf(got, "Tailscale-User-Name"), Values{"Dev Owner"});
    EXPECT_EQ(valuesOf(got, "Tailscale-User-Profile-Pic"), Values{"https://example.com/owner.png"});
    EXPECT_EQ(valuesOf(got, "X-Ovra-Tailscale-Secret"), Values{s.secret()});
    EXPECT_EQ(valuesOf(got, "X-Forwarded-For"), Values{"127.0.0.1"});
    EXPECT_EQ(valuesOf(got, "X-Forwarded-Host"), Values{s.dnsName()});
    EXPECT_EQ(valuesOf(got, "X-Forwarded-Proto"), Values{"https"});
    EXPECT_TRUE(valuesOf(got, "Forwarded").empty());
  }
  ASSERT_EQ(fetch(s, "/tagged", forged, "127.0.0.7").status, 200);
  {
    const auto got = backend.requests().back();
    EXPECT_EQ(got.target, "/tagged");
    // A tagged node has no user, so the three identity headers must be absent, not passed on from
    // the request. The secret and the peer's address are still set.
    EXPECT_TRUE(valuesOf(got, "Tailscale-User-Login").empty());
    EXPECT_TRUE(valuesOf(got, "Tailscale-User-Name").empty());
    EXPECT_TRUE(valuesOf(got, "Tailscale-User-Profile-Pic").empty());
    EXPECT_EQ(valuesOf(got, "X-Ovra-Tailscale-Secret"), Values{s.secret()});
    EXPECT_EQ(valuesOf(got, "X-Forwarded-For"), Values{"127.0.0.7"});
  }
  // Identity values from the tailnet that would break the head are refused whole.
  const auto before = backend.requests().size();
  for (const char* source : {"127.0.0.8", "127.0.0.10"}) {
    SCOPED_TRACE(source);
    // Taken anew for each source, so that the log line of the first cannot satisfy the wait for
    // the second.
    const auto mark = s.seen();
    const auto r = fetch(s, "/injected", "", source);
    EXPECT_EQ(r.status, 502);
    // The peer learns nothing of the reason, which goes to the event stream only.
    EXPECT_EQ(r.body, "");
    s.waitFor([](const json& e) { return isLogStarting(e, "http: proxy error: "); }, mark);
  }
  EXPECT_EQ(backend.requests().size(), before) << "an identity that breaks the head reaches the backend";
}

// Connections that end, or stop, at every step before a request: each wave
// costs nothing once it is over, and peers are served while they are held.
TEST_F(HostilePeers, AbortedHandshakesAndIdleConnections) {
  auto& s = *sidecar;
  const std::string hello = clientHello(s.dnsName());
  // Makes sure there is a real message to cut in half, or the partial handshakes below would test
  // nothing.
  ASSERT_GT(hello.size(), 100u);

  struct Wave {
    const char* name;
    std::function<void()> one;
  };
  // A failed assertion in here leaves only the lambda: the failure is recorded and the wave goes
  // on.
  auto sendAndClose = [&](const std::string& bytes, bool reset) {
    const int fd = tcpConnect(s.nodeIP(), 443);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) (void)::write(fd, bytes.data(), bytes.size());
    if (reset) {
      // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
      // sidecar sees both ways of losing a peer.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  };
  const Wave waves[] = {
      {"connect_then_close", [&] { sendAndClose("", false); }},
      {"connect_then_reset", [&] { sendAndClose("", true); }},
      {"half_a_client_hello", [&] { sendAndClose(hello.substr(0, hello.size() / 2), false); }},
      {"whole_client_hello_then_reset", [&] { sendAndClose(hello, true); }},
      {"plain_http_on_the_tls_port",
       [&] {
         const int fd = tcpConnect(s.nodeIP(), 443);
         ASSERT_GE(fd, 0);
         const std::string req = "GET / HTTP/1.1\r\nHost: n\r\n\r\n";
         (void)::write(fd, req.data(), req.size());
         char buf[512];
         // Reads until the sidecar closes, so the test sees the connection end from that side and
         // not by its own close.
         while (::read(fd, buf, sizeof buf) > 0) {
         }
         ::close(fd);
       }},
      {"garbage", [&] { sendAndClose(std::string(3000, '\xff'), false); }},
      {"handshake_then_reset", [&] {
         Peer p(s);
         ASSERT_TRUE(p.ok()) << p.failure();
         p.reset();
       }},
      {"request_head_then_reset", [&] {
         Peer p(s);
         ASSERT_TRUE(p.ok()) << p.failure();
         // Stops inside a header field, so there is no complete request to forward. The check on
         // targets at the end of the test would catch "/half".
         p.send("GET /half HTTP/1.1\r\nHost: " + s.dnsName() + "\r\nX-A: ");
         p.reset();
       }},
  };
  for (const auto& w : waves) {
    SCOPED_TRACE(w.name);
    // Thirty rounds make even one descriptor leaked per connection stand out against the starting
    // level.
    for (int i = 0; i < 30; ++i) w.one();
    EXPECT_EQ(fetch(s, "/after").status, 200);
    s.expectBackTo(start, w.name);
  }

  // Held open at once: silent connections, stalled handshakes, idle TLS
  // sessions before and after a request.
  std::vector<int> silent, stalled;
  std::vector<std::unique_ptr<Peer>> idle;
  // With the two loops below this makes 180 connections open at once: 100 silent, 40 stopped
  // halfway through the client hello and 40 with a finished handshake.
  for (int i = 0; i < 100; ++i) silent.push_back(tcpConnect(s.nodeIP(), 443));
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(tcpConnect(s.nodeIP(), 443));
    (void)::write(stalled.back(), hello.data(), hello.size() / 2);
  }
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Peer>(s));
    ASSERT_TRUE(idle.back()->ok()) << idle.back()->failure();
    // Every second session makes a request first, so 20 are idle after serving and 20 have never
    // sent anything.
    if (i % 2 == 0) {
      idle.back()->send("GET /kept HTTP/1.1\r\nHost: " + s.dnsName() + "\r\n\r\n");
      EXPECT_EQ(idle.back()->readReply().status, 200);
    }
  }
  for (int fd : silent) ASSERT_GE(fd, 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fetch(s, "/while-held").status, 200);
  // Printed for the reader of the test log only; the check comes once the connections are closed.
  std::cout << "    held: " << s.level().fds << " descriptors, " << s.level().threads << " threads (start "
            << start.fds << ", " << start.threads << ")\n";
  for (int fd : silent) ::close(fd);
  for (int fd : stalled) ::close(fd);
  idle.clear();
  EXPECT_EQ(fetch(s, "/after-held").status, 200);
  s.expectBackTo(start, "the held connections");
  // Lists the targets of well-formed requests, so anything parsed out of the garbage or the
  // unfinished heads fails here.
  for (const auto& r : backend.requests())
    EXPECT_TRUE(r.target == "/warm-up" || r.target == "/after" || r.target == "/kept" || r.target.starts_with("/while") ||
                r.target == "/after-held")
        << r.target;
}

// A peer that takes every descriptor the process may have: accepting pauses
// instead of failing, and serving resumes when the peer lets go.
TEST_F(HostilePeers, RunningOutOfDescriptorsIsSurvived) {
  auto& s = *sidecar;
  // Leaves room for 24 more descriptors, fewer than the 60 connections opened below. With 30 at
  // the start the limit is 54.
  const auto limit = std::to_string(start.fds + 24);
  // Lowers both the soft and the hard limit of the running process, after the warm-up, so that
  // starting up is not affected.
  const auto set = sidecar::testing::runCommand(
      {"prlimit", "--pid", std::to_string(s.pid()), "--nofile=" + limit + ":" + limit});
  ASSERT_EQ(set.status, 0) << set.err;
  const auto mark = s.seen();
  std::vector<int> hog;
  // These connects can succeed without being accepted, because the kernel completes the TCP
  // handshake and queues the connection.
  for (int i = 0; i < 60; ++i) hog.push_back(tcpConnect(s.nodeIP(), 443));
  // Waits in the queue while every descriptor is taken.
  Reply starved;
  // On a thread of its own because fetch blocks until it is answered, which needs the descriptors
  // freed below. The result is read only after the join.
  std::thread waiting([&] { starved = fetch(s, "/starved"); });
  // Waits up to 5 seconds (500 times 10 ms) for the limit to be reached and goes on as soon as it
  // is.
  for (int i = 0; i < 500 && s.level().fds < start.fds + 24; ++i) std::this_thread::sleep_for(10ms);
  std::cout << "    hogged: " << s.level().fds << " descriptors of " << limit << "\n";
  std::this_thread::sleep_for(300ms);  // accepting meets the limit again and again meanwhile
  for (int fd : hog) ::close(fd);
  waiting.join();
  EXPECT_EQ(starved.status, 200) << "the queued peer is served once descriptors are free";
  EXPECT_EQ(fetch(s, "/recovered").status, 200);
  // Searched from the mark taken before the flood, so only errors reported since then count.
  EXPECT_FALSE(s.has(isError, mark)) << s.transcript();
  s.expectBackTo(start, "the descriptor hog");
}

}  // namespace
}  // namespace sidecar::testing

namespace sidecar::testing {
namespace {

// A WebSocket text frame from a client (masked with a zero key).
std::string clientFrame(const std::string& text) {
  std::string f = "\x81";
  // The top bit says that the frame is masked and the rest is the length, so "hi" gives 0x82. This
  // holds up to 125 bytes; 126 and 127 announce a longer length field.
  f += static_cast<char>(0x80 | text.size());
  f += std::string(4, '\0');
  return f + text;
}

// Tunnels the peers leave by a half-close or a reset end on both sides and
// leave nothing behind.
TEST_F(HostilePeers, AbandonedTunnelsLeaveNothingBehind) {
  auto& s = *sidecar;
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + s.dnsName() +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // The level after the first wave is the baseline, not the one from SetUp, so whatever the
  // sidecar keeps after its first tunnels is not taken for a leak. The two later waves must not
  // rise above it.
  Level afterFirst;
  for (int wave = 0; wave < 3; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    std::vector<std::unique_ptr<Peer>> tunnels;
    for (int i = 0; i < 20; ++i) {
      tunnels.push_back(std::make_unique<Peer>(s));
      auto& p = *tunnels.back();
      ASSERT_TRUE(p.ok()) << p.failure();
      p.send(upgrade);
      ASSERT_NE(p.readUntil("\r\n\r\n").find(" 101 "), std::string::npos);
      p.send(clientFrame("hi"));
      // The echo comes back unmasked: 0x81, the length 2, then the text. Seeing it proves that
      // both directions work before the tunnel is abandoned.
      EXPECT_NE(p.readUntil("\x81\x02hi").find("\x81\x02hi"), std::string::npos) << "echoed through the tunnel";
    }
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
      // Ten tunnels of each wave end with a half-close and are read to the end, the other ten with
      // a reset.
      if (i % 2 == 0) {
        tunnels[i]->closeWrite();
        (void)tunnels[i]->readAll();  // the backend's side ends in turn
      } else {
        tunnels[i]->reset();
      }
    }
    tunnels.clear();
    EXPECT_EQ(fetch(s, "/after-tunnels").status, 200);
    if (wave == 0)
      afterFirst = s.level();
    else
      s.expectBackTo(afterFirst, "abandoned tunnels");
  }
}

// Many requests pipelined in one write reach the backend exactly as sent:
// each once, in order, answered in order.
TEST_F(HostilePeers, APipelinedFloodIsForwardedRequestByRequest) {
  auto& s = *sidecar;
  constexpr int kRequests = 300;
  std::string flood;
  for (int i = 0; i < kRequests; ++i)
    flood += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: " + s.dnsName() + "\r\n\r\n";
  Peer p(s);
  ASSERT_TRUE(p.ok()) << p.failure();
  // Everything is sent before the first answer is read, so the sidecar has to hold or queue what
  // it cannot forward yet.
  ASSERT_TRUE(p.send(flood));
  for (int i = 0; i < kRequests; ++i) {
    const auto r = p.readReply();
    ASSERT_EQ(r.status, 200) << "answer " << i;
  }
  const auto got = backend.requests();
  // The 300 requests plus the warm-up, which sits at index 0 and shifts the targets below by one.
  // The exact count rules out a request that was lost or sent twice.
  ASSERT_EQ(got.size(), std::size_t{kRequests} + 1);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i) + 1].target, "/p" + std::to_string(i));
}

// Waves of concurrent keep-alive peers: what stays after each is no more than
// the idle pools may keep, one backend and one who-is connection per peer of
// a wave, however many waves and requests went through.
TEST_F(HostilePeers, WavesOfConcurrentPeersGrowNothing) {
  auto& s = *sidecar;
  constexpr int kPeers = 64;
  // Allows 128 descriptors above the start, two for each of the 64 peers, but no extra thread. The
  // bound is the same for all five waves, so growth from wave to wave ends up above it.
  const Level bound{start.fds + 2 * kPeers, start.threads};
  for (int wave = 0; wave < 5; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    std::vector<std::thread> peers;
    std::atomic<int> ok{0};
    for (int i = 0; i < kPeers; ++i)
      peers.emplace_back([&] {
        Peer p(s);
        // Leaves without a failure of its own; the answers that are then missing show in the
        // total.
        if (!p.ok()) return;
        for (int k = 0; k < 8; ++k) {
          // Eight requests on one connection, each sent after the last answer was read, so a full
          // wave counts 64 * 8 = 512 successes.
          p.send("GET /wave HTTP/1.1\r\nHost: " + s.dnsName() + "\r\n\r\n");
          if (p.readReply().status == 200) ++ok;
        }
      });
    for (auto& t : peers) t.join();
    EXPECT_EQ(ok, kPeers * 8);
    s.expectBackTo(bound, "a wave of concurrent peers");
  }
}

// Port 80 only ever redirects: whatever a peer sends there, it gets a 301 to
// the node's own name or a refusal, and nothing reaches the backend.
TEST_F(HostilePeers, ThePlainPortOnlyRedirects) {
  auto& s = *sidecar;
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string location;  // "" when none is expected
  };
  const std::string https = "https://" + s.dnsName();
  // The foreign Host and the path that starts with two slashes must not change where the redirect
  // leads: the location begins with the node's own name and keeps the path and query as sent. An
  // HTTP/1.0 request may lack a Host and is redirected too.
  const Case cases[] = {
      {"get_with_query", "GET /a?b=1 HTTP/1.1\r\nHost: evil.example:8080\r\nConnection: close\r\n\r\n", 301, https + "/a?b=1"},
      {"http10_without_host", "GET /x HTTP/1.0\r\n\r\n", 301, https + "/x"},
      {"double_slash", "GET //evil.example/x HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n", 301,
       https + "//evil.example/x"},
      {"post_with_megabytes", "POST /up HTTP/1.1\r\nHost: n\r\nContent-Length: 4000000\r\n\r\n" + std::string(4000000, 'u'),
       301, https + "/up"},
      {"length_and_chunked", "POST /a HTTP/1.1\r\nHost: n\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"refused_with_megabytes_behind", "GET /a HTTP/1.1\r\nHost: n\r\nX-A: a\x01z\r\n\r\n" + std::string(2 << 20, 'j'), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain sockets instead of Peer, since this port does not speak TLS.
    const int fd = tcpConnect(s.nodeIP(), 80);
    ASSERT_GE(fd, 0);
    std::size_t sent = 0;
    while (sent < c.bytes.size()) {
      // One call may take only part of the bytes, so the loop goes on from where it stopped.
      // MSG_NOSIGNAL turns a write to a closed connection into an error; the signal would end the
      // test program.
      const ssize_t n = ::send(fd, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the sidecar may close before it has read everything
      sent += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[4096];
    // Reads until the sidecar closes, which is why several requests ask for "Connection: close": a
    // connection kept alive would hold the test here.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto r = parseReply(out);
    EXPECT_EQ(r.status, c.status) << out.substr(0, 200);
    if (!c.location.empty()) {
      EXPECT_EQ(r.header("Location"), c.location);
    }
  }
  EXPECT_EQ(backend.requests().size(), 1u) << "only the warm-up reached the backend";
  s.expectBackTo(start, "the plain port");
}

}  // namespace
}  // namespace sidecar::testing
