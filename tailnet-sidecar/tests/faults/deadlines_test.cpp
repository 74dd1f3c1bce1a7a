// Every read from a peer has a deadline, on the real binary: the TLS
// handshake, the first head, later heads from their first byte, idle
// keep-alive connections, a body that stops coming and an answer the peer
// stops taking. Event streams and tunnels have none. The table runs with every deadline divided by 20
// (handshake 0.5 s, heads 1 s, idle and body 3 s), all cases at once; one
// test waits for a real default.
#include "harness.hpp"
#include "peer.hpp"

#include "backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

namespace sidecar::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kDivisor = 20;
// Far more than the socket buffers of both ends hold (a few MiB on
// loopback), and more than Peer::readAll takes before it gives up (16 MiB).
constexpr std::uint64_t kLargeAnswer = 64ull << 20;
constexpr std::size_t kReadAllCap = 16u << 20;

// What one connection saw, and when its end came (from the connection's start).
struct Seen {
  std::string bytes;  // what arrived after the scripted exchange
  int status = 0;     // of the answer the case waits for, when it waits for one
  std::chrono::milliseconds ended{};
};

// Reads a raw descriptor until the server closes it.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct DeadlineCase {
  const char* name;
  std::function<Seen(const Sidecar&, const std::string& host)> run;
  std::function<void(const Seen&)> expect;
};

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

