// A termination signal while the sidecar is busy: event streams, slow
// downloads, a WebSocket tunnel, idle keep-alive connections and stalled
// handshakes all at once. Requests in flight finish, the idle ones are
// closed, the process ends in order with exit status 0 and no further status.
#include "harness.hpp"
#include "peer.hpp"

#include "backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

namespace sidecar::testing {
namespace {

// Each download is far larger than its peer's receive buffer, so it is still
// being relayed when the signal comes, yet small enough that all of them fit
// in the drain on a busy machine.
constexpr std::size_t kDownload = 2 * 1024 * 1024;
constexpr int kPeerReceiveBuffer = 64 * 1024;

class ShutdownUnderLoad : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownUnderLoad, EndsInOrderWithEveryRequestInFlightAnswered) {
  test_backend::Backend backend;
  Sidecar s({.backendURL = "http://127.0.0.1:" + std::to_string(backend.port())});
  const std::string host = "Host: " + s.dnsName() + "\r\n";

  std::vector<std::unique_ptr<Peer>> streams, downloads, idle;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(std::make_unique<Peer>(s));
    ASSERT_TRUE(streams.back()->ok()) << streams.back()->failure();
    streams.back()->send("GET /sse HTTP/1.1\r\n" + host + "\r\n");
  }
  for (auto& p : streams) ASSERT_NE(p->readUntil("data: first").find("data: first"), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    downloads.push_back(std::make_unique<Peer>(s));
    ASSERT_TRUE(downloads.back()->ok()) << downloads.back()->failure();
    downloads.back()->limitReceiveBuffer(kPeerReceiveBuffer);
    downloads.back()->send("GET /download?bytes=" + std::to_string(kDownload) + " HTTP/1.1\r\n" + host + "\r\n");
    downloads.back()->readUntil("\r\n\r\n");  // the answer has begun; the rest waits for the reader
  }
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<Peer>(s));
    ASSERT_TRUE(idle.back()->ok()) << idle.back()->failure();
    if (i % 2 == 0) {
      idle.back()->send("GET /first HTTP/1.1\r\n" + host + "\r\n");
      ASSERT_EQ(idle.back()->readReply().status, 200);
    }
  }
  Peer ws(s);
  ASSERT_TRUE(ws.ok()) << ws.failure();
  ws.send("GET /ws HTTP/1.1\r\n" + host +
          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_NE(ws.readUntil("\r\n\r\n").find(" 101 "), std::string::npos);
  std::vector<int> handshaking;
  const std::string hello = clientHello(s.dnsName());
  for (int i = 0; i < 8; ++i) {
    handshaking.push_back(tcpConnect(s.nodeIP(), 443));
    (void)::write(handshaking.back(), hello.data(), hello.size() / 2);
  }

  const auto mark = s.seen();
  s.signal(GetParam());
  std::this_thread::sleep_for(100ms);  // sequencing only: the shutdown is under way
  backend.releaseStreams();

  for (auto& p : streams) {
    const auto r = p->readReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, "data: first\n\ndata: second\n\n");
    EXPECT_EQ(p->readAll(), "") << "the connection closes after its answer";
  }
  for (auto& p : downloads) {
    const auto r = p->readReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), kDownload);
    EXPECT_EQ(p->readAll(), "") << "the connection closes after its answer";
  }
  for (auto& p : idle) EXPECT_EQ(p->readAll(), "") << "an idle connection is closed, not answered";

  EXPECT_EQ(s.finish(), 0);
  const auto all = s.events();
  for (std::size_t i = mark; i < all.size(); ++i) EXPECT_EQ(all[i].value("event", ""), "log") << all[i].dump();
  for (int fd : handshaking) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownUnderLoad, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return std::string(p.param == SIGTERM ? "sigterm" : "sigint"); });

}  // namespace
}  // namespace sidecar::testing
