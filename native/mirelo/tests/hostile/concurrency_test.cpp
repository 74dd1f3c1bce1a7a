// Clients that hold the server: readers of a long stream that take a few
// bytes now and then and then stop, and a thousand connections open at once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_client.hpp"
#include "hostile_server.hpp"
#include "scripts.hpp"

namespace mirelo::testing {
namespace {

bool streamCompleted(const std::string& response) {
  return statusOf(response) == 200 && response.ends_with("data: [DONE]\n\n");
}

// Ordinary clients, all of which must be served while others hold on.
void serveOthers(unsigned short port) {
  const std::string auth = authorization(HostileServer::token());
  const struct {
    const char* name;
    std::string request;
    bool stream;
  } cases[] = {
      {"health", healthRequest(auth), false},
      {"whole reply", chatRequest(chatBody("hello", false), auth), false},
      {"long stream", chatRequest(chatBody("a long one", true), auth), true},
  };
  std::vector<std::string> answers(3 * std::size(cases));
  runInParallel(static_cast<int>(answers.size()), 6, [&](int i) {
    HostileClient client(port);
    client.send(cases[i % std::size(cases)].request);
    answers[i] = client.readToEnd();
  });
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = cases[i % std::size(cases)];
    if (c.stream) {
      EXPECT_TRUE(streamCompleted(answers[i])) << c.name << ": " << answers[i].substr(0, 200);
    } else {
      EXPECT_EQ(statusOf(answers[i]), 200) << c.name << ": " << answers[i].substr(0, 200);
    }
  }
}

using Clients = std::vector<std::unique_ptr<HostileClient>>;

// `count` connections, all open at once; empty if one could not connect.
Clients openClients(unsigned short port, int count) {
  Clients clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<HostileClient>(port));
    if (!clients.back()->connected()) {
      ADD_FAILURE() << "connection " << i << ": " << clients.back()->error();
      return {};
    }
  }
  return clients;
}

// Client i sends requests[i % size] and reads the answer to the end; how
// many got a whole answer (a finished stream for a streamed request).
int answered(const Clients& clients, const std::vector<std::string>& requests) {
  std::vector<HostileClient*> all;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i]->send(requests[i % requests.size()]);
    all.push_back(clients[i].get());
  }
  readAllToEnd(all);
  int whole = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string& response = clients[i]->received();
    const bool streamed = requests[i % requests.size()].find(R"("stream":true)") != std::string::npos;
    if (streamed ? streamCompleted(response) : statusOf(response) == 200) {
      ++whole;
    } else if (static_cast<int>(i) - whole < 5) {  // the first few tell enough
      ADD_FAILURE() << "connection " << i << ": " << response.substr(0, 200);
    }
  }
  return whole;
}

TEST(MireloHostile, SlowReadersHoldUpNoOneAndReleaseEverythingWhenTheyLeave) {
  constexpr int kPerWayOfLeaving = 2;
  HostileServer server(abuseScript());
  ASSERT_TRUE(server.started()) << server.stderrText();
  const ProcessFigures baseline = server.steadyFigures();

  std::vector<std::unique_ptr<HostileClient>> slow;
  for (int i = 0; i < 2 * kPerWayOfLeaving; ++i) {
    // The smallest receive buffer the kernel allows.
    slow.push_back(std::make_unique<HostileClient>(server.port(), 1));
    slow.back()->send(chatRequest(chatBody("a huge one", true), authorization(HostileServer::token())));
  }
  // A few bytes now and then; the pauses are what makes them slow.
  for (int round = 0; round < 10; ++round) {
    for (auto& reader : slow) reader->readSome(16);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& reader : slow) EXPECT_EQ(statusOf(reader->received()), 200);

  serveOthers(server.port());

  // The slow ones have stopped reading: their generations wait for room,
  // each holding its thread and its connection, until its reader leaves.
  ProcessFigures last;
  int holding = static_cast<int>(slow.size());
  for (const Leaving leaving : {Leaving::reset, Leaving::fin}) {
    SCOPED_TRACE(nameOf(leaving));
    const ProcessFigures held{baseline.descriptors + holding, baseline.threads + holding};
    EXPECT_TRUE(server.settlesTo(held, last)) << "expected " << describe(held) << ", now " << describe(last);
    for (int i = 0; i < kPerWayOfLeaving; ++i) leave(*slow[--holding], leaving);
  }
  EXPECT_TRUE(server.settlesTo(baseline, last)) << "started with " << describe(baseline) << ", now " << describe(last);
  serveOthers(server.port());
}

// A reply sent whole writes nothing before its end, so no failed write tells
// that its client has gone: the generation must see it and give its thread back.
TEST(MireloHostile, AWholeReplyStopsWhenItsClientLeaves) {
  HostileServer server(abuseScript());
  ASSERT_TRUE(server.started()) << server.stderrText();
  const ProcessFigures baseline = server.steadyFigures();
  for (const Leaving leaving : {Leaving::reset, Leaving::fin}) {
    SCOPED_TRACE(nameOf(leaving));
    HostileClient client(server.port());
    client.send(chatRequest(chatBody("a slow one", false), authorization(HostileServer::token())));
    ProcessFigures last;
    const ProcessFigures generating{baseline.descriptors + 1, baseline.threads + 1};
    ASSERT_TRUE(server.settlesTo(generating, last)) << "expected " << describe(generating) << ", now " << describe(last);
    leave(client, leaving);
    // Well before the minute the reply would take.
    EXPECT_TRUE(server.settlesTo(baseline, last, std::chrono::seconds(10)))
        << "started with " << describe(baseline) << ", now " << describe(last);
  }
  serveOthers(server.port());
}

TEST(MireloHostile, AThousandConnectionsAtOnce) {
  constexpr int kConnections = 1000;
  // The client ends of the thousand connections are this process's.
  if (raiseDescriptorLimit() < kConnections + 64) GTEST_SKIP() << "this machine allows too few descriptors";
  // Started with a soft limit far below what it must hold, as a host
  // application's default may be.
  HostileServer server(abuseScript(), {.descriptorLimit = 256, .stderrMode = StderrMode::collected, .environment = {}});
  ASSERT_TRUE(server.started()) << server.stderrText();
  const ProcessFigures baseline = server.steadyFigures();
  const std::string auth = authorization(HostileServer::token());

  Clients clients = openClients(server.port(), kConnections);
  ASSERT_EQ(clients.size(), std::size_t{kConnections});
  // All of them accepted and held at the same time.
  ProcessFigures last;
  const ProcessFigures holding{baseline.descriptors + kConnections, baseline.threads};
  EXPECT_TRUE(server.settlesTo(holding, last)) << "expected " << describe(holding) << ", now " << describe(last);

  const std::vector<std::string> requests = {
      healthRequest(auth),
      requestWith("GET", "/v1/models", auth, ""),
      healthRequest(auth),
      chatRequest(chatBody("hello", false), auth),
      chatRequest(chatBody("hello", true), auth),
  };
  EXPECT_EQ(answered(clients, requests), kConnections);
  clients.clear();  // the server lets go of a connection once its client has closed
  EXPECT_TRUE(server.settlesTo(baseline, last)) << "started with " << describe(baseline) << ", now " << describe(last);
}

}  // namespace
}  // namespace mirelo::testing
