#include "harness.hpp"

#include <gtest/gtest.h>

namespace devnode::testing {
namespace {

using boost::beast::http::verb;

TEST(DevNodeControl, FailAnswersTheNextCallsThenClears) {
  TempDir dir;
  DevNodeProcess node(dir.path());
  ASSERT_EQ(control(node, verb::post, "fail", R"({"path": "status", "status": 500, "body": "boom", "count": 1})").status,
            200u);
  Response failed = localApi(node, verb::get, "status?peers=false");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "boom");
  EXPECT_EQ(localApi(node, verb::get, "status").status, 200u);
  EXPECT_EQ(localApi(node, verb::get, "profiles/current").status, 200u) << "other paths are untouched";

  ASSERT_EQ(control(node, verb::post, "fail", R"({"path": "cert", "status": 429, "body": "slow down", "count": -1})").status,
            200u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(localApi(node, verb::get, "cert/x.devnet.ts.net?type=pair").status, 429u);
  ASSERT_EQ(control(node, verb::post, "fail-clear").status, 200u);
  EXPECT_EQ(localApi(node, verb::get, "cert/x.devnet.ts.net?type=pair").status, 500u);

  // A delay still ends in the real answer.
  ASSERT_EQ(control(node, verb::post, "fail", R"({"path": "whois", "hangMs": 50})").status, 200u);
  EXPECT_EQ(localApi(node, verb::get, "whois?addr=127.0.0.1:1").status, 200u);
}

TEST(DevNodeControl, BusCarriesSentNotificationsAndEndsOnRequest) {
  TempDir dir;
  DevNodeProcess node(dir.path());
  BusStream quiet(node, 16);  // no initial-state bit: nothing until something happens
  BusStream bus(node, 18);
  nextNotification(bus);

  ASSERT_EQ(control(node, verb::post, "send", R"({"ErrMessage": "engine hiccup", "State": 4})").status, 200u);
  ASSERT_EQ(control(node, verb::post, "state", R"({"state": "Stopped"})").status, 200u);
  ASSERT_EQ(control(node, verb::post, "login-url").status, 200u);
  for (BusStream* b : {&quiet, &bus}) {
    Json sent = nextNotification(*b);
    EXPECT_EQ(sent["ErrMessage"], "engine hiccup");
    EXPECT_EQ(sent["State"], 4);
    EXPECT_TRUE(sent["BrowseToURL"].is_null());
    EXPECT_EQ(nextNotification(*b)["State"], 4);
    EXPECT_TRUE(nextNotification(*b)["BrowseToURL"].is_string());
  }
  EXPECT_EQ(localApi(node, verb::get, "status").json()["BackendState"], "Stopped");
  ASSERT_EQ(control(node, verb::post, "state", R"({"state": 6})").status, 200u);
  EXPECT_EQ(nextNotification(bus)["State"], 6);
  EXPECT_EQ(localApi(node, verb::get, "status").json()["BackendState"], "Stopped") << "never Running while logged out";

  ASSERT_EQ(control(node, verb::post, "end-bus").status, 200u);
  EXPECT_FALSE(bus.nextLine());
  EXPECT_TRUE(bus.endedCleanly());
  EXPECT_EQ(nextNotification(quiet)["State"], 6);
  EXPECT_FALSE(quiet.nextLine());

  // The node keeps serving new watchers.
  BusStream after(node, 18);
  EXPECT_EQ(nextNotification(after)["State"], 4);
}

TEST(DevNodeControl, MalformedRequestsGet400sAndTheNodeStaysUp) {
  TempDir dir;
  DevNodeProcess node(dir.path());
  struct Case {
    const char* what;
    Response response;
  };
  const Case cases[] = {
      {"start body not JSON", localApi(node, verb::post, "start", "{nope")},
      {"start body not an object", localApi(node, verb::post, "start", "[1]")},
      {"bad bus mask", localApi(node, verb::get, "watch-ipn-bus?mask=x")},
      {"bad query escape", localApi(node, verb::get, "whois?addr=%ZZ")},
      {"control field of the wrong type", control(node, verb::post, "https", R"({"enabled": "yes"})")},
      {"control body not JSON", control(node, verb::post, "fail", "{")},
      {"unknown state", control(node, verb::post, "state", R"({"state": "Flying"})")},
      {"peer without address", control(node, verb::post, "peers", R"({"loginName": "x@example.com"})")},
      {"unknown control", control(node, verb::post, "nothing-here")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.response.status, 400u) << c.what << ": " << c.response.body;

  EXPECT_EQ(localApi(node, verb::get, "no-such-endpoint").status, 404u);
  std::string garbage = rawExchange(node.socketPath(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
  // The parser throws from inside its completion handler on a trailer this large.
  rawExchange(node.controlPath(), "POST /control/send HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "2\r\n{}\r\n0\r\nX-T: " + std::string(100000, 'a') + "\r\n\r\n");
  EXPECT_EQ(localApi(node, verb::get, "status").status, 200u);
}

}  // namespace
}  // namespace devnode::testing
