// The token is judged on the head alone: clients without it that announce
// the largest body are answered at once and make the server hold nothing;
// and a token that is not UTF-8 matches only its own bytes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hostile_client.hpp"
#include "hostile_server.hpp"
#include "scripts.hpp"

namespace mirelo::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(MireloHostile, HeadsWithoutTheTokenGetTheir401BeforeAnyBodyIsRead) {
  HostileServer server(abuseScript());
  ASSERT_TRUE(server.started()) << server.stderrText();
  const ProcessFigures baseline = server.steadyFigures();

  const std::string heads[] = {"", authorization("not-the-token"), "Authorization: Bearer h0stile-t\xc3\xb6ke\xff\r\n"};
  std::vector<std::unique_ptr<HostileClient>> clients;
  for (int i = 0; i < 16; ++i) {
    auto client = std::make_unique<HostileClient>(server.port());
    ASSERT_TRUE(client->connected());
    // The largest body accepted, of which only the first MiB is ever sent.
    client->send("POST /v1/chat/completions HTTP/1.1\r\n" + heads[i % 3] + "Content-Length: 16777216\r\n\r\n");
    client->send(std::string(kMiB, 'x'));
    ASSERT_TRUE(client->readUntil("}}")) << "no answer to client " << i;
    EXPECT_EQ(statusOf(client->received()), 401);
    EXPECT_EQ(bodyOf(client->received()),
              R"({"error":{"message":"Missing or wrong token.","type":"authentication_error"}})");
    clients.push_back(std::move(client));
  }
  // All sixteen are still connected; announced bodies would be 256 MiB.
  const ProcessFigures held = server.figures();
  EXPECT_LT(held.residentKiB - baseline.residentKiB, 24 * 1024L)
      << "from " << describe(baseline) << " to " << describe(held);
}

TEST(MireloHostile, ATokenThatIsNotUTF8MatchesOnlyItsOwnBytes) {
  HostileServer server(abuseScript(), {.descriptorLimit = std::nullopt,
                                       .stderrMode = StderrMode::collected,
                                       .environment = {{"MIRELO_TOKEN", "tok\xff"}}});
  ASSERT_TRUE(server.started()) << server.stderrText();
  const struct {
    const char* token;
    int status;
  } cases[] = {
      {"tok\xff", 200},
      {"tok\xfe", 401},
      {"tok\x80", 401},
      {"tok\xef\xbf\xbd", 401},  // U+FFFD, what a lossy decoding makes of either
      {"tok", 401},
      {"tok\xff\xff", 401},
  };
  for (const auto& c : cases) {
    HostileClient client(server.port());
    client.send(healthRequest(authorization(c.token)));
    EXPECT_EQ(statusOf(client.readToEnd()), c.status) << c.token;
  }
}

}  // namespace
}  // namespace mirelo::testing
