// Clients that leave at every stage of a request, with a reset and with a
// FIN, by the hundred: the server keeps answering, and once they are gone
// its descriptors and threads are back where they started.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "hostile_client.hpp"
#include "hostile_server.hpp"
#include "scripts.hpp"

namespace mirelo::testing {
namespace {

enum class Stage {
  beforeSending,
  midRequestLine,
  midHead,
  afterHead,
  midBody,
  afterBody,
  afterStreamRequest,
  afterStreamHead,
  afterSomeChunks,
  afterToolRequest,
};

struct DropCase {
  const char* name;
  Stage stage;
};

const DropCase kDrops[] = {
    {"before sending", Stage::beforeSending},
    {"mid request line", Stage::midRequestLine},
    {"mid head", Stage::midHead},
    {"right after the head", Stage::afterHead},
    {"mid body", Stage::midBody},
    {"right after the body", Stage::afterBody},
    {"right after a streamed request", Stage::afterStreamRequest},
    {"after the stream head", Stage::afterStreamHead},
    {"after some chunks", Stage::afterSomeChunks},
    {"right after a tool request", Stage::afterToolRequest},
};

constexpr int kPerCase = 60;  // for each way of leaving

// Plays one client up to its stage and leaves. False when the server did
// something it must not (answer a request that is not complete yet).
bool playAndLeave(unsigned short port, Stage stage, Leaving leaving) {
  const std::string auth = authorization(HostileServer::token());
  const std::string chat = chatRequest(chatBody("hello", false), auth);
  const std::string stream = chatRequest(chatBody("a long one", true), auth);
  HostileClient client(port);
  if (!client.connected()) return false;
  bool sound = true;
  switch (stage) {
    case Stage::beforeSending: break;
    case Stage::midRequestLine: client.send("POST /v1/chat/compl"); break;
    case Stage::midHead: client.send(chat.substr(0, chat.find("Bearer") + 9)); break;
    case Stage::afterHead: client.send(chat.substr(0, chat.find("\r\n\r\n") + 4)); break;
    case Stage::midBody: client.send(chat.substr(0, chat.size() - 10)); break;
    case Stage::afterBody: client.send(chat); break;
    case Stage::afterStreamRequest: client.send(stream); break;
    case Stage::afterStreamHead:
      client.send(stream);
      sound = client.readUntil("\r\n\r\n") && statusOf(client.received()) == 200;
      break;
    case Stage::afterSomeChunks:
      client.send(stream);
      // The role chunk and a few content chunks.
      sound = client.readUntil("\n\n", 4) && statusOf(client.received()) == 200;
      break;
    case Stage::afterToolRequest:
      client.send(chatRequest(
          chatBody("use the tool", true, R"(,"tools":[{"type":"function","function":{"name":"lookup"}}])"), auth));
      break;
  }
  leave(client, leaving);
  return sound;
}

TEST(MireloHostile, ClientsLeavingAtEveryStageLeaveNothingBehind) {
  HostileServer server(abuseScript());
  ASSERT_TRUE(server.started()) << server.stderrText();
  const std::string auth = authorization(HostileServer::token());

  // Warm up every road once so that the baseline holds whatever is made lazily.
  {
    HostileClient health(server.port());
    health.send(healthRequest(auth));
    EXPECT_EQ(statusOf(health.readToEnd()), 200);
    HostileClient stream(server.port());
    stream.send(chatRequest(chatBody("a long one", true), auth));
    EXPECT_NE(stream.readToEnd().find("data: [DONE]\n\n"), std::string::npos);
  }
  const ProcessFigures baseline = server.steadyFigures();
  ProcessFigures last;

  struct Job {
    const DropCase* drop;
    Leaving leaving;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < kPerCase; ++i) {
    for (const auto& drop : kDrops) {
      jobs.push_back({&drop, Leaving::reset});
      jobs.push_back({&drop, Leaving::fin});
    }
  }
  std::atomic<int> unsound{0};
  runInParallel(static_cast<int>(jobs.size()), 8, [&](int i) {
    if (!playAndLeave(server.port(), jobs[i].drop->stage, jobs[i].leaving)) {
      ++unsound;
      ADD_FAILURE() << jobs[i].drop->name << " with a " << nameOf(jobs[i].leaving);
    }
  });
  EXPECT_EQ(unsound.load(), 0);

  ASSERT_TRUE(server.alive()) << server.stderrText();
  {
    HostileClient after(server.port());
    after.send(healthRequest(auth));
    EXPECT_EQ(statusOf(after.readToEnd()), 200);
  }
  EXPECT_TRUE(server.settlesTo(baseline, last)) << "started with " << describe(baseline) << ", now " << describe(last);
  // Only the diagnostics of the connections that went away.
  const std::string errors = server.stderrText();
  for (std::size_t at = 0; at < errors.size();) {
    const auto end = errors.find('\n', at);
    const std::string line = errors.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("Could not send error response: ")) << line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace
}  // namespace mirelo::testing
