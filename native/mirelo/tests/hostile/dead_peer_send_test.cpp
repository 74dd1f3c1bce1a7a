// Sends to a peer that has gone must all come back with an error, however
// many the error path makes: a stream's failed chunk, its error event, then
// the router's error envelope. The third one used to wait for ever, holding
// the connection's descriptor.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "loopback.hpp"

namespace mirelo::testing {
namespace {

asio::awaitable<void> sendEach(Connection& connection, const std::vector<std::string>& pieces,
                               std::vector<bool>& failed) {
  for (const std::string& piece : pieces) {
    Result<void> sent = co_await send(connection, piece);
    failed.push_back(!sent);
  }
}

TEST(MireloDeadPeer, EverySendAfterTheFirstFailureFailsToo) {
  const struct {
    const char* name;
    std::size_t sends;
    std::size_t bytes;
  } cases[] = {
      {"small pieces", 4, 64},
      {"pieces larger than the socket buffers", 4, 8 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback loopback;
    loopback.reset();
    const std::vector<std::string> pieces(c.sends, std::string(c.bytes, 'x'));
    std::vector<bool> failed;
    asio::co_spawn(loopback.io, sendEach(loopback.connection, pieces, failed), [](std::exception_ptr) {});
    // A safety net only: the sends fail at once.
    loopback.io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(failed.size(), c.sends) << "a send never completed";
    EXPECT_EQ(failed, std::vector<bool>(c.sends, true));
  }
}

}  // namespace
}  // namespace mirelo::testing
