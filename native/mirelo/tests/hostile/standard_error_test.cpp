// Standard error that is closed, or a pipe that nobody reads: clients that
// reset mid-head make the server write a diagnostic line each, and it keeps
// serving all the same.

#include <gtest/gtest.h>

#include <string>

#include "hostile_client.hpp"
#include "hostile_server.hpp"
#include "scripts.hpp"

namespace mirelo::testing {
namespace {

struct StandardErrorCase {
  const char* name;
  StderrMode mode;
  int resets;  // enough, when unread, to fill a pipe many times over
};

const StandardErrorCase kCases[] = {
    {"closed", StderrMode::closed, 50},
    {"never read", StderrMode::undrained, 2000},
};

TEST(MireloHostile, StandardErrorClosedOrUnreadNeverStopsTheServer) {
  const std::string auth = authorization(HostileServer::token());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HostileServer server(abuseScript(), {.descriptorLimit = std::nullopt, .stderrMode = c.mode, .environment = {}});
    ASSERT_TRUE(server.started());
    runInParallel(c.resets, 8, [&](int) {
      HostileClient client(server.port());
      client.send("GET /health HTTP/1.1\r\nAuthor");
      client.dropWithReset();
    });
    ASSERT_TRUE(server.alive());
    HostileClient after(server.port());
    after.send(healthRequest(auth));
    EXPECT_EQ(statusOf(after.readToEnd()), 200);
  }
}

}  // namespace
}  // namespace mirelo::testing
