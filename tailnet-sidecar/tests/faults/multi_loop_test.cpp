// The sidecar on several event loops at once: concurrent peers on new and
// kept-alive connections, spread over four loops, while the certificate
// renews and the login is lost and regained. Every answer
// is the backend's (or, while logged out, a 403), nothing else happens; run
// under the thread sanitizer too (scripts/tsan.sh), where the harness fails
// the test on any report on the sidecar's standard error.
#include "harness.hpp"
#include "peer.hpp"

#include "backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sidecar::testing {
namespace {

TEST(MultiLoop, ConcurrentPeersCertificateRenewalAndLoginLoss) {
  test_backend::Backend backend;
  Sidecar s({.backendURL = "http://127.0.0.1:" + std::to_string(backend.port()), .serve = false, .eventLoops = 4});
  // Short-lived leaves, renewed two thirds into their life: the node takes a
  // new one (a new TLS context) about every four seconds while peers handshake.
  s.waitStatus("needs-login");
  s.control("POST", "rotate-cert", {{"validSeconds", 6}});
  s.loginAndServe();
  const std::string host = "Host: " + s.dnsName() + "\r\n";

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, refused{0}, other{0};
  auto count = [&](int status) {
    if (status == 200)
      ++ok;
    else if (status == 403)
      ++refused;  // who-is while the login is lost
    else
      ++other;
  };
  std::vector<std::thread> peers;
  peers.emplace_back([&] {
    while (!stop) {
      s.control("POST", "rotate-cert", {{"validSeconds", 6}});
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  });
  for (int i = 0; i < 8; ++i) {
    peers.emplace_back([&, i] {
      while (!stop) {
        if (i % 2 == 0) {
          count(fetch(s, "/new").status);
          continue;
        }
        Peer p(s);
        if (!p.ok()) {
          ++other;
          continue;
        }
        for (int k = 0; k < 10 && !stop; ++k) {
          if (!p.send("GET /kept HTTP/1.1\r\n" + host + "\r\n")) break;
          count(p.readReply().status);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto mark = s.seen();
  s.control("POST", "expire-login");
  s.waitFor([](const json& e) { return isStatus(e, "needs-login"); }, mark);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  s.control("POST", "complete-login");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // past a renewal
  stop = true;
  for (auto& t : peers) t.join();
  s.control("POST", "rotate-cert", {{"validSeconds", 600}});

  EXPECT_GT(ok.load(), 100) << "answers from the backend";
  EXPECT_EQ(other.load(), 0) << "failed handshakes or answers other than 200 and 403";
  // Once the node has taken the long-lived leaf (at most two seconds on).
  int after = 0;
  for (int i = 0; i < 50 && after != 200; ++i) {
    after = fetch(s, "/after").status;
    if (after != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(after, 200) << "serving goes on after the login came back";
  EXPECT_FALSE(s.has(isError));
  s.endInOrder();
}

}  // namespace
}  // namespace sidecar::testing