TEST(Deadlines, EachReadFromAPeerHasOneAndStreamsHaveNone) {
  test_backend::Backend backend;
  Sidecar sidecar({.backendURL = "http://127.0.0.1:" + std::to_string(backend.port()), .deadlineDivisor = kDivisor});
  const std::string hostField = "Host: " + sidecar.dnsName() + "\r\n";
  const auto closedWithin = [](std::chrono::milliseconds limit) {
    return [limit](const Seen& seen) {
      EXPECT_EQ(seen.bytes, "") << "closed without an answer";
      EXPECT_LT(seen.ended, limit) << "the connection was held";
    };
  };
  const DeadlineCase cases[] = {
      {"silent_tcp",
       [](const Sidecar& s, const std::string&) {
         const auto t = Clock::now();
         const int fd = tcpConnect(s.nodeIP(), 443);
         return Seen{drain(fd), 0, since(t)};
       },
       closedWithin(std::chrono::seconds(5))},
      {"half_a_handshake",
       [](const Sidecar& s, const std::string&) {
         const auto t = Clock::now();
         const int fd = tcpConnect(s.nodeIP(), 443);
         const auto hello = clientHello(s.dnsName());
         (void)::write(fd, hello.data(), hello.size() / 2);
         return Seen{drain(fd), 0, since(t)};
       },
       closedWithin(std::chrono::seconds(5))},
      {"no_first_request",
       [](const Sidecar& s, const std::string&) {
         const auto t = Clock::now();
         Peer p(s);
         return Seen{p.readAll(), 0, since(t)};
       },
       closedWithin(std::chrono::seconds(6))},
      {"partial_first_head",
       [](const Sidecar& s, const std::string& host) {
         const auto t = Clock::now();
         Peer p(s);
         p.send("GET /slow HTTP/1.1\r\n" + host);
         const auto r = p.readReply();
         return Seen{p.readAll(), r.status, since(t)};
       },
       [](const Seen& seen) {
         EXPECT_EQ(seen.status, 408);
         EXPECT_EQ(seen.bytes, "") << "then closed";
         EXPECT_LT(seen.ended, std::chrono::seconds(6));
       }},
      {"partial_later_head",
       [](const Sidecar& s, const std::string& host) {
         Peer p(s);
         p.send("GET /first HTTP/1.1\r\n" + host + "\r\n");
         if (p.readReply().status != 200) return Seen{"first request failed", 0, {}};
         const auto t = Clock::now();
         p.send("GET /second HTTP/1.1\r\nX-Half: ");
         const auto r = p.readReply();
         return Seen{p.readAll(), r.status, since(t)};
       },
       [](const Seen& seen) {
         EXPECT_EQ(seen.status, 408);
         EXPECT_EQ(seen.bytes, "");
         EXPECT_LT(seen.ended, std::chrono::seconds(3)) << "20 s from the head's first byte, not the idle 60";
       }},
      {"idle_keep_alive",
       [](const Sidecar& s, const std::string& host) {
         Peer p(s);
         p.send("GET /first HTTP/1.1\r\n" + host + "\r\n");
         if (p.readReply().status != 200) return Seen{"first request failed", 0, {}};
         const auto t = Clock::now();
         return Seen{p.readAll(), 0, since(t)};
       },
       closedWithin(std::chrono::seconds(8))},
      {"request_in_the_middle_of_the_idle_time",
       [](const Sidecar& s, const std::string& host) {
         Peer p(s);
         p.send("GET /first HTTP/1.1\r\n" + host + "\r\n");
         if (p.readReply().status != 200) return Seen{"first request failed", 0, {}};
         // Past the head deadline, within the idle one (30 s of 60 at full scale).
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         p.send("GET /second HTTP/1.1\r\n" + host + "\r\n");
         return Seen{"", p.readReply().status, {}};
       },
       [](const Seen& seen) { EXPECT_EQ(seen.status, 200) << "served as usual"; }},
      {"stalled_body",
       [](const Sidecar& s, const std::string& host) {
         Peer p(s);
         const auto t = Clock::now();
         p.send("POST /upload HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n0123456789");
         const auto r = p.readReply();
         return Seen{p.readAll(), r.status, since(t)};
       },
       [](const Seen& seen) {
         EXPECT_NE(seen.status, 200) << "the exchange ended";
         EXPECT_LT(seen.ended, std::chrono::seconds(8));
       }},
      {"peer_stops_reading_a_large_answer",
       [](const Sidecar& s, const std::string& host) {
         Peer p(s);
         p.send("GET /download?bytes=" + std::to_string(kLargeAnswer) + " HTTP/1.1\r\n" + host + "\r\n");
         // Past the send deadline (3 s here) without reading; the socket
         // buffers on both sides hold far less than the answer.
         std::this_thread::sleep_for(std::chrono::milliseconds(4500));
         const auto t = Clock::now();
         auto bytes = p.readAll();
         return Seen{std::to_string(bytes.size()), 0, since(t)};
       },
       [](const Seen& seen) {
         // Only what the socket buffers held when the exchange ended.
         EXPECT_LT(std::stoull(seen.bytes), kReadAllCap) << "the answer kept coming";
         EXPECT_LT(seen.ended, std::chrono::seconds(3));
       }},
      {"event_stream_quiet_past_every_deadline",
       [&backend](const Sidecar& s, const std::string& host) {
         Peer p(s);
         p.send("GET /sse HTTP/1.1\r\n" + host + "\r\n");
         p.readUntil("data: first");
         std::this_thread::sleep_for(std::chrono::milliseconds(4000));
         backend.releaseStreams();
         const auto r = p.readReply();
         return Seen{r.body, r.status, {}};
       },
       [](const Seen& seen) {
         EXPECT_EQ(seen.status, 200);
         EXPECT_EQ(seen.bytes, "data: first\n\ndata: second\n\n");
       }},
      {"tunnel_quiet_past_every_deadline",
       [](const Sidecar& s, const std::string& host) {
         Peer p(s);
         p.send("GET /ws HTTP/1.1\r\n" + host +
                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
         const auto head = p.readUntil("\r\n\r\n");
         if (head.find(" 101 ") == std::string::npos) return Seen{head, 0, {}};
         std::this_thread::sleep_for(std::chrono::milliseconds(4000));
         // A text frame "hi" (masked with a zero key); the echo comes back unmasked.
         p.send(std::string("\x81\x82", 2) + std::string(4, '\0') + "hi");
         const auto echo = p.readUntil("\x81\x02hi");
         return Seen{echo.substr(echo.find("\r\n\r\n") + 4), 101, {}};
       },
       [](const Seen& seen) {
         EXPECT_EQ(seen.status, 101);
         EXPECT_EQ(seen.bytes, "\x81\x02hi") << "the tunnel still carries bytes";
       }},
  };
  std::vector<std::future<Seen>> running;
  for (const auto& c : cases)
    running.push_back(std::async(std::launch::async, c.run, std::cref(sidecar), std::cref(hostField)));
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].expect(running[i].get());
  }
  sidecar.endInOrder();
}

// The real handshake deadline, once: a peer that never starts TLS is let go
// after 10 seconds, not before.
TEST(Deadlines, TheRealHandshakeDeadlineIsTenSeconds) {
  test_backend::Backend backend;
  Sidecar s({.backendURL = "http://127.0.0.1:" + std::to_string(backend.port())});
  const auto t = Clock::now();
  const int fd = tcpConnect(s.nodeIP(), 443);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(drain(fd), "");
  const auto held = since(t);
  EXPECT_GE(held, std::chrono::milliseconds(9500));
  EXPECT_LT(held, std::chrono::seconds(15));
  s.endInOrder();
}

}  // namespace
}  // namespace sidecar::testing
