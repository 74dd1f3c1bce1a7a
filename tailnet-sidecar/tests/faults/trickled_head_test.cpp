// A peer that sends a large head a few bytes at a time costs the sidecar
// time linear in the head's size (each byte is looked at once, however the
// reads are split), and other peers are answered meanwhile. The CPU time is
// printed for the record, never a pass condition.
#include "harness.hpp"
#include "peer.hpp"

#include "backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace sidecar::testing {
namespace {

// User and system CPU time of a process so far, in milliseconds.
long cpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

TEST(TrickledHead, CostsLinearTimeAndOthersAreAnsweredMeanwhile) {
  test_backend::Backend backend;
  Sidecar s({.backendURL = "http://127.0.0.1:" + std::to_string(backend.port())});
  const std::string host = "Host: " + s.dnsName() + "\r\n";
  const std::string head = "GET /trickled HTTP/1.1\r\n" + host + "X-Pad: " + std::string(60 * 1024, 'p') + "\r\n\r\n";

  Peer slow(s);
  ASSERT_TRUE(slow.ok()) << slow.failure();
  Peer other(s);
  ASSERT_TRUE(other.ok()) << other.failure();

  const long before = cpuMillis(s.pid());
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (std::size_t i = 0; i < head.size(); i += 4) {
      if (!slow.send(std::string_view(head).substr(i, 4))) break;
      // Keeps the pieces apart on the wire, so that most reads find one.
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    trickling = false;
  });
  int answered = 0;
  int answeredWhileTrickling = 0;
  while (trickling) {
    other.send("GET /other HTTP/1.1\r\n" + host + "\r\n");
    if (other.readReply().status != 200) break;
    ++answered;
    if (trickling) ++answeredWhileTrickling;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  trickle.join();
  const auto r = slow.readReply();
  const long spent = cpuMillis(s.pid()) - before;

  EXPECT_EQ(r.status, 200) << "the trickled head is served once whole";
  EXPECT_GE(answeredWhileTrickling, 1) << "another peer was answered while the head trickled in";
  std::cout << "[ figures  ] a " << head.size() << "-byte head in 4-byte writes: " << spent
            << " ms of sidecar CPU (this build), " << answered << " answers to another peer meanwhile\n";
  s.endInOrder();
}

}  // namespace
}  // namespace sidecar::testing
