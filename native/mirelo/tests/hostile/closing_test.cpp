// Bytes a client sends after its request are never read as a request, but
// they must not cost it the answer: closing a socket that holds unread bytes
// resets it, and a reset throws away whatever the kernel had not yet sent.

#include <gtest/gtest.h>

#include <string>

#include "hostile_client.hpp"
#include "hostile_server.hpp"
#include "scripts.hpp"

namespace mirelo::testing {
namespace {

std::size_t contentLength(const std::string& response) {
  const auto at = response.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(response.substr(at + 16));
}

TEST(MireloHostile, BytesAfterTheRequestDoNotCutTheAnswerShort) {
  HostileServer server(abuseScript());
  ASSERT_TRUE(server.started()) << server.stderrText();
  const std::string auth = authorization(HostileServer::token());
  const struct {
    const char* name;
    bool stream;
    std::string after;  // sent once the answer has begun
  } cases[] = {
      {"whole reply, a stray line break", false, "\r\n"},
      {"streamed reply, a second request", true, healthRequest(auth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A small window, so that much of the 8 MiB is still in the server's
    // send queue when it has handed over the last byte.
    HostileClient client(server.port(), 64 * 1024);
    client.send(chatRequest(chatBody("a huge one", c.stream), auth));
    ASSERT_TRUE(client.readUntil("\r\n\r\n"));
    client.send(c.after);
    const std::string& response = client.readToEnd();
    EXPECT_EQ(statusOf(response), 200);
    if (c.stream) {
      EXPECT_TRUE(response.ends_with("data: [DONE]\n\n")) << response.size() << " bytes";
    } else {
      EXPECT_EQ(bodyOf(response).size(), contentLength(response));
    }
  }
}

}  // namespace
}  // namespace mirelo::testing
