/*
 * Runs a devnode process against a temporary directory and checks its login state machine, what it
 * keeps across a restart, and how it exits. Requests go through localApi for the daemon-style API
 * and through control for the test hooks, while a BusStream reads the notifications those requests
 * cause. Notifications are consumed in order, so each expected one has to be read before the next
 * can be checked. State 2 pairs with NeedsLogin in the status reply, and a login shows up as 5 and
 * then 6, after which the status is Running.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace devnode::testing {
namespace {

using boost::beast::http::verb;

// The hostname has a capital and an underscore on purpose: the first test expects Box_1 to come
// back as the DNS label box-1.
const std::string startBody =
    R"({"UpdatePrefs": {"Hostname": "Box_1", "ControlURL": "", "WantRunning": true, "LoggedOut": false}, "AuthKey": ""})";

bool inDevnodeRange(const std::string& ip) {
  auto a = boost::asio::ip::make_address_v4(ip).to_bytes();
  return a[0] == 127 && a[1] >= 64 && a[1] <= 127 && a[3] != 0 && a[3] != 255;
}

TEST(DevNodeLifecycle, FreshNodeWalksFromNeedsLoginToRunning) {
  // Declared before the node so that it is destroyed after it.
  TempDir dir;
  DevNodeProcess node(dir.path());
  BusStream bus(node, 18);
  ASSERT_EQ(bus.status(), 200u);

  // The initial-state line, with every absent field written as null.
  auto first = bus.nextLine();
  ASSERT_TRUE(first);
  // Matched on the raw text, because the key itself must be present with a null value, not merely
  // missing.
  EXPECT_NE(first->find(R"("ErrMessage":null)"), std::string::npos) << *first;
  EXPECT_NE(first->find(R"("BrowseToURL":null)"), std::string::npos) << *first;
  EXPECT_EQ(Json::parse(*first)["State"], 2) << "NeedsLogin before any start, as the daemon";
  EXPECT_EQ(localApi(node, verb::get, "status").json()["BackendState"], "NeedsLogin");

  EXPECT_EQ(localApi(node, verb::post, "start", startBody).status, 204u);
  // Start alone does not log in: the state is announced again as 2 and there are still no
  // addresses.
  EXPECT_EQ(nextNotification(bus)["State"], 2);
  Json status = localApi(node, verb::get, "status?peers=false").json();
  EXPECT_EQ(status["BackendState"], "NeedsLogin");
  EXPECT_TRUE(status["TailscaleIPs"].is_null());
  EXPECT_EQ(status["Self"]["DNSName"], "");
  EXPECT_EQ(status["TUN"], true);

  EXPECT_EQ(localApi(node, verb::post, "login-interactive").status, 204u);
  Json withURL = nextNotification(bus);
  // An assertion, since the conversion to a string below needs a string value.
  ASSERT_TRUE(withURL["BrowseToURL"].is_string()) << withURL;
  EXPECT_TRUE(withURL["State"].is_null());
  std::string url = withURL["BrowseToURL"];
  EXPECT_EQ(localApi(node, verb::get, "status").json()["AuthURL"], url);

  // A new watcher learns the pending URL from its first line.
  BusStream late(node, 18);
  Json lateFirst = nextNotification(late);
  EXPECT_EQ(lateFirst["State"], 2);
  EXPECT_EQ(lateFirst["BrowseToURL"], url);

  // Fetching the URL is what completes the login, so the bus moves on without another API call.
  EXPECT_EQ(httpGet(url).status, 200u);
  EXPECT_EQ(nextNotification(bus)["State"], 5);
  EXPECT_EQ(nextNotification(bus)["State"], 6);
  EXPECT_EQ(httpGet(url).status, 404u) << "a login link works once";

  // Read only after state 6 has arrived, so the status cannot be caught midway.
  status = localApi(node, verb::get, "status").json();
  EXPECT_EQ(status["BackendState"], "Running");
  EXPECT_EQ(status["AuthURL"], "");
  ASSERT_EQ(status["TailscaleIPs"].size(), 1u);
  EXPECT_TRUE(inDevnodeRange(status["TailscaleIPs"][0])) << status["TailscaleIPs"];
  EXPECT_EQ(status["Self"]["TailscaleIPs"], status["TailscaleIPs"]);
  EXPECT_EQ(status["Self"]["DNSName"], "box-1.devnet.ts.net.");
  EXPECT_EQ(status["Self"]["UserID"], 1001);
  EXPECT_FALSE(status["Self"].contains("Tags"));
  EXPECT_TRUE(status["CertDomains"].is_null());
  EXPECT_EQ(status["CurrentTailnet"]["MagicDNSSuffix"], "devnet.ts.net");

  Json profile = localApi(node, verb::get, "profiles/current").json();
  EXPECT_EQ(profile["UserProfile"]["LoginName"], "owner@example.com");
  EXPECT_EQ(profile["UserProfile"]["DisplayName"], "Dev Owner");
  EXPECT_EQ(profile["UserProfile"]["ID"], 1001);

  // Expiry goes back to NeedsLogin without making a URL.
  EXPECT_EQ(control(node, verb::post, "expire-login").status, 200u);
  Json expired = nextNotification(bus);
  EXPECT_EQ(expired["State"], 2);
  EXPECT_TRUE(expired["BrowseToURL"].is_null());
  EXPECT_EQ(control(node, verb::get, "info").json()["loginURL"], "");
}

TEST(DevNodeLifecycle, LoginSurvivesARestartAndTheAddressStays) {
  TempDir dir;
  std::string ip;
  {
    // The inner scope ends the first process before a second one starts on the same directory.
    DevNodeProcess node(dir.path());
    EXPECT_EQ(localApi(node, verb::post, "start", startBody).status, 204u);
    // Completes the login directly, with no login URL requested first.
    EXPECT_EQ(control(node, verb::post, "complete-login").status, 200u);
    ip = control(node, verb::get, "info").json()["nodeIPs"][0];
    EXPECT_EQ(node.terminate(), 0);
    EXPECT_FALSE(std::filesystem::exists(node.socketPath()));
    EXPECT_FALSE(std::filesystem::exists(node.controlPath()));
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) / "state" / "devnode-state.json"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) / "state" / "devnode-ca.pem"));

  DevNodeProcess again(dir.path());
  BusStream bus(again, 18);
  nextNotification(bus);  // initial state
  // No login step follows this start, so reaching 5 and 6 depends on the saved state.
  EXPECT_EQ(localApi(again, verb::post, "start", startBody).status, 204u);
  EXPECT_EQ(nextNotification(bus)["State"], 5);
  EXPECT_EQ(nextNotification(bus)["State"], 6);
  Json status = localApi(again, verb::get, "status").json();
  EXPECT_EQ(status["BackendState"], "Running");
  EXPECT_EQ(status["TailscaleIPs"][0], ip);
}

TEST(DevNodeLifecycle, ExitControlEndsTheProcessWithThatCode) {
  TempDir dir;
  DevNodeProcess node(dir.path());
  BusStream bus(node, 18);
  // Takes the initial line off the stream, so the later nextLine can only meet its end.
  nextNotification(bus);
  EXPECT_EQ(control(node, verb::post, "exit", R"({"code": 3})").status, 200u);
  EXPECT_EQ(node.waitExit(), 3);
  EXPECT_FALSE(bus.nextLine());
  EXPECT_FALSE(bus.endedCleanly()) << "a dying daemon drops its streams";
}

TEST(DevNodeLifecycle, ExitsWhenTheParentPipeCloses) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Only the read end reaches the child, so closing ours is the parent's death.
  ASSERT_EQ(::fcntl(fds[1], F_SETFD, FD_CLOEXEC), 0);
  DevNodeProcess node(dir.path(), {{"TS_PARENT_DEATH_FD", std::to_string(fds[0])}});
  ::close(fds[0]);
  // Shows the node serving while the write end is still open, which ties the exit below to closing
  // it.
  EXPECT_EQ(localApi(node, verb::get, "status").status, 200u);
  ::close(fds[1]);
  EXPECT_EQ(node.waitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(node.socketPath()));
}

TEST(DevNodeLifecycle, Ipv6AddressIsAddedOnRequest) {
  TempDir dir;
  DevNodeProcess node(dir.path(), {{"OVRA_DEVNODE_IPV6", "1"}});
  EXPECT_EQ(localApi(node, verb::post, "start", startBody).status, 204u);
  EXPECT_EQ(control(node, verb::post, "complete-login").status, 200u);
  Json ips = localApi(node, verb::get, "status").json()["TailscaleIPs"];
  // The IPv4 address keeps index 0 and the IPv6 one follows; without the variable the first test
  // sees one address.
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[1], "::1");
}

}  // namespace
}  // namespace devnode::testing
