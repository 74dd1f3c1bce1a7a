// Clients that stall: a head or a body that stops coming gets its 408, a
// stream whose client stops reading is ended and its generation thread
// returns. Short deadlines through the test-only setting, and the real
// default once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_client.hpp"
#include "hostile_server.hpp"
#include "scripts.hpp"

namespace mirelo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HostileOptions withTimeout(const char* milliseconds) {
  return {.descriptorLimit = std::nullopt,
          .stderrMode = StderrMode::collected,
          .environment = {{"MIRELO_TEST_TIMEOUT_MS", milliseconds}}};
}

std::string envelope(const std::string& message) {
  return R"({"error":{"message":")" + message + R"(","type":"invalid_request_error"}})";
}

TEST(MireloHostile, HeadsAndBodiesThatStallGet408) {
  HostileServer server(abuseScript(), withTimeout("400"));
  ASSERT_TRUE(server.started()) << server.stderrText();
  const std::string auth = authorization(HostileServer::token());
  const std::string headLate = envelope("The request head was not complete within 400 milliseconds of connecting.");
  const std::string bodyLate = envelope("The request body made no progress for 400 milliseconds.");
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // sent 150 ms apart
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"nothing sent", {}, 408, headLate},
      {"a head that stops", {"GET /health HTTP/1.1\r\nAuth"}, 408, headLate},
      // The head's time runs from the connection's start, however it trickles.
      {"a head that trickles",
       {"G", "E", "T", " ", "/", "h", "e", "a", "l", "t", "h"}, 408, headLate},
      {"a body that stops", {"POST /v1/chat/completions HTTP/1.1\r\n" + auth + "Content-Length: 50\r\n\r\n{\"mess"},
       408, bodyLate},
      {"a chunked body that stops",
       {"POST /v1/chat/completions HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"mes"}, 408,
       bodyLate},
      // Every piece renews the body's time: slow but steady is served.
      {"a body that trickles",
       {"GET /health HTTP/1.1\r\n" + auth + "Content-Length: 6\r\n\r\n", "1", "2", "3", "4", "5", "6"}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileClient client(server.port());
    for (const std::string& piece : c.pieces) {
      client.send(piece);
      std::this_thread::sleep_for(150ms);
    }
    const std::string& response = client.readToEnd();
    EXPECT_EQ(statusOf(response), c.status) << response;
    if (!c.body.empty()) {
      EXPECT_EQ(bodyOf(response), c.body);
    }
  }
  ASSERT_TRUE(server.alive());
}

TEST(MireloHostile, StreamsWhoseClientsStopReadingEndAndTheirThreadsReturn) {
  HostileServer server(abuseScript(), withTimeout("500"));
  ASSERT_TRUE(server.started()) << server.stderrText();
  const std::string auth = authorization(HostileServer::token());
  {
    HostileClient warm(server.port());
    warm.send(chatRequest(chatBody("a long one", true), auth));
    EXPECT_NE(warm.readToEnd().find("data: [DONE]\n\n"), std::string::npos);
  }
  const ProcessFigures baseline = server.steadyFigures();

  // Each reads the head and then nothing, and stays connected.
  std::vector<std::unique_ptr<HostileClient>> clients;
  for (int i = 0; i < 20; ++i) {
    auto client = std::make_unique<HostileClient>(server.port(), 16 * 1024);
    client->send(chatRequest(chatBody("a huge one", true), auth));
    ASSERT_TRUE(client->readUntil("\r\n\r\n"));
    clients.push_back(std::move(client));
  }
  ProcessFigures last;
  // Descriptors included: each stalled connection has been let go.
  EXPECT_TRUE(server.settlesTo(baseline, last, 20s)) << "started with " << describe(baseline) << ", now "
                                                     << describe(last);
  // The server serves on, and a reader that keeps reading is not cut off.
  HostileClient reader(server.port());
  reader.send(chatRequest(chatBody("a huge one", true), auth));
  EXPECT_TRUE(reader.readToEnd().ends_with("data: [DONE]\n\n"));
}

TEST(MireloHostile, TheRealHeadDeadlineIsThirtySeconds) {
  HostileServer server(abuseScript());
  ASSERT_TRUE(server.started()) << server.stderrText();
  const auto start = Clock::now();
  HostileClient client(server.port());
  client.send("GET /health HTTP/1.1\r\n");
  while (client.received().find("}}") == std::string::npos && client.readSome(64 * 1024, 45s) > 0) {
  }
  const auto waited = Clock::now() - start;
  EXPECT_EQ(statusOf(client.received()), 408);
  EXPECT_EQ(bodyOf(client.received()), envelope("The request head was not complete within 30 seconds of connecting."));
  EXPECT_GE(waited, 29s);
}

}  // namespace
}  // namespace mirelo::testing
