// Large bodies both ways with flat memory, and a WebSocket through the tunnel.
#include "fixture.hpp"

#include <charconv>

// ASan's quarantine keeps freed blocks resident (256 MiB by default), which
// would hide whether a streamed body is held; a small one lets RSS tell.
// Options given in ASAN_OPTIONS still apply on top.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=8:thread_local_quarantine_size_kb=64";
}

namespace sidecar::testing {
namespace {

using Streams = ProxyFixture;

constexpr std::uint64_t kBig = 50ull << 20;
// ASan and the test's own buffers move the figure; a held body would be 50 MiB.
constexpr std::size_t kMaxGrowth = 30u << 20;

std::size_t grownSince(std::size_t before) {
  auto after = rssBytes();
  return after > before ? after - before : 0;
}

TEST_F(Streams, FiftyMebibyteUploadIsStreamedWithFlatMemory) {
  start();
  auto c = connect();
  c->send("POST /upload HTTP/1.1\r\nHost: n\r\nContent-Length: " + std::to_string(kBig) + "\r\nConnection: close\r\n\r\n");
  auto before = rssBytes();
  std::string piece(256 * 1024, '\0');
  std::uint64_t sum = 0;
  for (std::uint64_t off = 0; off < kBig; off += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = test_backend::patternByte(off + i);
    sum = test_backend::patternSum(sum, piece.data(), piece.size());
    c->send(piece);
  }
  auto answer = c->readAll();
  auto growth = grownSince(before);
  EXPECT_EQ(bodyOf(answer), "bytes=" + std::to_string(kBig) + " sum=" + std::to_string(sum));
  EXPECT_LT(growth, kMaxGrowth);
}

TEST_F(Streams, FiftyMebibyteDownloadIsStreamedWithFlatMemory) {
  start();
  for (bool chunked : {false, true}) {
    auto c = connect();
    c->send("GET /download?bytes=" + std::to_string(kBig) + (chunked ? "&chunked=1" : "") +
            " HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n");
    auto before = rssBytes();
    std::uint64_t total = c->readUntil("\r\n\r\n").size();
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = c->readSome(buf.data(), buf.size());
      if (n == 0) break;
      total += n;
    }
    auto growth = grownSince(before);
    EXPECT_GT(total, kBig) << chunked;
    EXPECT_LT(total, kBig + 64 * 1024) << chunked;
    EXPECT_LT(growth, kMaxGrowth) << chunked;
  }
}

// One masked client frame, as RFC 6455 wants from a client.
std::string textFrame(const std::string& payload) {
  std::string f = "\x81";
  f += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

TEST_F(Streams, WebSocketEchoGoesThroughTheTunnel) {
  start();
  auto c = connect();
  // The first frame travels with the head: the tunnel must pass on what was
  // read past it.
  c->send("GET /ws HTTP/1.1\r\nHost: n\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto head = c->readUntil("\r\n\r\n");
  ASSERT_EQ(statusOf(head), 101) << head;
  EXPECT_EQ(headerOf(head, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  c->buffered.erase(0, head.find("\r\n\r\n") + 4);
  for (std::string msg : {"hello", "second message"}) {
    c->send(textFrame(msg));
    auto echoed = c->readUntil(msg);
    EXPECT_EQ(echoed, std::string("\x81") + static_cast<char>(msg.size()) + msg);
    c->buffered.clear();
  }
  auto r = lastRequest();
  EXPECT_EQ(r.values("Upgrade"), Values{"websocket"});
  EXPECT_EQ(r.values("X-Ovra-Tailscale-Secret"), Values{"s3cret"});
}

TEST_F(Streams, AnIPv6PeerGetsItsBareAddressForwarded) {
  who.add("::1", untaggedOwner());
  try {
    start("", "", 0, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  auto c = connect("::1");
  c->send("GET /v6 HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(statusOf(c->readAll()), 200);
  auto r = lastRequest();
  EXPECT_EQ(r.values("X-Forwarded-For"), Values{"::1"});
  EXPECT_EQ(r.values("Host"), Values{"[::1]"});
}

}  // namespace
}  // namespace sidecar::testing
