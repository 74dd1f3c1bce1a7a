/*
 * Checks the node's helper functions one at a time: address rewriting, query escaping, line
 * splitting, log and exit status text, the child's environment, certificate renewal timing and the
 * choice of listen addresses. Inputs are literals or offsets from one captured instant, so nothing
 * here waits for time to pass, starts a process or opens a socket. Only the environment test
 * touches process-wide state, and it removes its variables before asserting.
 */
#include "address.hpp"
#include "bus_watcher.hpp"
#include "cert_store.hpp"
#include "child_process.hpp"
#include "listener.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>
#include <sys/wait.h>

namespace tailnet_node::detail {
namespace {

TEST(UnmapRemoteAddr, OnlyMappedIPv6Changes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The mapped address may be written in hex: 7f00:1 is the bytes 127, 0, 0, 1. Input without a
  // port or with a malformed address comes back unchanged.
  const Case cases[] = {
      {"[::ffff:127.0.0.5]:443", "127.0.0.5:443"},
      {"[::FFFF:100.64.1.2]:1", "100.64.1.2:1"},
      {"[::ffff:7f00:1]:80", "127.0.0.1:80"},
      {"127.0.0.5:443", "127.0.0.5:443"},
      {"[::1]:443", "[::1]:443"},
      {"[fd7a:115c:a1e0::1]:9", "[fd7a:115c:a1e0::1]:9"},
      {"[::ffff:1.2.3.4]", "[::ffff:1.2.3.4]"},
      {"[nonsense]:1", "[nonsense]:1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unmapRemoteAddr(c.in), c.out) << c.in;
}

TEST(QueryEscape, ReservedCharactersAreEncoded) {
  EXPECT_EQ(queryEscape("[::1]:443"), "%5B%3A%3A1%5D%3A443");
  EXPECT_EQ(queryEscape("127.0.0.1:80"), "127.0.0.1%3A80");
  // A space must become %20, not the plus sign of form encoding.
  EXPECT_EQ(queryEscape("a b&c=d#e/f%"), "a%20b%26c%3Dd%23e%2Ff%25");
  EXPECT_EQ(queryEscape("AZaz09-._~"), "AZaz09-._~");
}

TEST(LineSplitter, PartialBlankAndFinalLines) {
  LineSplitter s(1024);
  // Holds one full line, a blank line and the start of another. The blank line is skipped and the
  // fragment waits for the next append.
  s.append("{\"a\":1}\n\n{\"b\"");
  EXPECT_EQ(s.next(), "{\"a\":1}");
  EXPECT_EQ(s.next(), std::nullopt);
  s.append(":2}\r\n{\"c\":3}");
  EXPECT_EQ(s.next(), "{\"b\":2}");
  EXPECT_EQ(s.next(), std::nullopt);
  // rest() hands over the unterminated tail once; a second call finds nothing.
  EXPECT_EQ(s.rest(), "{\"c\":3}");
  EXPECT_EQ(s.rest(), std::nullopt);
}

TEST(LineSplitter, LargeLineAndOverflow) {
  // With a limit of 100, 90 buffered bytes fit, and 180 without a line feed overflow.
  LineSplitter s(100);
  std::string big(90, 'x');
  s.append(big);
  EXPECT_FALSE(s.overflowed());
  s.append(big);
  EXPECT_TRUE(s.overflowed());

  LineSplitter large(8 * 1024 * 1024);
  std::string line(3 * 1024 * 1024, 'y');
  for (std::size_t i = 0; i < line.size(); i += 4096) large.append(std::string_view(line).substr(i, 4096));
  large.append("\n");
  EXPECT_EQ(large.next(), line);
}

// The watcher asks for a line after every read: a large notification that
// arrives in small pieces is scanned once, not from its start after each
// piece (which made a 2 MiB line cost about 10^11 byte comparisons).
TEST(LineSplitter, ALineInSmallPiecesIsFoundOnce) {
  LineSplitter s(8 * 1024 * 1024);
  const std::string first = "{\"a\":1}\n";
  const std::string line(2 * 1024 * 1024, 'z');
  const std::string all = first + line + "\n{\"b\":2}\n";
  std::vector<std::string> got;
  // The first line is 8 bytes with its line feed, so the first 16-byte piece holds it whole plus 8
  // bytes of the large line. The large line then spans about 131,000 pieces.
  for (std::size_t i = 0; i < all.size(); i += 16) {
    s.append(std::string_view(all).substr(i, 16));
    while (auto l = s.next()) got.push_back(*l);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "{\"a\":1}");
  EXPECT_EQ(got[1], line);
  EXPECT_EQ(got[2], "{\"b\":2}");
}

TEST(StripLogTimestamp, OnlyTheDaemonPrefix) {
  EXPECT_EQ(stripLogTimestamp("2026/12/21 10:00:00 magicsock: started"), "magicsock: started");
  EXPECT_EQ(stripLogTimestamp("2026/12/21 10:00:00 "), "");
  EXPECT_EQ(stripLogTimestamp("2026-12-21 10:00:00 x"), "2026-12-21 10:00:00 x");
  EXPECT_EQ(stripLogTimestamp("logtail: hi"), "logtail: hi");
  // A stamp without seconds is not the daemon's prefix, so the text stays as it is.
  EXPECT_EQ(stripLogTimestamp("2026/12/21 10:00"), "2026/12/21 10:00");
}

TEST(DescribeWaitStatus, ExitAndSignal) {
  // A raw wait status holds the exit code in its second byte, so 3 << 8 means exit code 3; a bare
  // low number is the signal that ended the process.
  EXPECT_EQ(describeWaitStatus(3 << 8), "exit status 3");
  EXPECT_EQ(describeWaitStatus(SIGKILL), "killed by signal 9");
}

TEST(ChildEnvironment, SecretNeverReachesTheChild) {
  ::setenv("OVRA_TAILSCALE_SECRET", "s3cret", 1);
  ::setenv("TS_PARENT_DEATH_FD", "9", 1);
  // Names in the first list are dropped from the inherited environment, and entries in the second
  // are added.
  auto env = childEnvironment({"OVRA_TAILSCALE_SECRET", "TS_PARENT_DEATH_FD"}, {"TS_PARENT_DEATH_FD=3"});
  ::unsetenv("OVRA_TAILSCALE_SECRET");
  ::unsetenv("TS_PARENT_DEATH_FD");
  int deathFd = 0;
  for (const auto& e : env) {
    EXPECT_EQ(e.find("OVRA_TAILSCALE_SECRET="), std::string::npos);
    EXPECT_EQ(e.find("s3cret"), std::string::npos);
    if (e.rfind("TS_PARENT_DEATH_FD=", 0) == 0) {
      ++deathFd;
      EXPECT_EQ(e, "TS_PARENT_DEATH_FD=3");
    }
  }
  // Exactly one entry must remain: the inherited value 9 has to be replaced, not joined by a
  // second definition.
  EXPECT_EQ(deathFd, 1);
}

TEST(RenewalSchedule, TwoThirdsIntoLifeWithBounds) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  CertificatePair p;
  p.notBefore = now;
  p.notAfter = now + hours(90 * 24);
  // Two thirds of 90 days is 60 days, which the cap cuts to one.
  EXPECT_EQ(renewalDelay(p, now), milliseconds(hours(24)));  // capped at a day
  p.notAfter = now + seconds(30);
  EXPECT_EQ(renewalDelay(p, now), milliseconds(20000));
  p.notBefore = now - hours(1);  // back-dated issuance
  p.notAfter = now + seconds(3);
  // The lifetime is 3603 seconds, and two thirds of it, 2402, passed 1198 seconds ago, so the
  // lower bound applies.
  EXPECT_EQ(renewalDelay(p, now), milliseconds(1000));  // never sooner than a second
  p.notAfter = now + seconds(40);
  // A retry waits a quarter of the time left: 40 seconds gives 10. With 100 hours left, a quarter
  // would be 25 hours, and the ten-minute cap applies.
  EXPECT_EQ(retryDelay(p, now), milliseconds(10000));
  p.notAfter = now - seconds(5);  // expired: keep trying every second
  EXPECT_EQ(retryDelay(p, now), milliseconds(1000));
  p.notAfter = now + hours(100);
  EXPECT_EQ(retryDelay(p, now), milliseconds(minutes(10)));
}

TEST(ListenAddresses, TunBindsNodeAddressesUserspaceLoopback) {
  Status st;
  st.tun = true;
  st.tailscaleIPs = {"100.64.0.9"};
  SelfEntry self;
  // The repeated address is dropped and the unparsable one skipped, so four entries give two, in
  // their original order.
  self.tailscaleIPs = {"127.70.1.2", "::1", "127.70.1.2", "bogus"};
  st.self = self;
  auto a = listenAddresses(st);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].to_string(), "127.70.1.2");
  EXPECT_EQ(a[1].to_string(), "::1");

  st.self->tailscaleIPs.clear();  // falls back to the top-level list
  a = listenAddresses(st);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].to_string(), "100.64.0.9");

  // Without a TUN device the node's addresses are ignored and loopback alone is returned.
  st.tun = false;
  a = listenAddresses(st);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace tailnet_node::detail
